/*
 * Adds up traffic per user id over live user objects and those already gone. AttachUser lists an
 * object under its id, DetachUser moves its final totals into the entry, and SnapshotUserTotals
 * sums both parts, all under one mutex.
 */
#include "server/serveruser/user_totals.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "server/serveruser/base_user.h"

namespace tarv::server::serveruser {

namespace {

struct Entry {
  uint64_t retiredUp = 0;
  uint64_t retiredDown = 0;
  // Usually one; two while a replaced server's connections still hold the old object.
  std::vector<const BaseUser*> live;
};

struct Registry {
  std::mutex mu;
  std::unordered_map<int64_t, Entry> byId;
};

Registry& TheRegistry() {
  static Registry* registry = new Registry();  // never destroyed: users may outlive static destruction
  return *registry;
}

}  // namespace

namespace detail {

void AttachUser(const BaseUser& user) {
  auto& r = TheRegistry();
  std::lock_guard lock(r.mu);
  r.byId[user.Id()].live.push_back(&user);
}

void DetachUser(const BaseUser& user) {
  auto& r = TheRegistry();
  std::lock_guard lock(r.mu);
  auto it = r.byId.find(user.Id());
  if (it == r.byId.end()) return;
  Entry& e = it->second;
  std::erase(e.live, &user);
  // Folding in happens under the same lock as the removal, so no snapshot misses or doubles the
  // bytes: with 200 retired and 500 on this object, the sum is 700 before and after.
  e.retiredUp += user.TotalUp();
  e.retiredDown += user.TotalDown();
  if (e.live.empty() && e.retiredUp == 0 && e.retiredDown == 0) r.byId.erase(it);
}

}  // namespace detail

std::vector<UserTotals> SnapshotUserTotals() {
  std::vector<UserTotals> out;
  {
    auto& r = TheRegistry();
    std::lock_guard lock(r.mu);
    out.reserve(r.byId.size());
    for (const auto& [id, e] : r.byId) {
      UserTotals t{.id = id, .up = e.retiredUp, .down = e.retiredDown};
      // Holding the lock keeps these pointers valid, since a user's destructor must pass through
      // DetachUser before its members go.
      for (const BaseUser* user : e.live) {
        t.up += user->TotalUp();
        t.down += user->TotalDown();
        t.aliveIps += user->AliveIpLength();
      }
      out.push_back(t);
    }
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  return out;
}

}  // namespace tarv::server::serveruser
