#include "server/vmess/vmess_auth_map.h"

#include <algorithm>
#include <mutex>

namespace tarv::server::vmess {

void VMessAuthMap::Set(std::span<const uint8_t> hash, int64_t userId, uint32_t time) {
  Bytes16 key{};
  std::copy_n(hash.begin(), std::min<size_t>(hash.size(), 16), key.begin());
  std::unique_lock lock(authMapLock_);
  authMap_[key] = Entry{userId, time};
}

void VMessAuthMap::SetAll(const std::vector<std::pair<Bytes16, Entry>>& entries) {
  std::unique_lock lock(authMapLock_);
  for (const auto& [key, entry] : entries) authMap_[key] = entry;
}

std::optional<VMessAuthMap::Entry> VMessAuthMap::Get(std::span<const uint8_t, 16> hash) const {
  Bytes16 key;
  std::copy(hash.begin(), hash.end(), key.begin());
  std::shared_lock lock(authMapLock_);
  auto it = authMap_.find(key);
  if (it == authMap_.end()) return std::nullopt;
  return it->second;
}

void VMessAuthMap::DelExpiryAuth(uint32_t t) {
  std::unique_lock lock(authMapLock_);
  std::erase_if(authMap_, [t](const auto& kv) { return kv.second.time < t; });
}

void VMessAuthMap::Clear() {
  std::unordered_map<Bytes16, Entry, Hash> empty;
  std::unique_lock lock(authMapLock_);
  authMap_.swap(empty);
}

size_t VMessAuthMap::Size() const {
  std::shared_lock lock(authMapLock_);
  return authMap_.size();
}

}  // namespace tarv::server::vmess
