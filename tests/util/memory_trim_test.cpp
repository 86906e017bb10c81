#include "util/memory_trim.h"

#include <vector>

#include <gtest/gtest.h>

namespace tarv::util {
namespace {

// The trimmer looks every few seconds: it trims once after a drain, not while load holds or grows, and not
// for small moves.
TEST(MemoryTrim, TrimsOnceAfterTheOpenConnectionsFellWellBelowTheirPeak) {
  struct Case {
    const char* name;
    std::vector<long> looks;
    std::vector<bool> trims;
  };
  const std::vector<Case> cases = {
      {"drain to nothing", {0, 600, 900, 0, 0}, {false, false, false, true, false}},
      {"steady load", {500, 510, 490, 505}, {false, false, false, false}},
      {"halved", {1000, 500, 240}, {false, true, true}},
      {"small node", {20, 0, 30, 0}, {false, false, false, false}},
      {"growing again", {800, 100, 700, 300}, {false, true, false, true}},
  };
  for (const auto& c : cases) {
    long peak = 0;
    for (size_t i = 0; i < c.looks.size(); ++i) {
      EXPECT_EQ(ShouldTrim(c.looks[i], peak), c.trims[i]) << c.name << ", look " << i;
    }
  }
}

}  // namespace
}  // namespace tarv::util
