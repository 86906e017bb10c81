// Pieces of the SSPanel-UIM database mode that only the mode itself and its tests use.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "panel/paneldata/paneldata.h"

namespace tarv::panel::sspanel {

// The detect-log report for panels whose detect_log table wants a status column (written as 0).
bool submitDBDetectLogWithStatus(const std::vector<paneldata::DetectData>& data);

// Forgets whether the user table has been probed for a uuid column (tests change the table).
void ResetUserColumnProbeForTest();

// Byte count as short text for the traffic log: "1023B", "1.50KB", "2.00MB", … (1 KB = 1024 bytes).
std::string trafficText(uint64_t count);

}  // namespace tarv::panel::sspanel
