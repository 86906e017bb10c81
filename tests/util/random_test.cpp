#include "util/random.h"

#include <set>
#include <vector>

#include <gtest/gtest.h>

namespace tarv::util {
namespace {

TEST(PublicRandom, DrawsFreshBytesAcrossRefills) {
  // Sizes that end inside the thread's 4 KiB buffer, exactly at its end and across a refill.
  std::set<std::vector<uint8_t>> seen;
  for (size_t size : {32, 4000, 64, 5000, 16, 24}) {
    std::vector<uint8_t> out(size, 0);
    ASSERT_TRUE(PublicRandom(out));
    std::set<uint8_t> distinct(out.begin(), out.end());
    EXPECT_GT(distinct.size(), std::min<size_t>(size / 4, 100)) << size;
    EXPECT_TRUE(seen.insert(std::vector<uint8_t>(out.begin(), out.begin() + 16)).second) << size;
  }
  EXPECT_TRUE(PublicRandom({}));
}

}  // namespace
}  // namespace tarv::util
