// The expanded AES key is OpenSSL's low-level form: deprecated, not removed, in OpenSSL 3.
#define OPENSSL_SUPPRESS_DEPRECATED
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

#include "server/vmess/vmess_auth_map.h"

#include <immintrin.h>
#include <openssl/aes.h>
#include <string.h>  // explicit_bzero

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdint>
#include <cstring>
#include <thread>
#include <unordered_map>

#include <boost/endian/conversion.hpp>

#include "util/aes_ni.h"

namespace tarv::server::vmess {

namespace {

// A slot: tag | ID index + 1 (keyBits bits) | second - chunk's first (4 bits); 0 is an empty slot.
using Slot = uint32_t;
constexpr uint64_t kMaxKeys = (uint64_t(1) << 24) - 1;  // leaves a tag of 4 bits at least
constexpr uint32_t kChunkSeconds = 16;
constexpr uint32_t kMaxSpan = 255;

uint64_t Prefix(std::span<const uint8_t, 16> hash) {
  uint64_t h;
  std::memcpy(&h, hash.data(), sizeof h);
  return h;
}

Bytes16 HashAt(const HmacMd5Key& key, uint32_t t) {
  const uint64_t be = boost::endian::native_to_big(uint64_t(t));
  return key.Sum(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&be), 8));
}

}  // namespace

// The hashes of the seconds first..first + seconds - 1 of the IDs current when it was built.
struct VMessAuthMap::Chunk {
  uint32_t first = 0;
  uint32_t seconds = 0;
  uint32_t keyBits = 1;
  std::vector<Slot> slots;
  std::array<uint32_t, kChunkSeconds> perSecond{};  // entries per second offset

  uint32_t TagBits() const { return 28 - keyBits; }
  // The HMAC outputs are uniform: the low 32 bits place an entry, the high ones give its tag.
  size_t Home(uint64_t h) const { return size_t((uint64_t(uint32_t(h)) * slots.size()) >> 32); }
  uint32_t Tag(uint64_t h) const { return uint32_t(h >> 32) >> (32 - TagBits()); }
  void Insert(uint64_t h, uint64_t keyIndex, uint32_t offset) {
    const Slot s = Tag(h) << (keyBits + 4) | Slot(keyIndex + 1) << 4 | offset;
    for (size_t i = Home(h);; i = i + 1 == slots.size() ? 0 : i + 1) {
      if (slots[i] == 0) {
        slots[i] = s;
        ++perSecond[offset];
        return;
      }
    }
  }
};

struct VMessAuthMap::Table {
  // A chunk's seconds still served (a later round may have generated some of them again, or they left).
  struct View {
    std::shared_ptr<const Chunk> chunk;
    uint32_t first = 0;
    uint32_t last = 0;
  };
  std::vector<View> views;
  std::shared_ptr<const std::vector<Key>> keys = std::make_shared<const std::vector<Key>>();
  uint32_t newest = 0;  // the newest second an entry has (0: none)

  size_t Size() const {
    size_t n = 0;
    for (const auto& v : views) {
      for (uint32_t t = v.first; t <= v.last; ++t) n += v.chunk->perSecond[t - v.chunk->first];
    }
    return n;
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
  next->newest = std::max(adding ? last : 0u, old->newest);
  const uint32_t base = std::max(keepFrom, next->newest > kMaxSpan ? next->newest - kMaxSpan : 0u);
  if (adding && first < base) first = base;
  const bool fresh = adding && first <= last;

  // The old chunks' seconds still in the window and not generated again now.
  for (Table::View v : old->views) {
    v.first = std::max(v.first, base);
    if (v.first > v.last) continue;
    if (!fresh || v.last < first || v.first > last) {
      next->views.push_back(v);
      continue;
    }
    if (v.first < first) next->views.push_back({v.chunk, v.first, first - 1});
    if (v.last > last) next->views.push_back({v.chunk, last + 1, v.last});
  }
  if (!fresh) {
    next->keys = old->keys;
    if (next->views.empty()) {
      next->keys = std::make_shared<const std::vector<Key>>();
      lastUse_.clear();
    }
    table_.store(std::move(next), std::memory_order_release);
    return;
  }

  // The ID list: an ID keeps its index while a kept chunk may name it; an index no kept chunk names is free
  // (every chunk built with its ID ended before `base`) and given to a new ID.
  auto ids = std::make_shared<std::vector<Key>>(*old->keys);
  lastUse_.resize(ids->size(), 0);
  std::vector<std::pair<uint64_t, uint32_t>> byId;  // (first bytes of the ID, index) of the IDs still named
  std::vector<uint32_t> freeIndexes;
  for (uint32_t i = 0; i < ids->size(); ++i) {
    if (lastUse_[i] >= base) {
      byId.emplace_back(Prefix((*ids)[i].id), i);
    } else {
      freeIndexes.push_back(i);
    }
  }
  std::sort(byId.begin(), byId.end());
  std::reverse(freeIndexes.begin(), freeIndexes.end());  // the lowest index first
  std::vector<uint32_t> indexOf;
  indexOf.reserve(keys.size());
  std::vector<const Key*> fresher;  // the keys with an index, in their order
  fresher.reserve(keys.size());
  for (const Key& k : keys) {
    const uint64_t p = Prefix(k.id);
    uint32_t index = UINT32_MAX;
    for (auto it = std::lower_bound(byId.begin(), byId.end(), std::pair{p, uint32_t(0)});
         it != byId.end() && it->first == p; ++it) {
      const Key& known = (*ids)[it->second];
      if (known.userId == k.userId && known.id == k.id) index = it->second;
    }
    if (index == UINT32_MAX) {
      if (!freeIndexes.empty()) {
        index = freeIndexes.back();
        freeIndexes.pop_back();
        (*ids)[index] = k;
      } else if (ids->size() < kMaxKeys) {
        index = uint32_t(ids->size());
        ids->push_back(k);
        lastUse_.push_back(0);
      } else {
        continue;
      }
    }
    lastUse_[index] = std::max(lastUse_[index], last);
    indexOf.push_back(index);
    fresher.push_back(&k);
  }
  const uint32_t keyBits = std::max<uint32_t>(1, uint32_t(std::bit_width(ids->size())));

  // The fresh chunks: hashes computed in parallel, inserted by this thread.
  const size_t nkeys = fresher.size();
  std::vector<uint64_t> prefixes;
  for (uint32_t from = first;; from += kChunkSeconds) {
    const uint32_t seconds = std::min(kChunkSeconds, last - from + 1);
    auto chunk = std::make_shared<Chunk>();
    chunk->first = from;
    chunk->seconds = seconds;
    chunk->keyBits = keyBits;
    const size_t total = size_t(seconds) * nkeys;
    prefixes.assign(total, 0);
    auto compute = [&](size_t begin, size_t end) {
      for (size_t k = begin; k < end; ++k) {
        const HmacMd5Key mac(fresher[k]->id);
        for (uint32_t s = 0; s < seconds; ++s) prefixes[k * seconds + s] = Prefix(HashAt(mac, from + s));
      }
    };
    const size_t parts = std::clamp<size_t>(size_t(std::max(threads, 1)), 1, std::max<size_t>(nkeys, 1));
    std::vector<std::thread> helpers;
    for (size_t p = 1; p < parts; ++p) helpers.emplace_back(compute, nkeys * p / parts, nkeys * (p + 1) / parts);
    compute(0, nkeys / parts);
    for (auto& h : helpers) h.join();
    if (total > 0) {
      chunk->slots.assign(total + total * 3 / 17 + 1, 0);  // at most 85 % full
      for (size_t k = 0; k < nkeys; ++k) {
        for (uint32_t s = 0; s < seconds; ++s) chunk->Insert(prefixes[k * seconds + s], indexOf[k], s);
      }
    }
    next->views.push_back({std::move(chunk), from, from + seconds - 1});
    if (last - from < kChunkSeconds) break;
  }
  next->keys = std::move(ids);
  table_.store(std::move(next), std::memory_order_release);
}

std::optional<VMessAuthMap::Entry> VMessAuthMap::Get(std::span<const uint8_t, 16> hash) const {
  const auto t = table_.load(std::memory_order_acquire);
  const uint64_t h = Prefix(hash);
  // The newest chunks first: a client's clock is near the present, the oldest chunks are about to leave.
  for (auto v = t->views.rbegin(); v != t->views.rend(); ++v) {
    const Chunk& c = *v->chunk;
    if (c.slots.empty()) continue;
    const uint32_t tag = c.Tag(h);
    const Slot keyMask = (Slot(1) << c.keyBits) - 1;
    for (size_t i = c.Home(h);; i = i + 1 == c.slots.size() ? 0 : i + 1) {
      const Slot s = c.slots[i];
      if (s == 0) break;
      if (s >> (c.keyBits + 4) != tag) continue;
      const uint32_t time = c.first + (s & 15);
      if (time < v->first || time > v->last) continue;
      const Key& key = (*t->keys)[((s >> 4) & keyMask) - 1];
      // A truncated tag matches by chance now and then: the whole hash decides.
      const Bytes16 full = HashAt(HmacMd5Key(key.id), time);
      if (std::equal(full.begin(), full.end(), hash.begin())) return Entry{key.userId, time};
    }
  }
  return std::nullopt;
}

void VMessAuthMap::Clear() {
  std::lock_guard round(roundLock_);
  held_.reset();
  table_.store(std::make_shared<const Table>(), std::memory_order_release);
  std::vector<uint32_t>().swap(lastUse_);
}

size_t VMessAuthMap::Size() const { return table_.load(std::memory_order_acquire)->Size(); }

size_t VMessAuthMap::Bytes() const {
  const auto t = table_.load(std::memory_order_acquire);
  size_t bytes = t->keys->capacity() * sizeof(Key);
  const Chunk* previous = nullptr;  // a chunk split in two views is counted once
  for (const auto& v : t->views) {
    if (v.chunk.get() != previous) bytes += v.chunk->slots.capacity() * sizeof(Slot);
    previous = v.chunk.get();
  }
  return bytes;
}

namespace {

#define TARV_AES_TARGET __attribute__((target("aes,sse4.1")))

bool HaveAesNi() {
  static const bool yes = __builtin_cpu_supports("aes") && __builtin_cpu_supports("sse4.1");
  return yes;
}

using util::aesni::NextRoundKey;

// Up to kLanes keys side by side: the AES-128 encryption schedules, turned into the equivalent inverse cipher's
// (aesimc on the middle round keys), then one block through each. The round keys go through a local array that
// is cleared afterwards, so no schedule is left on the stack.
constexpr size_t kLanes = 8;

TARV_AES_TARGET void DecryptLanes(const AeadKey* keys, size_t n, std::span<const uint8_t, 16> in, Bytes16* out) {
  alignas(16) __m128i rk[11][kLanes];
  for (size_t l = 0; l < n; ++l) rk[0][l] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(keys[l].key.data()));
#define TARV_ROUND(r, rcon) \
  for (size_t l = 0; l < n; ++l) rk[r][l] = NextRoundKey(rk[r - 1][l], _mm_aeskeygenassist_si128(rk[r - 1][l], rcon));
  TARV_ROUND(1, 0x01)
  TARV_ROUND(2, 0x02)
  TARV_ROUND(3, 0x04)
  TARV_ROUND(4, 0x08)
  TARV_ROUND(5, 0x10)
  TARV_ROUND(6, 0x20)
  TARV_ROUND(7, 0x40)
  TARV_ROUND(8, 0x80)
  TARV_ROUND(9, 0x1b)
  TARV_ROUND(10, 0x36)
#undef TARV_ROUND
  const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in.data()));
  __m128i x[kLanes];
  for (size_t l = 0; l < n; ++l) x[l] = _mm_xor_si128(block, rk[10][l]);
  for (int r = 9; r >= 1; --r) {
    for (size_t l = 0; l < n; ++l) x[l] = _mm_aesdec_si128(x[l], _mm_aesimc_si128(rk[r][l]));
  }
  for (size_t l = 0; l < n; ++l) {
    x[l] = _mm_aesdeclast_si128(x[l], rk[0][l]);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out[l].data()), x[l]);
  }
  explicit_bzero(rk, sizeof(rk));
}

#undef TARV_AES_TARGET

Bytes16 PortableDecrypt(const Bytes16& key, std::span<const uint8_t, 16> in) {
  AES_KEY schedule;
  AES_set_decrypt_key(key.data(), 128, &schedule);
  Bytes16 out;
  AES_decrypt(in.data(), out.data(), &schedule);
  explicit_bzero(&schedule, sizeof(schedule));
  return out;
}

}  // namespace

Bytes16 AeadKey::Decrypt(std::span<const uint8_t, 16> in, bool portable) const {
  if (portable || !HaveAesNi()) return PortableDecrypt(key, in);
  Bytes16 out;
  DecryptLanes(this, 1, in, &out);
  return out;
}

void DecryptAuthIds(std::span<const AeadKey> keys, std::span<const uint8_t, 16> in, std::span<Bytes16> out,
                    bool portable) {
  if (portable || !HaveAesNi()) {
    for (size_t i = 0; i < keys.size(); ++i) out[i] = PortableDecrypt(keys[i].key, in);
    return;
  }
  for (size_t i = 0; i < keys.size(); i += kLanes)
    DecryptLanes(keys.data() + i, std::min(kLanes, keys.size() - i), in, out.data() + i);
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
