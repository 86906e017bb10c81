// The legacy authentication table: every user ID's HMAC-MD5 of every second in a window around the present,
// mapped to the user and the second. Built by the VMess server's hash-generation thread, read by connections.
//
// Compact: one 8-byte slot per hash in an open-addressing table (linear probing, at most 80 % full) holding a
// 32-bit tag of the hash, the index of the ID that made it and the second as an offset from the table's base. A
// tag match is confirmed by computing the ID's HMAC of that second again and comparing all 16 bytes, so a
// truncated tag never admits anyone. About 10 bytes per hash where a node-based map took over 60.
//
// Thread safety: readers load the current table with one atomic load and never wait; a round builds the next
// table beside it (on the generation thread, never a connection's) and swaps it in whole. Rounds and Clear are
// serialised among themselves.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "server/vmess/vmess_crypto.h"

namespace tarv::server::vmess {

class VMessAuthMap {
 public:
  struct Entry {
    int64_t userId = 0;  // the whole panel id: a truncated one could name another user
    uint32_t time = 0;
  };
  // One ID of one user.
  struct Key {
    int64_t userId = 0;
    Bytes16 id{};
  };

  VMessAuthMap();
  ~VMessAuthMap();

  // One round: the next table holds the current one's entries of seconds >= keepFrom and the hashes of `keys`
  // for the seconds first..last (none when first > last), computed on `threads` threads; then it replaces the
  // current one. A second more than 255 seconds before `last` is not kept.
  void Advance(const std::vector<Key>& keys, uint32_t keepFrom, uint32_t first, uint32_t last, int threads = 1);
  // One round of the generation task at `now`: the window now - window .. now + window. Makes the seconds that
  // entered it since the last round (all of them at the first) and drops those that left. A clock that stepped
  // back gets the seconds below those held; one that stepped back further than a table spans starts the table
  // over around the present, as does one that stepped forward past the window.
  void Slide(const std::vector<Key>& keys, uint32_t now, uint32_t window, int threads = 1);
  std::optional<Entry> Get(std::span<const uint8_t, 16> hash) const;
  // Removes everything and gives the memory back.
  void Clear();
  size_t Size() const;
  // Bytes held by the current table (slots and IDs).
  size_t Bytes() const;

 private:
  struct Table;
  struct Held {
    uint32_t first = 0;
    uint32_t last = 0;
  };
  void advanceFrom(std::shared_ptr<const Table> old, const std::vector<Key>& keys, uint32_t keepFrom, uint32_t first,
                   uint32_t last, int threads);
  std::mutex roundLock_;
  std::optional<Held> held_;  // the seconds Slide made that are still in the table; under roundLock_
  std::atomic<std::shared_ptr<const Table>> table_;
};

// One user's AEAD authentication-ID key, expanded for decryption and held by value: a connection of a new client
// tries every user's key in turn, and keys laid out one after another in a vector are read at memory speed
// where one heap object per user cost a cache miss or more per candidate.
struct AeadKey {
  AeadKey(int64_t userId, const Bytes16& key);
  Bytes16 Decrypt(std::span<const uint8_t, 16> in) const;

  int64_t userId;
  alignas(16) std::array<uint8_t, 244> schedule;  // OpenSSL's AES_KEY for decryption
};

// Which user's key last opened an AEAD authentication ID from each client IP, so that a returning client's key is
// tried first: found in one decryption instead of a walk over every user's key. Bounded: a shard that fills up
// is emptied (the hints are only an order, never a decision).
//
// Thread safety: any thread; each shard has its own lock.
class AeadIpHints {
 public:
  std::optional<int64_t> Get(std::string_view ip) const;
  void Set(std::string_view ip, int64_t userId);
  void Clear();

 private:
  static constexpr size_t kShards = 16;
  static constexpr size_t kShardLimit = 1 << 14;
  struct Shard {
    mutable std::mutex mu;
    std::unordered_map<std::string, int64_t> users;
  };
  Shard& shardOf(std::string_view ip) const;
  mutable std::array<Shard, kShards> shards_;
};

}  // namespace tarv::server::vmess
