// The legacy authentication table: every user ID's HMAC-MD5 of every second in a window around the present,
// mapped to the user and the second. Built by the VMess server's hash-generation thread, read by connections.
//
// Compact: the hashes of up to 16 consecutive seconds form one chunk, an open-addressing table (linear probing,
// at most 85 % full) of 4-byte slots. The hash's first 4 bytes place an entry; its slot holds the ID's index in
// the table's ID list, the second as an offset from the chunk's first, and as many further bits of the hash as
// are left (at least 4) as a tag. A tag match is confirmed by computing the ID's HMAC of that second again and
// comparing all 16 bytes, so a truncated tag never admits anyone. About 5 bytes per hash where a node-based map
// took over 60; a lookup probes every chunk (about ten for a window of 70 seconds).
//
// A chunk is never changed once built: a round builds the chunks of the seconds that entered the window and
// drops those whose seconds all left it, so an entry is computed once in its life and nothing is moved. The IDs
// are one list for all chunks, an ID keeping its index while any chunk built with it is kept.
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

  // One round: the next table holds the current one's entries of seconds >= keepFrom, except those of the seconds
  // first..last, and the hashes of `keys` for the seconds first..last (none when first > last), computed on
  // `threads` threads; then it replaces the current one. A second more than 255 seconds before the newest is not
  // kept.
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
  struct Chunk;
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
  // Per index of the table's ID list: the last second of the newest chunk built with that ID (rounds only).
  std::vector<uint32_t> lastUse_;
};

// One user's AEAD authentication-ID key (the AES-128 key itself), held by value: a connection of a new client
// tries every user's key in turn, and keys laid out one after another in a vector are read at memory speed where
// one heap object per user cost a cache miss or more per candidate. The decryption schedule is expanded for each
// trial instead of being kept: with AES-NI that costs less than reading a stored 244-byte schedule, and a
// snapshot of 24-byte entries is cheap to rebuild at every sync that changes a user.
struct AeadKey {
  AeadKey(int64_t userId, const Bytes16& key) : userId(userId), key(key) {}
  // `portable`: the way taken on processors without AES-NI, whatever this one has (tests).
  Bytes16 Decrypt(std::span<const uint8_t, 16> in, bool portable = false) const;

  int64_t userId;
  Bytes16 key;
};

// Decrypts `in` (one AES block) under each of keys[i] into out[i] (the two spans as long); with AES-NI several
// keys run interleaved, since one key's expansion is a chain of dependent steps that leaves the unit mostly idle.
void DecryptAuthIds(std::span<const AeadKey> keys, std::span<const uint8_t, 16> in, std::span<Bytes16> out,
                    bool portable = false);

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
