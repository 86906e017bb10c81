#include "util/memory_trim.h"

#include <malloc.h>
#include <unistd.h>

#include <cstdio>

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

bool ShouldTrimExcess(long long resident, long long inUse, ExcessState& state) {
  const long long excess = resident - inUse;
  if (excess < state.floor) state.floor = excess;
  return excess - state.floor >= std::max(kMinExcessGrowth, inUse / 8);
}

namespace {

long long ResidentBytes() {
  long long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%lld %lld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * sysconf(_SC_PAGESIZE);
}

long long InUseBytes() {
  const struct mallinfo2 m = mallinfo2();
  return static_cast<long long>(m.uordblks + m.hblkhd);
}

}  // namespace

void StartMemoryTrimmer() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::thread([] {
      TrimState state;
      ExcessState excess;
      for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(5));
        auto& node = metrics::Node();
        const long open = static_cast<long>(node.connectionsOpen.Get());
        // Taken before `open` could rise again, and set back to `open` for the next look.
        const long peak = static_cast<long>(node.connectionsOpenPeak.value.exchange(open, std::memory_order_relaxed));
        const bool byConnections = ShouldTrim(open, std::max(open, peak), state);
        if (!byConnections && !ShouldTrimExcess(ResidentBytes(), InUseBytes(), excess)) continue;
        malloc_trim(0);
        excess.floor = ResidentBytes() - InUseBytes();
      }
    }).detach();
  });
}

}  // namespace tarv::util
