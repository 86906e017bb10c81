#include "server/shadowsocks/ss_user_table.h"

namespace tarv::server::shadowsocks {

bool SSUserTable::Store(const ShadowsocksUserPtr& user) {
  std::lock_guard guard(writeLock_);
  auto next = std::make_shared<Snapshot>(*Load());
  bool isNew = false;
  if (auto it = next->indexById.find(user->Id()); it != next->indexById.end()) {
    next->users[it->second] = user;
  } else {
    next->indexById.emplace(user->Id(), next->users.size());
    next->users.push_back(user);
    isNew = true;
  }
  snapshot_.store(std::move(next), std::memory_order_release);
  return isNew;
}

bool SSUserTable::Delete(int64_t id) {
  std::lock_guard guard(writeLock_);
  const SnapshotPtr current = Load();
  if (!current->indexById.contains(id)) return false;
  auto next = std::make_shared<Snapshot>();
  next->users.reserve(current->users.size() - 1);
  for (const auto& u : current->users) {
    if (u->Id() == id) continue;
    next->indexById.emplace(u->Id(), next->users.size());
    next->users.push_back(u);
  }
  snapshot_.store(std::move(next), std::memory_order_release);
  return true;
}

}  // namespace tarv::server::shadowsocks
