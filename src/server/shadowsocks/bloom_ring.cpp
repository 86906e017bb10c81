/*
 * Remembers recently seen salts in a ring of Bloom filters, so that a repeated one can be
 * recognised in fixed memory. AddSalt and TestSalt share one process-wide ring, made on first use
 * from environment settings; without a ring, adding does nothing and testing answers false. New
 * salts go to the current slot, tests look in all slots, and moving on to the next slot forgets
 * what it held.
 */
#include "server/shadowsocks/bloom_ring.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

namespace tarv::server::shadowsocks {

// FNV-1 multiplies and then XORs, FNV-1a does the reverse; that order alone makes the two results
// differ.
std::pair<uint64_t, uint64_t> doubleFNV(std::span<const uint8_t> b) {
  constexpr uint64_t kOffset = 14695981039346656037ULL;
  constexpr uint64_t kPrime = 1099511628211ULL;
  uint64_t fnv1 = kOffset;
  uint64_t fnv1a = kOffset;
  for (uint8_t c : b) {
    fnv1 = (fnv1 * kPrime) ^ c;
    fnv1a = (fnv1a ^ c) * kPrime;
  }
  return {fnv1, fnv1a};
}

BloomFilter::BloomFilter(uint64_t entries, double fpr) {
  const double n = double(entries < 1 ? 1 : entries);
  const double ln2 = std::log(2.0);
  // Standard Bloom sizing: m = -n ln(p) / (ln 2)^2 bits and k = (m / n) ln 2 probes, both rounded
  // up. 100000 entries at 0.000001 give 2875518 bits, 20 probes and 44930 words.
  double m = std::ceil(-n * std::log(fpr) / (ln2 * ln2));
  if (!(m >= 64)) m = 64;
  m_ = uint64_t(m);
  const double k = std::ceil(ln2 * double(m_) / n);
  k_ = k < 1 ? 1 : uint32_t(k);
  words_.assign((m_ + 63) / 64, 0);
}

void BloomFilter::AddHashed(std::pair<uint64_t, uint64_t> h) {
  auto [h1, h2] = h;
  for (uint32_t i = 0; i < k_; ++i) {
    // The sum may wrap at 64 bits; TestHashed must keep the same formula to find the same bits.
    // Bit 130 lands in word 2 at position 2.
    const uint64_t bit = (h1 + uint64_t(i) * h2) % m_;
    words_[bit >> 6] |= uint64_t(1) << (bit & 63);
  }
}

bool BloomFilter::TestHashed(std::pair<uint64_t, uint64_t> h) const {
  auto [h1, h2] = h;
  for (uint32_t i = 0; i < k_; ++i) {
    const uint64_t bit = (h1 + uint64_t(i) * h2) % m_;
    // One clear bit proves the salt was not added since the last Reset; all bits set may also be
    // chance.
    if (!(words_[bit >> 6] & (uint64_t(1) << (bit & 63)))) return false;
  }
  return true;
}

void BloomFilter::Reset() { std::fill(words_.begin(), words_.end(), 0); }

BloomRing::BloomRing(int64_t slotCount, int64_t capacity, double fpr)
    : slotCapacity_(capacity / (slotCount < 1 ? 1 : slotCount)), slotCount_(slotCount < 1 ? 1 : slotCount) {
  slots_.reserve(size_t(slotCount_));
  for (int64_t i = 0; i < slotCount_; ++i) slots_.emplace_back(uint64_t(slotCapacity_ < 0 ? 0 : slotCapacity_), fpr);
}

void BloomRing::Add(std::span<const uint8_t> salt) {
  const auto h = doubleFNV(salt);
  std::unique_lock lock(mutex_);
  // Tested before counting, so a slot capacity of 100000 lets 100001 salts in before the ring
  // moves on. Clearing the next slot drops the oldest salts; with 10 slots the other nine stay
  // remembered.
  if (entryCounter_ > slotCapacity_) {
    slotPosition_ = (slotPosition_ + 1) % slotCount_;
    slots_[size_t(slotPosition_)].Reset();
    entryCounter_ = 0;
  }
  ++entryCounter_;
  slots_[size_t(slotPosition_)].AddHashed(h);
}

bool BloomRing::Test(std::span<const uint8_t> salt) const {
  const auto h = doubleFNV(salt);
  std::shared_lock lock(mutex_);
  for (const auto& slot : slots_) {
    if (slot.TestHashed(h)) return true;
  }
  return false;
}

int64_t BloomRing::SlotPosition() const {
  std::shared_lock lock(mutex_);
  return slotPosition_;
}

std::unique_ptr<BloomRing> NewBloomRing(int64_t slotCount, int64_t capacity, double fpr) {
  return std::make_unique<BloomRing>(slotCount, capacity, fpr);
}

namespace {

[[noreturn]] void InvalidSetting(const char* name, const char* value) {
  throw std::runtime_error(fmt::format("Invalid envrionment `{}` setting in saltfilter: {}", name, value ? value : ""));
}

[[noreturn]] void InvalidSetting(const char* name, const std::string& value) {
  throw std::runtime_error(fmt::format("Invalid envrionment `{}` setting in saltfilter: {}", name, value));
}

// The variable as a 64-bit float; unset or empty keeps the default. The whole text must be a number.
double ReadSetting(const char* name, double fallback) {
  const char* raw = std::getenv(name);
  if (!raw || !*raw) return fallback;
  const std::string value(raw);
  if (std::isspace(static_cast<unsigned char>(value.front()))) InvalidSetting(name, value);
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(value.c_str(), &end);
  if (end != value.c_str() + value.size() || (errno == ERANGE && std::isinf(v))) InvalidSetting(name, value);
  return v;
}

struct SaltFilterState {
  std::mutex mu;  // serialises making the ring
  std::atomic<bool> made{false};
  std::unique_ptr<BloomRing> ring;
};

SaltFilterState& State() {
  static SaltFilterState state;
  return state;
}

std::unique_ptr<BloomRing> MakeFromEnvironment() {
  const double capacity = ReadSetting("SHADOWSOCKS_SF_CAPACITY", 1e6);
  const double fpr = ReadSetting("SHADOWSOCKS_SF_FPR", 0.000001);
  const double slots = ReadSetting("SHADOWSOCKS_SF_SLOT", 10);
  // Values that parse but cannot size a filter are refused like unparsable ones: a rate outside (0, 1) gives a
  // filter of no bits (a division by zero on the first salt), and a count outside the integers has no value.
  constexpr double kIntLimit = 9.2e18;
  // The negated comparisons also catch NaN, which ReadSetting lets through.
  if (!(capacity < kIntLimit)) InvalidSetting("SHADOWSOCKS_SF_CAPACITY", std::getenv("SHADOWSOCKS_SF_CAPACITY"));
  // A capacity below 1 turns the filter off, and the other two settings are then not
  // range-checked.
  if (capacity < 1) return nullptr;
  if (!(fpr > 0 && fpr < 1)) InvalidSetting("SHADOWSOCKS_SF_FPR", std::getenv("SHADOWSOCKS_SF_FPR"));
  if (!(slots > -kIntLimit && slots < kIntLimit))
    InvalidSetting("SHADOWSOCKS_SF_SLOT", std::getenv("SHADOWSOCKS_SF_SLOT"));
  return NewBloomRing(int64_t(slots), int64_t(capacity), fpr);
}

}  // namespace

// The flag, not the pointer, tells whether setup has run, since null is a valid outcome. It is
// stored after the ring with release order, so the unlocked acquire load sees a finished ring. A
// bad setting throws to the first caller only; later ones get null.
BloomRing* getSaltFilterSingleton() {
  auto& s = State();
  if (s.made.load(std::memory_order_acquire)) return s.ring.get();
  std::lock_guard guard(s.mu);
  if (s.made.load(std::memory_order_relaxed)) return s.ring.get();
  try {
    s.ring = MakeFromEnvironment();
  } catch (...) {
    s.made.store(true, std::memory_order_release);  // absent from now on
    throw;
  }
  s.made.store(true, std::memory_order_release);
  return s.ring.get();
}

bool TestSalt(std::span<const uint8_t> salt) {
  BloomRing* ring = getSaltFilterSingleton();
  return ring && ring->Test(salt);
}

void AddSalt(std::span<const uint8_t> salt) {
  if (BloomRing* ring = getSaltFilterSingleton()) ring->Add(salt);
}

void ResetSaltFilterForTest() {
  auto& s = State();
  std::lock_guard guard(s.mu);
  // Frees the ring, so pointers handed out earlier must no longer be in use.
  s.ring.reset();
  s.made.store(false, std::memory_order_release);
}

}  // namespace tarv::server::shadowsocks
