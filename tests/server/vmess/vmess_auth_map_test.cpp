#include "server/vmess/vmess_auth_map.h"

#include <openssl/aes.h>
#include <openssl/rand.h>

#include <vector>

#include <boost/endian/conversion.hpp>
#include <gtest/gtest.h>

namespace tarv::server::vmess {
namespace {

Bytes16 Hash(const Bytes16& id, uint32_t t) {
  const uint64_t be = boost::endian::native_to_big(uint64_t(t));
  return HmacMd5(id, {reinterpret_cast<const uint8_t*>(&be), 8});
}

Bytes16 Id(int n) {
  Bytes16 id{};
  id[0] = uint8_t(n);
  id[1] = uint8_t(n >> 8);
  id[15] = 0x5a;
  return id;
}

TEST(VMessAuthMap, RoundsKeepTheWindowAndConfirmEveryHit) {
  constexpr uint32_t t0 = 1'800'000'000;
  VMessAuthMap map;
  std::vector<VMessAuthMap::Key> keys;
  for (int user = 1; user <= 200; ++user) {
    for (int alter = 0; alter < 5; ++alter) keys.push_back({user, Id(user * 8 + alter)});
  }
  map.Advance(keys, t0 - 70, t0 - 70, t0 + 70, 3);
  EXPECT_EQ(map.Size(), keys.size() * 141);
  // Compact: slots of 4 bytes at most 85 % full, and the IDs.
  EXPECT_LE(map.Bytes(), map.Size() * 5 + keys.size() * sizeof(VMessAuthMap::Key) + 64);
  for (uint32_t t : {t0 - 70, t0, t0 + 70}) {
    auto e = map.Get(Hash(Id(17 * 8 + 4), t));
    ASSERT_TRUE(e) << t;
    EXPECT_EQ(e->userId, 17);
    EXPECT_EQ(e->time, t);
  }
  EXPECT_FALSE(map.Get(Hash(Id(17 * 8 + 4), t0 + 71)));
  EXPECT_FALSE(map.Get(Hash(Id(5000), t0)));
  // The same leading bytes (the tag) with any other rest is no hit.
  auto forged = Hash(Id(3 * 8), t0);
  forged[15] ^= 1;
  EXPECT_FALSE(map.Get(forged));

  // The next round: user 1 is gone and user 2 re-keyed; seconds before t0 - 60 leave, t0 + 71..80 enter.
  std::vector<VMessAuthMap::Key> next;
  for (const auto& k : keys) {
    if (k.userId == 1) continue;
    next.push_back(k.userId == 2 && k.id == Id(16) ? VMessAuthMap::Key{2, Id(5001)} : k);
  }
  map.Advance(next, t0 - 60, t0 + 71, t0 + 80, 2);
  EXPECT_FALSE(map.Get(Hash(Id(17 * 8), t0 - 61)));
  EXPECT_TRUE(map.Get(Hash(Id(17 * 8), t0 - 60)));
  EXPECT_TRUE(map.Get(Hash(Id(17 * 8), t0 + 80)));
  // Hashes made before the change stay until they expire: the removed user's (closed, not sent to the fallback)
  // and the old ID's; the new ID has only the new seconds.
  auto gone = map.Get(Hash(Id(8), t0));
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->userId, 1);
  EXPECT_FALSE(map.Get(Hash(Id(8), t0 + 75)));
  EXPECT_EQ(map.Get(Hash(Id(16), t0))->userId, 2);
  EXPECT_FALSE(map.Get(Hash(Id(5001), t0)));
  EXPECT_EQ(map.Get(Hash(Id(5001), t0 + 75))->userId, 2);
  EXPECT_EQ(map.Size(), keys.size() * 131 + next.size() * 10);

  map.Clear();
  EXPECT_EQ(map.Size(), 0u);
  EXPECT_FALSE(map.Get(Hash(Id(17 * 8), t0)));
}

// Seconds generated again replace their old entries, also in the middle of a chunk; an ID whose chunks all left
// gives its place in the ID list to a new one without the old hashes coming back.
TEST(VMessAuthMap, RegeneratedSecondsAndReusedIds) {
  constexpr uint32_t t0 = 1'800'000'000;
  VMessAuthMap map;
  map.Advance({{1, Id(1)}}, t0 - 10, t0 - 10, t0 + 10);  // two chunks: 16 and 5 seconds
  map.Advance({{2, Id(2)}}, t0 - 10, t0 - 2, t0 + 2);
  EXPECT_EQ(map.Size(), 21u);
  for (uint32_t t = t0 - 10; t <= t0 + 10; ++t) {
    const bool middle = t >= t0 - 2 && t <= t0 + 2;
    EXPECT_EQ(map.Get(Hash(Id(1), t)).has_value(), !middle) << t - t0;
    EXPECT_EQ(map.Get(Hash(Id(2), t)).has_value(), middle) << t - t0;
  }
  map.Advance({{3, Id(3)}}, t0 + 11, t0 + 11, t0 + 12);
  EXPECT_EQ(map.Size(), 2u);
  EXPECT_FALSE(map.Get(Hash(Id(1), t0 + 5)));
  EXPECT_FALSE(map.Get(Hash(Id(2), t0)));
  auto e = map.Get(Hash(Id(3), t0 + 12));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->userId, 3);
  EXPECT_LE(map.Bytes(), 2 * sizeof(VMessAuthMap::Key) + 64) << "the two old IDs' places are reused";
}

// The generation task's rounds follow the clock wherever it steps: the present always has its hashes.
TEST(VMessAuthMap, RoundsFollowAClockThatSteps) {
  constexpr uint32_t t0 = 1'800'000'000;
  constexpr uint32_t w = 70;
  const std::vector<VMessAuthMap::Key> keys = {{1, Id(1)}, {2, Id(2)}};
  VMessAuthMap map;
  auto covers = [&](uint32_t now) {
    for (uint32_t t : {now - w, now - 30, now, now + 30, now + w}) {
      auto e = map.Get(Hash(Id(2), t));
      if (!e || e->time != t) return ::testing::AssertionFailure() << "no hash for " << t << " at " << now;
    }
    return ::testing::AssertionSuccess();
  };
  const struct {
    const char* step;
    uint32_t now;
    size_t seconds;  // held after the round
  } rounds[] = {
      {"first round", t0, 2 * w + 1},
      {"next round", t0 + 10, 2 * w + 1},
      {"back 40 s: the seconds below are made", t0 - 30, 2 * w + 1 + 40},
      {"on from there", t0 - 20, 2 * w + 1 + 30},
      {"back 600 s: starts over", t0 - 620, 2 * w + 1},
      {"forward 5000 s", t0 + 4380, 2 * w + 1},
      {"back 255 s", t0 + 4125, 2 * w + 1},
  };
  for (const auto& r : rounds) {
    SCOPED_TRACE(r.step);
    map.Slide(keys, r.now, w, 2);
    EXPECT_TRUE(covers(r.now));
    EXPECT_EQ(map.Size(), keys.size() * r.seconds);
  }
  // Seconds far from the present left with the step.
  EXPECT_FALSE(map.Get(Hash(Id(2), t0)));
}

// The AES-NI path and the portable one against OpenSSL's AES-128 decryption, on random keys and blocks, singly and
// in batches of every length around the interleaved width (partial groups included).
TEST(AeadKey, DecryptMatchesOpenSsl) {
  for (int round = 0; round < 200; ++round) {
    const size_t n = 1 + round % 21;
    std::vector<AeadKey> keys;
    std::vector<Bytes16> expected(n);
    Bytes16 block;
    ASSERT_EQ(RAND_bytes(block.data(), 16), 1);
    for (size_t i = 0; i < n; ++i) {
      Bytes16 key;
      ASSERT_EQ(RAND_bytes(key.data(), 16), 1);
      keys.emplace_back(int64_t(i), key);
      AES_KEY schedule;
      AES_set_decrypt_key(key.data(), 128, &schedule);
      AES_decrypt(block.data(), expected[i].data(), &schedule);
    }
    for (bool portable : {false, true}) {
      SCOPED_TRACE(portable ? "portable" : "native");
      std::vector<Bytes16> out(n);
      DecryptAuthIds(keys, block, out, portable);
      EXPECT_EQ(out, expected);
      EXPECT_EQ(keys.back().Decrypt(block, portable), expected.back());
    }
  }
}

}  // namespace
}  // namespace tarv::server::vmess
