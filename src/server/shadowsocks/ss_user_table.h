// The users of one Shadowsocks port: a concurrent map from user id to user, read on every connection and datagram
// of the port (trial decryption walks all of it) and changed only by the synchronisation loop.
//
// Thread safety: copy on write. Readers take the current snapshot with one atomic load and never wait; writers
// (any thread) are serialised by a mutex and publish a new snapshot.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "server/shadowsocks/shadowsocks_user.h"

namespace tarv::server::shadowsocks {

class SSUserTable {
 public:
  struct Snapshot {
    std::vector<ShadowsocksUserPtr> users;          // in the order they were stored
    std::unordered_map<int64_t, size_t> indexById;  // position in users
    ShadowsocksUserPtr Get(int64_t id) const {
      auto it = indexById.find(id);
      return it == indexById.end() ? nullptr : users[it->second];
    }
  };
  using SnapshotPtr = std::shared_ptr<const Snapshot>;

  SSUserTable() : snapshot_(std::make_shared<const Snapshot>()) {}

  SnapshotPtr Load() const { return snapshot_.load(std::memory_order_acquire); }
  ShadowsocksUserPtr Get(int64_t id) const { return Load()->Get(id); }
  size_t Size() const { return Load()->users.size(); }

  // Stores the user under its id (replacing an entry of that id in place); true when the id was new.
  bool Store(const ShadowsocksUserPtr& user);
  // Removes the id; true when it was there.
  bool Delete(int64_t id);

 private:
  std::mutex writeLock_;
  std::atomic<SnapshotPtr> snapshot_;
};

using SSUserTablePtr = std::shared_ptr<SSUserTable>;

}  // namespace tarv::server::shadowsocks
