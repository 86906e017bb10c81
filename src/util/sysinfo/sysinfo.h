// Machine status read from /proc, for the node-status reports.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include <boost/system/result.hpp>

#include "util/text_result.h"

namespace tarv::util::sysinfo {

// Load averages over 1, 5 and 15 minutes.
util::TextResult<std::array<double, 3>> LoadAvg();

// Time since boot in whole seconds.
util::TextResult<uint64_t> Uptime();

// The three averages as "%.2f %.2f %.2f".
std::string FormatLoad(const std::array<double, 3>& load);

}  // namespace tarv::util::sysinfo
