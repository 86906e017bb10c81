// The order in which a stream or datagram of one port tries its users' keys: first the users the IP cache holds
// for the client's IP that are on this port, then the port's other users, walked in the port's snapshot in place
// (nothing is copied per user, so a cache hit costs the same at any port size).
//
// A cached user of another port is never tried here: two users of one password and cipher on different ports
// would otherwise shadow each other, whichever was cached first for the IP winning on both ports.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "server/shadowsocks/ip_user_cache.h"
#include "server/shadowsocks/ss_cipher.h"
#include "server/shadowsocks/ss_user_table.h"

namespace tarv::server::shadowsocks {

class CandidateWalk {
 public:
  CandidateWalk(const IpUserCache& cache, std::string_view ip, SSUserTable::SnapshotPtr port);

  struct Candidate {
    const ShadowsocksUserPtr* user = nullptr;    // null: no more candidates
    const SSUserTable::TrialKey* key = nullptr;  // the user's keys as the port's snapshot has them
    UserWrapper* cached = nullptr;               // the cache entry it came from, if any
  };
  Candidate Next();
  const SSUserTable::Snapshot& Port() const { return *port_; }

 private:
  SSUserTable::SnapshotPtr port_;
  std::vector<UserWrapperPtr> cached_;  // the IP's entries on this port, in the cache's order
  std::vector<int64_t> cachedIds_;      // their ids, ascending: skipped in the walk
  size_t nextCached_ = 0;
  size_t nextUser_ = 0;
  size_t nextSkip_ = 0;
};

// The walk's candidates in the groups that trial decryption tries together (their subkeys derived side by side):
// consecutive candidates with keys of one salt length, at most SaltKdf::kMaxBatch of them. A candidate from the
// IP cache goes alone, so a returning client costs one trial and not a batch's. Candidates without an AEAD are
// passed over.
class CandidateBatches {
 public:
  explicit CandidateBatches(CandidateWalk& walk) : walk_(walk), pending_(walk.Next()) {}
  // The next group, empty when the walk is done; valid until the next call.
  std::span<const CandidateWalk::Candidate> Next();

 private:
  CandidateWalk& walk_;
  CandidateWalk::Candidate pending_;  // the walk's next candidate, not yet in a group
  std::array<CandidateWalk::Candidate, SaltKdf::kMaxBatch> group_;
};

// One salt's key derivation per salt length (16, 24 or 32), prepared on first use.
class SaltKdfs {
 public:
  const SaltKdf& For(std::span<const uint8_t> salt) {
    auto& k = kdfs_[salt.size() / 8 - 2];
    if (!k) k.emplace(salt);
    return *k;
  }

 private:
  std::array<std::optional<SaltKdf>, 3> kdfs_;
};

}  // namespace tarv::server::shadowsocks
