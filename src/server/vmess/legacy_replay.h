// LegacyReplaySet: the legacy requests accepted lately, so that one recorded and sent again is refused. The
// legacy authentication hash names a user and a second only (two connections in the same second share it); with
// the request header's body key and IV, which a client draws afresh for every connection, it names one request.
// Each is kept for the whole time its hash could still be accepted.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "server/vmess/vmess_crypto.h"

namespace tarv::server::vmess {

class LegacyReplaySet {
 public:
  // Records the request; false when it was recorded already (a replay). Kept until Expire passes `until`.
  bool Add(const Bytes16& authHash, const Bytes16& bodyKey, const Bytes16& bodyIv, int64_t until);
  // Forgets every request kept until before `now`.
  void Expire(int64_t now);
  void Clear();
  size_t Size() const;

 private:
  using Key = std::array<uint8_t, 48>;
  struct Hash {
    size_t operator()(const Key& k) const noexcept;
  };
  mutable std::mutex mu_;
  std::unordered_map<Key, int64_t, Hash> seen_;
};

}  // namespace tarv::server::vmess
