#include "util/memory_trim.h"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "util/metrics/metrics.h"

namespace tarv::util {

void TuneAllocator() {
  mallopt(M_TRIM_THRESHOLD, 128 * 1024);
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  mallopt(M_ARENA_MAX, static_cast<int>(std::max(2u, 2 * std::thread::hardware_concurrency())));
}

bool ShouldTrim(long open, long peakSinceLastLook, TrimState& state) {
  if (state.followUp) {
    state.followUp = false;
    if (peakSinceLastLook <= state.peak) {
      state.peak = open;
      return true;
    }
  }
  state.peak = std::max({state.peak, open, peakSinceLastLook});
  if (state.peak - open < kMinDrop || open > state.peak / 2) return false;
  state.peak = open;
  state.followUp = true;
  return true;
}

void StartMemoryTrimmer() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::thread([] {
      TrimState state;
      for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(5));
        auto& node = metrics::Node();
        const long open = static_cast<long>(node.connectionsOpen.Get());
        // Taken before `open` could rise again, and set back to `open` for the next look.
        const long peak = static_cast<long>(node.connectionsOpenPeak.value.exchange(open, std::memory_order_relaxed));
        if (ShouldTrim(open, std::max(open, peak), state)) malloc_trim(0);
      }
    }).detach();
  });
}

}  // namespace tarv::util
