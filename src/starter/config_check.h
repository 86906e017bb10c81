// `tarv -test`: checks what a start would meet — the configuration, the certificate files and the panel's
// answer for this node — without starting a server or sending any report.
#pragma once

#include <ostream>

namespace tarv::starter {

// Prints one finding per line to `out` ("error: ..." or "warning: ...") and a closing line; returns the exit
// status: 0 when the node would start, 1 otherwise. Runs after the configuration and side files are loaded.
int RunConfigCheck(std::ostream& out);

// At a normal start: the configuration findings, each logged as one warning line.
void LogConfigFindings();

}  // namespace tarv::starter
