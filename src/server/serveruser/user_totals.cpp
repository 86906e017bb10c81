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
  // Usually one, held in place; more while a replaced server's connections still hold the old object.
  const BaseUser* first = nullptr;
  std::vector<const BaseUser*> more;

  bool Empty() const { return first == nullptr && more.empty(); }
  template <typename Fn>
  void ForEach(Fn&& fn) const {
    if (first) fn(first);
    for (const BaseUser* user : more) fn(user);
  }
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
  Entry& e = r.byId[user.Id()];
  if (e.first == nullptr) {
    e.first = &user;
  } else {
    e.more.push_back(&user);
  }
}

void DetachUser(const BaseUser& user) {
  auto& r = TheRegistry();
  std::lock_guard lock(r.mu);
  auto it = r.byId.find(user.Id());
  if (it == r.byId.end()) return;
  Entry& e = it->second;
  if (e.first == &user) {
    e.first = nullptr;
  } else {
    std::erase(e.more, &user);
  }
  e.retiredUp += user.TotalUp();
  e.retiredDown += user.TotalDown();
  if (e.Empty() && e.retiredUp == 0 && e.retiredDown == 0) r.byId.erase(it);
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
      e.ForEach([&t](const BaseUser* user) {
        t.up += user->TotalUp();
        t.down += user->TotalDown();
        t.aliveIps += user->AliveIpLength();
      });
      out.push_back(t);
    }
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  return out;
}

}  // namespace tarv::server::serveruser
