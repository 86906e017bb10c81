// The salt filter: a process-wide memory of the salts of accepted Shadowsocks streams and packets, so that a
// replayed stream or datagram is refused. A ring of Bloom filters ("slots"): new salts go into the current slot;
// when it is full the ring moves on and clears the oldest slot, so old salts are forgotten a slot at a time.
//
// Settings come from the environment at the first use: SHADOWSOCKS_SF_CAPACITY (salts remembered, 1000000;
// 0 or less disables the filter), SHADOWSOCKS_SF_FPR (false-positive rate per slot, 0.000001) and
// SHADOWSOCKS_SF_SLOT (slots, 10).
//
// Thread safety: every operation may be called from any thread; tests take the ring's read lock, additions its
// write lock.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <span>
#include <utility>
#include <vector>

namespace tarv::server::shadowsocks {

// FNV-1 64 and FNV-1a 64 of the bytes: the two hashes the Bloom positions are derived from.
std::pair<uint64_t, uint64_t> doubleFNV(std::span<const uint8_t> b);

// A Bloom filter for `entries` entries at false-positive rate `fpr`, bit i of hash k at (h1 + k*h2) mod m.
class BloomFilter {
 public:
  BloomFilter(uint64_t entries, double fpr);
  void Add(std::span<const uint8_t> b) { AddHashed(doubleFNV(b)); }
  bool Test(std::span<const uint8_t> b) const { return TestHashed(doubleFNV(b)); }
  // The same with doubleFNV of the bytes given (a ring hashes a salt once for all its slots).
  void AddHashed(std::pair<uint64_t, uint64_t> h);
  bool TestHashed(std::pair<uint64_t, uint64_t> h) const;
  void Reset();
  uint64_t Bits() const { return m_; }
  uint32_t Hashes() const { return k_; }

 private:
  std::vector<uint64_t> words_;
  uint64_t m_;
  uint32_t k_;
};

class BloomRing {
 public:
  // slotCapacity = capacity / slotCount; a slot count below 1 is taken as 1 (the ring needs a slot).
  BloomRing(int64_t slotCount, int64_t capacity, double fpr);
  void Add(std::span<const uint8_t> salt);
  bool Test(std::span<const uint8_t> salt) const;

  int64_t SlotCapacity() const { return slotCapacity_; }
  int64_t SlotCount() const { return slotCount_; }
  int64_t SlotPosition() const;

 private:
  int64_t slotCapacity_;
  int64_t slotPosition_ = 0;
  int64_t slotCount_;
  int64_t entryCounter_ = 0;
  std::vector<BloomFilter> slots_;
  mutable std::shared_mutex mutex_;
};

std::unique_ptr<BloomRing> NewBloomRing(int64_t slotCount, int64_t capacity, double fpr);

// The process-wide ring, made from the environment at the first call. Null when the filter is disabled. The
// first call with an unparsable setting throws std::runtime_error("Invalid envrionment `NAME` setting in
// saltfilter: VALUE"); from then on the filter counts as made but absent (null), so nothing is ever refused.
BloomRing* getSaltFilterSingleton();

// True when the salt may have been seen. Always false with the filter disabled or absent. May throw as above.
bool TestSalt(std::span<const uint8_t> salt);
// Remembers the salt (nothing with the filter disabled or absent). May throw as above.
void AddSalt(std::span<const uint8_t> salt);

// Forgets the singleton so that the next use reads the environment again (tests only).
void ResetSaltFilterForTest();

}  // namespace tarv::server::shadowsocks
