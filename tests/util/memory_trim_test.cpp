#include "util/memory_trim.h"

#include <vector>

#include <gtest/gtest.h>

namespace tarv::util {
namespace {

// The trimmer looks every few seconds: it trims after a drain and once more at the next look (what the last
// connections freed after the first trim), not while load holds or grows, and not for small moves.
TEST(MemoryTrim, TrimsAfterTheOpenConnectionsFellWellBelowTheirPeak) {
  struct Case {
    const char* name;
    std::vector<long> looks;
    std::vector<bool> trims;
  };
  const std::vector<Case> cases = {
      {"drain to nothing", {0, 600, 900, 0, 0, 0}, {false, false, false, true, true, false}},
      {"steady load", {500, 510, 490, 505}, {false, false, false, false}},
      {"halved", {1000, 500, 240}, {false, true, true}},
      {"small node", {20, 0, 30, 0}, {false, false, false, false}},
      {"growing again", {800, 100, 700, 300}, {false, true, false, true}},
      {"no follow-up once load rose", {1000, 400, 450, 460}, {false, true, false, false}},
  };
  for (const auto& c : cases) {
    TrimState state;
    for (size_t i = 0; i < c.looks.size(); ++i) {
      EXPECT_EQ(ShouldTrim(c.looks[i], c.looks[i], state), c.trims[i]) << c.name << ", look " << i;
    }
  }
}

// A burst that opens and closes between two looks is seen through the peak the connections left behind.
TEST(MemoryTrim, SeesABurstBetweenTwoLooks) {
  TrimState state;
  EXPECT_FALSE(ShouldTrim(0, 0, state));
  EXPECT_TRUE(ShouldTrim(0, 9000, state));
  EXPECT_TRUE(ShouldTrim(0, 0, state));   // the follow-up
  EXPECT_FALSE(ShouldTrim(0, 0, state));
  EXPECT_TRUE(ShouldTrim(3, 500, state));  // another one
  EXPECT_FALSE(ShouldTrim(590, 600, state));  // load came back: no follow-up, no drop
}

// Resident memory beyond what malloc has in use: trimmed once it grew by 16 MiB and an eighth of the memory in
// use over the lowest excess since the last trim (which the trimmer measures after trimming).
TEST(MemoryTrim, TrimsWhenFreedMemoryStaysResident) {
  constexpr long long MiB = 1 << 20;
  ExcessState state{.floor = 20 * MiB};
  EXPECT_FALSE(ShouldTrimExcess(130 * MiB, 100 * MiB, state)) << "10 MiB more: not worth a walk";
  EXPECT_TRUE(ShouldTrimExcess(160 * MiB, 100 * MiB, state)) << "a sync left 40 MiB behind";
  state.floor = 22 * MiB;
  EXPECT_FALSE(ShouldTrimExcess(800 * MiB, 760 * MiB, state)) << "18 MiB is less than an eighth of 760";
  EXPECT_TRUE(ShouldTrimExcess(900 * MiB, 760 * MiB, state));
  // Freed memory taken again lowers the excess, and growth counts from there.
  state.floor = 40 * MiB;
  EXPECT_FALSE(ShouldTrimExcess(110 * MiB, 100 * MiB, state));
  EXPECT_EQ(state.floor, 10 * MiB);
  EXPECT_TRUE(ShouldTrimExcess(127 * MiB, 100 * MiB, state));
}

}  // namespace
}  // namespace tarv::util
