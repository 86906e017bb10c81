// Hands the memory that a burst of connections, or a large synchronisation, freed back to the system once it is
// free.
//
// glibc keeps freed memory in its arenas for reuse: after a load peak (thousands of handshakes at once) the
// process would hold tens of MiB it no longer uses, and so it would after decoding a users reply of 100 000
// records (the reply, its records and their copies are freed on the fetch threads, whose arenas keep the pages).
// A trim costs a walk of the arenas, so it runs from a timer after the number of open client connections has
// fallen well below its peak, or once the memory resident beyond what malloc has in use has grown by much,
// never per connection.
#pragma once

namespace tarv::util {

// Freed memory goes back to the system promptly rather than staying in malloc's free lists:
// - fixed trim and mmap thresholds (128 KiB) turn off glibc's dynamic thresholds, which otherwise grow up to
//   32 MiB after the first large free and keep that much at the top of the heap;
// - blocks of 128 KiB and more are mmapped, so freeing them unmaps them at once;
// - at most two arenas per core, instead of eight, bound how much free memory idle arenas can hold.
// Call before any other thread starts.
void TuneAllocator();

// Starts the watching thread (once; later calls do nothing). It lives as long as the process.
void StartMemoryTrimmer();

// The rule the thread follows, each look `open` connections and `peakSinceLastLook` the most there were open at
// once since the previous look (a burst between two looks counts): trims when the count fell to at most half its
// peak since the last trim, by at least `kMinDrop` connections, and once more at the next look unless the count
// rose meanwhile: the first trim may run while the last connections (and the targets they dialled) are still
// being freed, and what they free after it would otherwise stay with the process.
struct TrimState {
  long peak = 0;
  bool followUp = false;
};
bool ShouldTrim(long open, long peakSinceLastLook, TrimState& state);
inline constexpr long kMinDrop = 32;

// The second rule, each look: `resident` bytes (RSS) and `inUse` bytes that malloc has handed out. Their
// difference (code, stacks, and freed memory whose pages are still resident) is the excess; trims when it grew
// by at least kMinExcessGrowth and by an eighth of `inUse` since the lowest excess seen after the last trim. The
// caller sets `floor` to the excess it measures right after a trim.
struct ExcessState {
  long long floor = 0;
};
bool ShouldTrimExcess(long long resident, long long inUse, ExcessState& state);
inline constexpr long long kMinExcessGrowth = 16ll << 20;

}  // namespace tarv::util
