// The machine status report of the DJ panel: gathered from /proc and statfs, posted again and again by a task
// that runs beside the driver's loop.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>

#include "panel/dj/djdata.h"

namespace tarv::starter {

// Gathers one status: processor use over `cpuSample` (blocks that long), uptime, memory, swap, the use of "/",
// load averages, network totals and the rates since `previous`, socket counts. A figure that cannot be read is
// logged and left 0; the others are still gathered.
panel::dj::Status getDjStatus(const std::optional<panel::dj::Status>& previous,
                              std::chrono::milliseconds cpuSample = std::chrono::seconds(3));

// Pacing of the status task: a cycle lasts at least `cycle` (the processor sample normally fills it); after
// failed reports it lasts twice as long per failure in a row, up to `longest`, so a panel that is down is not
// hammered and the log gets a line every minute or so rather than every few seconds.
struct DjStatusPacing {
  std::chrono::milliseconds cpuSample{3000};
  std::chrono::milliseconds cycle{3000};
  std::chrono::milliseconds longest{60000};
};
std::chrono::milliseconds DjStatusPause(const DjStatusPacing& pacing, int failuresInARow);

// Gathers and posts until stop is requested; the previous status (for the rates) lives here.
void RunDjStatusTask(std::stop_token stop, DjStatusPacing pacing = {});

}  // namespace tarv::starter
