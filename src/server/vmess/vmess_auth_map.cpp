// The expanded AES key is OpenSSL's low-level form: deprecated, not removed, in OpenSSL 3.
#define OPENSSL_SUPPRESS_DEPRECATED
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

#include "server/vmess/vmess_auth_map.h"

#include <openssl/aes.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <unordered_map>

#include <boost/endian/conversion.hpp>

namespace tarv::server::vmess {

namespace {

// A slot: tag (32 bits) | ID index + 1 (24 bits) | second - base (8 bits); 0 is an empty slot.
using Slot = uint64_t;
constexpr uint64_t kMaxKeys = (uint64_t(1) << 24) - 1;
constexpr uint32_t kMaxSpan = 255;

uint32_t TagOf(std::span<const uint8_t, 16> hash) {
  uint32_t t;
  std::memcpy(&t, hash.data(), sizeof t);
  return t;
}

Bytes16 HashAt(const HmacMd5Key& key, uint32_t t) {
  const uint64_t be = boost::endian::native_to_big(uint64_t(t));
  return key.Sum(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&be), 8));
}

}  // namespace

struct VMessAuthMap::Table {
  std::vector<Slot> slots;  // empty: no entries
  std::vector<Key> keys;
  uint32_t base = 0;    // the oldest second an entry may have
  uint32_t newest = 0;  // the newest second an entry has
  size_t size = 0;

  // The HMAC outputs are uniform: the tag alone places an entry, so the next round can move it without the hash.
  size_t Home(uint32_t tag) const { return size_t((uint64_t(tag) * slots.size()) >> 32); }
  void Insert(uint32_t tag, uint64_t keyIndex, uint32_t time) {
    const Slot s = uint64_t(tag) << 32 | (keyIndex + 1) << 8 | uint64_t(time - base);
    for (size_t i = Home(tag);; i = i + 1 == slots.size() ? 0 : i + 1) {
      if (slots[i] == 0) {
        slots[i] = s;
        ++size;
        return;
      }
    }
  }
};

VMessAuthMap::VMessAuthMap() : table_(std::make_shared<const Table>()) {}
VMessAuthMap::~VMessAuthMap() = default;

void VMessAuthMap::Advance(const std::vector<Key>& keys, uint32_t keepFrom, uint32_t first, uint32_t last,
                           int threads) {
  std::lock_guard round(roundLock_);
  advanceFrom(table_.load(std::memory_order_acquire), keys, keepFrom, first, last, threads);
}

void VMessAuthMap::Slide(const std::vector<Key>& keys, uint32_t now, uint32_t window, int threads) {
  std::lock_guard round(roundLock_);
  const uint32_t from = now - window;
  const uint32_t to = now + window;
  std::shared_ptr<const Table> old = table_.load(std::memory_order_acquire);
  uint32_t first = from;
  uint32_t last = to;
  if (held_ && from <= held_->last + 1) {
    // What a round keeps starts at `from`: seconds below it leave the table.
    const auto [begin, end] = *held_;
    if (to >= end) {
      first = end + 1;  // the seconds that entered the window since the last round
      held_ = {from, to};
    } else if (end - from <= kMaxSpan) {
      // The clock went back a little: the seconds below those held are made, those above expire in time.
      last = begin - 1;  // none when from >= begin
      held_ = {from, end};
    } else {
      // Back further than a table can span: nothing held is of use now, so it starts over around the present.
      old = std::make_shared<const Table>();
      held_ = {from, to};
    }
  } else {
    // The first round, or the clock went forward past everything held: the whole window.
    held_ = {from, to};
  }
  advanceFrom(std::move(old), keys, from, first, last, threads);
}

void VMessAuthMap::advanceFrom(std::shared_ptr<const Table> old, const std::vector<Key>& keys, uint32_t keepFrom,
                               uint32_t first, uint32_t last, int threads) {
  const bool adding = first <= last && !keys.empty();
  auto next = std::make_shared<Table>();
  next->newest = std::max(adding ? last : 0u, old->size ? old->newest : 0u);
  next->base = std::max(keepFrom, next->newest > kMaxSpan ? next->newest - kMaxSpan : 0u);
  if (adding && first < next->base) first = next->base;
  const bool fresh = adding && first <= last;

  // The IDs of the new table: the given ones, then those of old entries still kept (a removed user's hashes
  // stay until they expire, so its clients are closed rather than sent to the fallback).
  next->keys.assign(keys.begin(), keys.begin() + long(std::min<size_t>(keys.size(), kMaxKeys)));
  std::unordered_map<int64_t, std::vector<uint32_t>> byUser;
  for (uint32_t i = 0; i < next->keys.size(); ++i) byUser[next->keys[i].userId].push_back(i);
  std::vector<uint32_t> remap(old->keys.size(), 0);  // old index -> new index + 1, 0 not looked up yet
  auto keptIndex = [&](size_t oldIndex) -> uint32_t {
    if (remap[oldIndex] == 0) {
      const Key& k = old->keys[oldIndex];
      if (auto it = byUser.find(k.userId); it != byUser.end()) {
        for (uint32_t i : it->second) {
          if (next->keys[i].id == k.id) remap[oldIndex] = i + 1;
        }
      }
      if (remap[oldIndex] == 0 && next->keys.size() < kMaxKeys) {
        next->keys.push_back(k);
        remap[oldIndex] = uint32_t(next->keys.size());
      }
    }
    return remap[oldIndex];
  };
  // An old entry is kept when its second is still in the window and not generated again now.
  auto keeps = [&](Slot s, uint32_t& time) {
    time = old->base + uint32_t(s & 0xff);
    return time >= next->base && !(fresh && time >= first && time <= last);
  };

  size_t keptCount = 0;
  for (Slot s : old->slots) {
    uint32_t time;
    if (s != 0 && keeps(s, time) && keptIndex(size_t((s >> 8) & kMaxKeys) - 1) != 0) ++keptCount;
  }
  const size_t seconds = fresh ? size_t(last - first) + 1 : 0;
  const size_t nkeys = std::min(keys.size(), size_t(kMaxKeys));
  const size_t total = keptCount + seconds * nkeys;
  if (total > 0) {
    next->slots.assign(total + total / 4 + 1, 0);  // at most 80 % full
    for (Slot s : old->slots) {
      uint32_t time;
      if (s == 0 || !keeps(s, time)) continue;
      if (const uint32_t k = remap[size_t((s >> 8) & kMaxKeys) - 1]; k != 0) next->Insert(uint32_t(s >> 32), k - 1, time);
    }
  }
  if (seconds > 0) {
    // The fresh hashes: computed in parallel, inserted by this thread.
    std::vector<uint32_t> tags(seconds * nkeys);
    auto compute = [&](size_t from, size_t to) {
      for (size_t k = from; k < to; ++k) {
        const HmacMd5Key mac(keys[k].id);
        for (size_t s = 0; s < seconds; ++s) tags[k * seconds + s] = TagOf(HashAt(mac, first + uint32_t(s)));
      }
    };
    const size_t parts = std::clamp<size_t>(size_t(std::max(threads, 1)), 1, nkeys);
    std::vector<std::thread> helpers;
    for (size_t p = 1; p < parts; ++p) helpers.emplace_back(compute, nkeys * p / parts, nkeys * (p + 1) / parts);
    compute(0, nkeys / parts);
    for (auto& h : helpers) h.join();
    for (size_t k = 0; k < nkeys; ++k) {
      for (size_t s = 0; s < seconds; ++s) next->Insert(tags[k * seconds + s], k, first + uint32_t(s));
    }
  }
  table_.store(std::move(next), std::memory_order_release);
}

std::optional<VMessAuthMap::Entry> VMessAuthMap::Get(std::span<const uint8_t, 16> hash) const {
  const auto t = table_.load(std::memory_order_acquire);
  if (t->slots.empty()) return std::nullopt;
  const uint32_t tag = TagOf(hash);
  for (size_t i = t->Home(tag);; i = i + 1 == t->slots.size() ? 0 : i + 1) {
    const Slot s = t->slots[i];
    if (s == 0) return std::nullopt;
    if (uint32_t(s >> 32) != tag) continue;
    const size_t k = size_t((s >> 8) & kMaxKeys) - 1;
    const uint32_t time = t->base + uint32_t(s & 0xff);
    // A 32-bit tag matches by chance now and then: the whole hash decides.
    const Bytes16 full = HashAt(HmacMd5Key(t->keys[k].id), time);
    if (std::equal(full.begin(), full.end(), hash.begin())) return Entry{t->keys[k].userId, time};
  }
}

void VMessAuthMap::Clear() {
  std::lock_guard round(roundLock_);
  held_.reset();
  table_.store(std::make_shared<const Table>(), std::memory_order_release);
}

size_t VMessAuthMap::Size() const { return table_.load(std::memory_order_acquire)->size; }

size_t VMessAuthMap::Bytes() const {
  const auto t = table_.load(std::memory_order_acquire);
  return t->slots.capacity() * sizeof(Slot) + t->keys.capacity() * sizeof(Key);
}

static_assert(sizeof(AES_KEY) <= sizeof(AeadKey::schedule));

AeadKey::AeadKey(int64_t id, const Bytes16& key) : userId(id), schedule{} {
  AES_set_decrypt_key(key.data(), 128, reinterpret_cast<AES_KEY*>(schedule.data()));
}

Bytes16 AeadKey::Decrypt(std::span<const uint8_t, 16> in) const {
  Bytes16 out;
  AES_decrypt(in.data(), out.data(), reinterpret_cast<const AES_KEY*>(schedule.data()));
  return out;
}

AeadIpHints::Shard& AeadIpHints::shardOf(std::string_view ip) const {
  return shards_[std::hash<std::string_view>{}(ip) % kShards];
}

std::optional<int64_t> AeadIpHints::Get(std::string_view ip) const {
  auto& shard = shardOf(ip);
  std::lock_guard lock(shard.mu);
  auto it = shard.users.find(std::string(ip));
  if (it == shard.users.end()) return std::nullopt;
  return it->second;
}

void AeadIpHints::Set(std::string_view ip, int64_t userId) {
  auto& shard = shardOf(ip);
  std::lock_guard lock(shard.mu);
  if (shard.users.size() >= kShardLimit && !shard.users.contains(std::string(ip))) shard.users.clear();
  shard.users.insert_or_assign(std::string(ip), userId);
}

void AeadIpHints::Clear() {
  for (auto& shard : shards_) {
    std::lock_guard lock(shard.mu);
    std::unordered_map<std::string, int64_t>().swap(shard.users);
  }
}

}  // namespace tarv::server::vmess
