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
  return seen_.emplace(k, until).second;
}

void LegacyReplaySet::Expire(int64_t now) {
  std::lock_guard lock(mu_);
  std::erase_if(seen_, [now](const auto& kv) { return kv.second < now; });
}

void LegacyReplaySet::Clear() {
  std::lock_guard lock(mu_);
  seen_.clear();
}

size_t LegacyReplaySet::Size() const {
  std::lock_guard lock(mu_);
  return seen_.size();
}

}  // namespace tarv::server::vmess
