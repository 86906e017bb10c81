// The users of one Shadowsocks port, read on every connection and datagram of the port (trial decryption walks
// them) and changed only by the synchronisation loop.
//
// Thread safety: copy on write, one copy per change set. Readers take the current snapshot with one atomic load
// and never wait; writers (any thread) are serialised by a mutex. A synchronisation hands the whole difference
// for the port to Apply at once, so a port of N users costs one merge of N pointers per sync however many users
// changed, not a copy per user.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "server/shadowsocks/shadowsocks_user.h"

namespace tarv::server::shadowsocks {

class SSUserTable {
 public:
  // What trial decryption needs of a user, by value and side by side with the others: a new client may try
  // every user of the port, and reading each user's credential through its own objects cost cache misses.
  struct TrialKey {
    SSCredentialPtr cred;                  // the credential these bytes come from
    const CipherParams* params = nullptr;  // null: no AEAD, matches nothing
    uint8_t pskSize = 0;
    std::array<uint8_t, kSSMaxSaltSize> psk{};
    size_t SaltSize() const { return pskSize < 17 ? 16 : pskSize; }
    std::span<const uint8_t> Psk() const { return {psk.data(), pskSize}; }
  };

  struct Snapshot {
    std::vector<ShadowsocksUserPtr> users;  // ascending by id, no id twice
    std::vector<TrialKey> keys;             // keys[i] is users[i]'s
    // The user of that id, or null (binary search).
    const ShadowsocksUserPtr* Find(int64_t id) const;
    ShadowsocksUserPtr Get(int64_t id) const {
      const auto* u = Find(id);
      return u ? *u : nullptr;
    }
  };
  using SnapshotPtr = std::shared_ptr<const Snapshot>;

  SSUserTable() : snapshot_(std::make_shared<const Snapshot>()) {}

  SnapshotPtr Load() const { return snapshot_.load(std::memory_order_acquire); }
  ShadowsocksUserPtr Get(int64_t id) const { return Load()->Get(id); }
  size_t Size() const { return Load()->users.size(); }

  // Stores every user of `put` under its id (replacing an entry of that id) and removes the ids of `drop`, in one
  // new snapshot. An id in both is stored. Returns the number of users afterwards.
  size_t Apply(std::vector<ShadowsocksUserPtr> put, std::vector<int64_t> drop);
  // One user at a time (tests): true when the id was new, resp. was there.
  bool Store(const ShadowsocksUserPtr& user);
  bool Delete(int64_t id);

 private:
  std::mutex writeLock_;
  std::atomic<SnapshotPtr> snapshot_;
  // Replaced snapshots that readers still held when they were replaced, freed by a later change once no reader
  // holds them: whoever drops a snapshot's last reference frees one entry per user of the port (milliseconds at
  // 100 000 users), and that should be the synchronisation, not a connection's I/O thread.
  std::vector<SnapshotPtr> retired_;
};

using SSUserTablePtr = std::shared_ptr<SSUserTable>;

}  // namespace tarv::server::shadowsocks
