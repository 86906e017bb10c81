#include "server/shadowsocks/bloom_ring.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarv::server::shadowsocks {
namespace {

std::vector<uint8_t> Salt(uint64_t i, size_t size = 32) {
  std::vector<uint8_t> s(size);
  uint64_t x = i * 0x9e3779b97f4a7c15ULL + 1;  // splitmix64: distinct, well-spread salts
  for (size_t j = 0; j < size; j += 8) {
    uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    std::memcpy(s.data() + j, &z, std::min<size_t>(8, size - j));
  }
  return s;
}

TEST(BloomRing, DoubleFnvKnownValues) {
  const uint8_t a[] = {'a'};
  EXPECT_EQ(doubleFNV({}), (std::pair<uint64_t, uint64_t>(14695981039346656037ULL, 14695981039346656037ULL)));
  EXPECT_EQ(doubleFNV(a), (std::pair<uint64_t, uint64_t>(0xaf63bd4c8601b7beULL, 0xaf63dc4c8601ec8cULL)));
}

TEST(BloomRing, EachSlotTakesCapacityPlusOneThenOldestIsCleared) {
  auto ring = NewBloomRing(3, 30, 1e-6);  // 10 per slot
  ASSERT_EQ(ring->SlotCapacity(), 10);
  for (int i = 0; i < 11; ++i) ring->Add(Salt(i));
  EXPECT_EQ(ring->SlotPosition(), 0);
  ring->Add(Salt(11));
  EXPECT_EQ(ring->SlotPosition(), 1);
  for (int i = 12; i < 33; ++i) ring->Add(Salt(i));
  EXPECT_EQ(ring->SlotPosition(), 2);
  for (int i = 0; i < 33; ++i) EXPECT_TRUE(ring->Test(Salt(i))) << i;
  // The 34th salt wraps to slot 0 and clears it: the first 11 salts are forgotten, the rest kept.
  ring->Add(Salt(33));
  EXPECT_EQ(ring->SlotPosition(), 0);
  for (int i = 0; i < 11; ++i) EXPECT_FALSE(ring->Test(Salt(i))) << i;
  for (int i = 11; i < 34; ++i) EXPECT_TRUE(ring->Test(Salt(i))) << i;
}

TEST(BloomRing, DefaultSizingMovesOnAfter100001Salts) {
  auto ring = NewBloomRing(10, 1000000, 0.000001);
  ASSERT_EQ(ring->SlotCapacity(), 100000);
  std::vector<uint8_t> salt(32);
  for (uint32_t i = 0; i < 100001; ++i) {
    std::memcpy(salt.data(), &i, sizeof i);
    ring->Add(salt);
  }
  EXPECT_EQ(ring->SlotPosition(), 0);
  uint32_t next = 100001;
  std::memcpy(salt.data(), &next, sizeof next);
  ring->Add(salt);
  EXPECT_EQ(ring->SlotPosition(), 1);
}

TEST(BloomRing, FalsePositivesStayRare) {
  auto ring = NewBloomRing(1, 20000, 1e-4);
  for (int i = 0; i < 20000; ++i) ring->Add(Salt(i, 16));
  int hits = 0;
  for (int i = 20000; i < 120000; ++i) hits += ring->Test(Salt(i, 16));
  EXPECT_LT(hits, 60);  // 1e-4 of 100000 expected: 10
}

TEST(BloomRing, SlotCountBelowOneMeansOneSlot) {
  for (int64_t slots : {0, -3}) {
    auto ring = NewBloomRing(slots, 5, 1e-6);
    EXPECT_EQ(ring->SlotCount(), 1);
    EXPECT_EQ(ring->SlotCapacity(), 5);
    ring->Add(Salt(1));
    EXPECT_TRUE(ring->Test(Salt(1)));
  }
}

class SaltFilterEnv : public ::testing::Test {
 protected:
  void SetUp() override { Clear(); }
  void TearDown() override { Clear(); }
  static void Clear() {
    unsetenv("SHADOWSOCKS_SF_CAPACITY");
    unsetenv("SHADOWSOCKS_SF_FPR");
    unsetenv("SHADOWSOCKS_SF_SLOT");
    ResetSaltFilterForTest();
  }
};

TEST_F(SaltFilterEnv, DefaultsRememberSalts) {
  EXPECT_FALSE(TestSalt(Salt(1)));
  AddSalt(Salt(1));
  EXPECT_TRUE(TestSalt(Salt(1)));
  ASSERT_NE(getSaltFilterSingleton(), nullptr);
  EXPECT_EQ(getSaltFilterSingleton()->SlotCount(), 10);
  EXPECT_EQ(getSaltFilterSingleton()->SlotCapacity(), 100000);
}

TEST_F(SaltFilterEnv, CapacityZeroOrLessDisables) {
  for (const char* v : {"0", "-5", "0.9"}) {
    ResetSaltFilterForTest();
    setenv("SHADOWSOCKS_SF_CAPACITY", v, 1);
    AddSalt(Salt(2));
    EXPECT_FALSE(TestSalt(Salt(2))) << v;
    EXPECT_EQ(getSaltFilterSingleton(), nullptr);
  }
}

TEST_F(SaltFilterEnv, SettingsParseAsFloats) {
  setenv("SHADOWSOCKS_SF_CAPACITY", "1e3", 1);
  setenv("SHADOWSOCKS_SF_SLOT", "4.9", 1);
  setenv("SHADOWSOCKS_SF_FPR", "", 1);  // empty keeps the default
  ASSERT_NE(getSaltFilterSingleton(), nullptr);
  EXPECT_EQ(getSaltFilterSingleton()->SlotCount(), 4);
  EXPECT_EQ(getSaltFilterSingleton()->SlotCapacity(), 250);
}

TEST_F(SaltFilterEnv, BadSettingFailsFirstUseThenRefusesNothing) {
  struct Case {
    const char* name;
    const char* value;
  };
  for (auto c :
       {Case{"SHADOWSOCKS_SF_CAPACITY", "lots"}, Case{"SHADOWSOCKS_SF_FPR", "0.01x"}, Case{"SHADOWSOCKS_SF_SLOT", " 3"},
        Case{"SHADOWSOCKS_SF_FPR", "0"}, Case{"SHADOWSOCKS_SF_FPR", "1"}, Case{"SHADOWSOCKS_SF_CAPACITY", "NaN"}}) {
    Clear();
    setenv(c.name, c.value, 1);
    try {
      TestSalt(Salt(3));
      ADD_FAILURE() << c.name << "=" << c.value << " did not fail";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()),
                std::string("Invalid envrionment `") + c.name + "` setting in saltfilter: " + c.value);
    }
    // Made but absent: no further failure, and no salt is refused.
    EXPECT_NO_THROW(AddSalt(Salt(3)));
    EXPECT_FALSE(TestSalt(Salt(3)));
  }
}

}  // namespace
}  // namespace tarv::server::shadowsocks
