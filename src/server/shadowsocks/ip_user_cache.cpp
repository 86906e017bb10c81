#include "server/shadowsocks/ip_user_cache.h"

#include <algorithm>
#include <exception>
#include <unordered_set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarv::server::shadowsocks {

namespace net = boost::asio;

int64_t CacheNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::vector<UserWrapperPtr> IpUserMap::Snapshot() const {
  std::lock_guard guard(mu_);
  return entries_;
}

bool IpUserMap::Contains(int64_t id) const {
  std::lock_guard guard(mu_);
  return std::any_of(entries_.begin(), entries_.end(), [id](const auto& e) { return e->SSUser->Id() == id; });
}

size_t IpUserMap::Size() const {
  std::lock_guard guard(mu_);
  return entries_.size();
}

IpUserMapPtr IpUserCache::GetUserMap(std::string_view ip) const {
  std::shared_lock guard(lock_);
  auto it = cacheIpUsers_.find(std::string(ip));
  return it == cacheIpUsers_.end() ? nullptr : it->second;
}

void IpUserCache::AddUser(const std::string& ip, const ShadowsocksUserPtr& user, int64_t nowNanos) {
  std::unique_lock guard(lock_);
  IpUserMapPtr& map = cacheIpUsers_[ip];
  if (!map) map = std::make_shared<IpUserMap>();
  std::lock_guard mapGuard(map->mu_);
  for (auto& e : map->entries_) {
    // Two connections from the IP may both have found the user in the port's table: one entry is enough.
    if (e->SSUser->Id() == user->Id()) {
      e->SSUser = user;
      e->Refresh(nowNanos);
      return;
    }
  }
  auto wrapper = std::make_shared<UserWrapper>();
  wrapper->SSUser = user;
  wrapper->Refresh(nowNanos);
  map->entries_.push_back(std::move(wrapper));
  cacheIpCount_[ip] = int64_t(map->entries_.size());
}

template <class Pred>
void IpUserCache::eraseEntries(Pred gone) {
  std::unique_lock guard(lock_);
  for (auto it = cacheIpUsers_.begin(); it != cacheIpUsers_.end();) {
    size_t left;
    {
      std::lock_guard mapGuard(it->second->mu_);
      std::erase_if(it->second->entries_, gone);
      left = it->second->entries_.size();
    }
    if (left < 1) {
      cacheIpCount_.erase(it->first);
      it = cacheIpUsers_.erase(it);
    } else {
      cacheIpCount_[it->first] = int64_t(left);
      ++it;
    }
  }
}

void IpUserCache::RemoveUsers(const std::vector<ShadowsocksUserPtr>& users) {
  if (users.empty()) return;
  std::unordered_set<int64_t> ids;
  ids.reserve(users.size());
  for (const auto& u : users) ids.insert(u->Id());
  eraseEntries([&](const UserWrapperPtr& e) { return ids.contains(e->SSUser->Id()); });
}

void IpUserCache::Sweep(int64_t nowNanos) {
  eraseEntries(
      [nowNanos](const UserWrapperPtr& e) { return e->ExpiryTime.load(std::memory_order_relaxed) < nowNanos; });
}

size_t IpUserCache::IpCount() const {
  std::shared_lock guard(lock_);
  return cacheIpUsers_.size();
}

struct IpUserCache::Task {
  explicit Task(const net::any_io_executor& ex) : timer(ex) {}
  net::steady_timer timer;  // touched only on its executor's thread
  std::atomic<bool> stopped{false};
};

// Only flags the sweeper: its context may already be gone, and the loop ends by itself at its next wake-up.
IpUserCache::~IpUserCache() {
  if (task_) task_->stopped.store(true);
}

namespace {

net::awaitable<void> SweepLoop(std::weak_ptr<IpUserCache> weak, std::shared_ptr<net::steady_timer> timer,
                               std::shared_ptr<std::atomic<bool>> stopped, std::chrono::nanoseconds every) {
  for (;;) {
    timer->expires_after(every);
    co_await timer->async_wait(net::as_tuple(net::use_awaitable));
    if (stopped->load()) co_return;
    auto cache = weak.lock();
    if (!cache) co_return;
    cache->Sweep();
  }
}

}  // namespace

void IpUserCache::startTask(const net::any_io_executor& ex, std::chrono::nanoseconds every) {
  std::lock_guard guard(taskLock_);
  if (task_) return;
  task_ = std::make_shared<Task>(ex);
  // The loop shares the task's timer and flag through aliasing pointers, never the cache itself.
  std::shared_ptr<net::steady_timer> timer(task_, &task_->timer);
  std::shared_ptr<std::atomic<bool>> stopped(task_, &task_->stopped);
  net::co_spawn(ex, SweepLoop(weak_from_this(), timer, stopped, every), [](std::exception_ptr) {});
}

void IpUserCache::Stop() {
  std::lock_guard guard(taskLock_);
  if (!task_) return;
  task_->stopped.store(true);
  net::post(task_->timer.get_executor(), [task = task_] { task->timer.cancel(); });
  task_.reset();
}

}  // namespace tarv::server::shadowsocks
