#include "server/vmess/legacy_replay.h"

#include <gtest/gtest.h>

namespace tarv::server::vmess {
namespace {

Bytes16 Bytes(uint32_t n, uint8_t salt) {
  Bytes16 b{};
  for (int i = 0; i < 4; ++i) b[size_t(i)] = uint8_t(n >> (8 * i));
  b[15] = salt;
  return b;
}

bool AddNth(LegacyReplaySet& set, uint32_t n, int64_t until) {
  return set.Add(Bytes(n, 1), Bytes(n, 2), Bytes(n, 3), until);
}

// Within the window a request is refused again; the set never holds more than its limit, and what a flood
// pushes out first is the oldest recorded.
TEST(LegacyReplaySet, RefusesReplaysAndStaysWithinItsLimit) {
  constexpr int64_t t = 1'800'000'000;
  LegacyReplaySet set(100);
  for (uint32_t n = 0; n < 100; ++n) ASSERT_TRUE(AddNth(set, n, t + 150));
  for (uint32_t n = 0; n < 100; ++n) EXPECT_FALSE(AddNth(set, n, t + 150)) << n;
  EXPECT_EQ(set.Size(), 100u);

  for (uint32_t n = 100; n < 1000; ++n) ASSERT_TRUE(AddNth(set, n, t + 150));
  EXPECT_EQ(set.Size(), 100u);
  EXPECT_FALSE(AddNth(set, 999, t + 150)) << "the newest are kept";
  EXPECT_FALSE(AddNth(set, 900, t + 150));
  EXPECT_TRUE(AddNth(set, 0, t + 150)) << "the oldest went first";

  // Expiry frees room in the order as well: the later entries are still refused, and none is pushed out early.
  set.Expire(t + 151);
  EXPECT_EQ(set.Size(), 0u);
  for (uint32_t n = 0; n < 100; ++n) ASSERT_TRUE(AddNth(set, n, t + 300 + n));
  set.Expire(t + 350);
  EXPECT_EQ(set.Size(), 50u);
  for (uint32_t n = 2000; n < 2050; ++n) ASSERT_TRUE(AddNth(set, n, t + 400));
  EXPECT_EQ(set.Size(), 100u);
  EXPECT_FALSE(AddNth(set, 50, t + 350)) << "kept until its time";
  EXPECT_FALSE(AddNth(set, 2049, t + 400));
}

}  // namespace
}  // namespace tarv::server::vmess
