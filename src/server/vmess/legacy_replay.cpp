#include "server/vmess/legacy_replay.h"

#include <algorithm>
#include <cstring>

namespace tarv::server::vmess {

size_t LegacyReplaySet::Hash::operator()(const Key& k) const noexcept {
  // The key and IV are random: a part of them spreads the entries well enough.
  size_t h;
  std::memcpy(&h, k.data() + 16, sizeof h);
  return h;
}

bool LegacyReplaySet::Add(const Bytes16& authHash, const Bytes16& bodyKey, const Bytes16& bodyIv, int64_t until) {
  Key k;
  std::copy(authHash.begin(), authHash.end(), k.begin());
  std::copy(bodyKey.begin(), bodyKey.end(), k.begin() + 16);
  std::copy(bodyIv.begin(), bodyIv.end(), k.begin() + 32);
  std::lock_guard lock(mu_);
  if (!seen_.emplace(k, until).second) return false;
  order_.push_back(k);
  while (seen_.size() > limit_ && !order_.empty()) {
    seen_.erase(order_.front());  // none when it expired already
    order_.pop_front();
  }
  return true;
}

void LegacyReplaySet::Expire(int64_t now) {
  std::lock_guard lock(mu_);
  std::erase_if(seen_, [now](const auto& kv) { return kv.second < now; });
  std::erase_if(order_, [this](const Key& k) { return !seen_.contains(k); });
}

void LegacyReplaySet::Clear() {
  std::lock_guard lock(mu_);
  seen_.clear();
  order_.clear();
  order_.shrink_to_fit();
}

size_t LegacyReplaySet::Size() const {
  std::lock_guard lock(mu_);
  return seen_.size();
}

}  // namespace tarv::server::vmess
