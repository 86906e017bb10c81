// LegacyReplaySet: the legacy requests accepted lately, so that one recorded and sent again is refused. The
// legacy authentication hash names a user and a second only (two connections in the same second share it); with
// the request header's body key and IV, which a client draws afresh for every connection, it names one request.
// Each is kept for the whole time its hash could still be accepted. At most `limit` are kept: past that (a flood of
// authenticated requests) the oldest recorded goes first, so memory stays bounded while a replay within the
// window is still refused at any ordinary rate.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "server/vmess/vmess_crypto.h"

namespace tarv::server::vmess {

class LegacyReplaySet {
 public:
  // About 140 bytes each: some 36 MiB at the limit, reached by over 1700 new legacy connections a second.
  static constexpr size_t kDefaultLimit = size_t(1) << 18;
  explicit LegacyReplaySet(size_t limit = kDefaultLimit) : limit_(limit) {}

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
  const size_t limit_;
  mutable std::mutex mu_;
  std::unordered_map<Key, int64_t, Hash> seen_;
  std::deque<Key> order_;  // the keys of seen_, oldest recorded first
};

}  // namespace tarv::server::vmess
