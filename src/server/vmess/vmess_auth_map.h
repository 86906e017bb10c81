// The legacy authentication table: every user ID's HMAC-MD5 of every second in a window around the present,
// mapped to the user and the second. Filled by the VMess server's hash-generation thread, read by connections.
//
// Thread safety: every operation takes the table's reader-writer lock itself.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <shared_mutex>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "server/vmess/vmess_crypto.h"

namespace tarv::server::vmess {

class VMessAuthMap {
 public:
  struct Entry {
    int64_t userId = 0;  // the whole panel id: a truncated one could name another user
    uint32_t time = 0;
  };

  // Stores the first 16 bytes of hash (zero-filled if shorter), replacing an existing entry.
  void Set(std::span<const uint8_t> hash, int64_t userId, uint32_t time);
  // Several at once under one lock (the generation of one second).
  void SetAll(const std::vector<std::pair<Bytes16, Entry>>& entries);
  std::optional<Entry> Get(std::span<const uint8_t, 16> hash) const;
  // Removes every entry whose time is less than t.
  void DelExpiryAuth(uint32_t t);
  // Removes everything and gives the memory back.
  void Clear();
  size_t Size() const;

 private:
  struct Hash {
    // The keys are HMAC outputs: their first bytes are already uniform.
    size_t operator()(const Bytes16& k) const noexcept {
      size_t h;
      std::memcpy(&h, k.data(), sizeof h);
      return h;
    }
  };
  mutable std::shared_mutex authMapLock_;
  std::unordered_map<Bytes16, Entry, Hash> authMap_;
};

}  // namespace tarv::server::vmess
