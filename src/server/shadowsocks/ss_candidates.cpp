#include "server/shadowsocks/ss_candidates.h"

#include <algorithm>

namespace tarv::server::shadowsocks {

CandidateWalk::CandidateWalk(const IpUserCache& cache, std::string_view ip, SSUserTable::SnapshotPtr port)
    : port_(std::move(port)) {
  if (auto map = cache.GetUserMap(ip)) {
    for (auto& e : map->Snapshot()) {
      if (!port_->Find(e->SSUser->Id())) continue;
      cachedIds_.push_back(e->SSUser->Id());
      cached_.push_back(std::move(e));
    }
    std::sort(cachedIds_.begin(), cachedIds_.end());
  }
}

CandidateWalk::Candidate CandidateWalk::Next() {
  if (nextCached_ < cached_.size()) {
    auto& e = cached_[nextCached_++];
    const auto* u = port_->Find(e->SSUser->Id());
    return {u, &port_->keys[size_t(u - port_->users.data())], e.get()};
  }
  const auto& users = port_->users;
  while (nextUser_ < users.size()) {
    const auto& u = users[nextUser_++];
    // Both ascending by id: the cached ones are passed over in one merge.
    while (nextSkip_ < cachedIds_.size() && cachedIds_[nextSkip_] < u->Id()) ++nextSkip_;
    if (nextSkip_ < cachedIds_.size() && cachedIds_[nextSkip_] == u->Id()) continue;
    return {&u, &port_->keys[nextUser_ - 1], nullptr};
  }
  return {};
}

std::span<const CandidateWalk::Candidate> CandidateBatches::Next() {
  while (pending_.user && !pending_.key->params) pending_ = walk_.Next();
  if (!pending_.user) return {};
  size_t n = 0;
  group_[n++] = pending_;
  pending_ = walk_.Next();
  if (group_[0].cached) return {group_.data(), n};
  const size_t salt = group_[0].key->SaltSize();
  while (n < group_.size() && pending_.user && !pending_.cached) {
    if (pending_.key->params) {
      if (pending_.key->SaltSize() != salt) break;
      group_[n++] = pending_;
    }
    pending_ = walk_.Next();
  }
  return {group_.data(), n};
}

}  // namespace tarv::server::shadowsocks
