// The process's own figures in the names every Prometheus client library uses (process_cpu_seconds_total and
// the rest), read from /proc/self at scrape time, so a dashboard made for any exporter shows them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "util/metrics/exposition.h"

namespace tarv::util::metrics {

struct ProcessStats {
  double cpuSeconds = 0;         // user and system time
  int64_t residentBytes = 0;     // resident set size
  int64_t openFds = 0;           // open file descriptors
  int64_t maxFds = 0;            // the soft limit on them
  double startTimeSeconds = 0;   // Unix time the process started, to the clock tick
};

// Reads the figures of this process; nullopt when /proc is not there to read.
std::optional<ProcessStats> ReadProcessStats();

// Parses the text of /proc/<pid>/stat into `stats`' CPU, memory and start fields, given the clock tick, the page
// size and the boot time (btime of /proc/stat); false when the text is not of that form.
bool ParseProcStat(std::string_view stat, int64_t ticksPerSecond, int64_t pageSize, int64_t bootTime,
                   ProcessStats& stats);

// The five process_* families; nothing when the figures cannot be read.
void WriteProcessMetrics(TextWriter& w);

}  // namespace tarv::util::metrics
