// IpUserCache: which users connected recently from which client IP, so that their keys are tried first on the
// next stream or datagram from that IP. An entry lives 300 seconds after its last match through the cache; a
// sweeper task drops expired entries every 30 seconds.
//
// Thread safety: the IP tables are guarded by the cache's reader/writer lock. Each IP's user map has its own small
// lock; connection tasks read it without the cache's lock and refresh an entry's expiry in place (an atomic).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "server/shadowsocks/shadowsocks_user.h"

namespace tarv::server::shadowsocks {

inline constexpr std::chrono::seconds kIpUserCacheTtl{300};
inline constexpr std::chrono::seconds kIpUserCacheSweep{30};

struct UserWrapper {
  ShadowsocksUserPtr SSUser;
  std::atomic<int64_t> ExpiryTime;  // steady-clock nanoseconds; the entry is dropped after it

  void Refresh(int64_t nowNanos) { ExpiryTime.store(nowNanos + ttlNanos(), std::memory_order_relaxed); }
  static int64_t ttlNanos() { return std::chrono::nanoseconds(kIpUserCacheTtl).count(); }
};
using UserWrapperPtr = std::shared_ptr<UserWrapper>;

// One IP's users: user id -> entry.
class IpUserMap {
 public:
  // The entries in a stable order (by insertion), for trying them in turn.
  std::vector<UserWrapperPtr> Snapshot() const;
  bool Contains(int64_t id) const;
  size_t Size() const;

 private:
  friend class IpUserCache;
  mutable std::mutex mu_;
  std::vector<UserWrapperPtr> entries_;
};
using IpUserMapPtr = std::shared_ptr<IpUserMap>;

// Steady-clock nanoseconds, the time base of the entries.
int64_t CacheNow();

class IpUserCache : public std::enable_shared_from_this<IpUserCache> {
 public:
  IpUserCache() = default;
  ~IpUserCache();

  // The IP's map, or null.
  IpUserMapPtr GetUserMap(std::string_view ip) const;
  // Enters the user for the IP, expiring 300 seconds from now (an entry of that id is refreshed instead).
  void AddUser(const std::string& ip, const ShadowsocksUserPtr& user, int64_t nowNanos = CacheNow());
  // Drops the given users' entries from every IP; an IP left without entries is dropped.
  void RemoveUsers(const std::vector<ShadowsocksUserPtr>& users);
  // Drops the entries that expired before `nowNanos`; an IP left without entries is dropped.
  void Sweep(int64_t nowNanos = CacheNow());
  // Number of IPs held.
  size_t IpCount() const;

  // Starts the sweeper on `ex` (every 30 seconds, or `every` in tests). It holds no strong reference, and ends at
  // Stop() or when the cache is gone.
  void startTask(const boost::asio::any_io_executor& ex, std::chrono::nanoseconds every = kIpUserCacheSweep);
  // Ends the sweeper (at once: its timer is cancelled on its own thread). Any thread; idempotent.
  void Stop();

 private:
  struct Task;
  // Drops the entries `gone` picks from every IP, and each IP left without any; counts are kept right.
  template <class Pred>
  void eraseEntries(Pred gone);

  mutable std::shared_mutex lock_;  // guards the two tables below
  std::unordered_map<std::string, IpUserMapPtr> cacheIpUsers_;
  std::unordered_map<std::string, int64_t> cacheIpCount_;  // entries in that IP's map
  std::mutex taskLock_;
  std::shared_ptr<Task> task_;
};

using IpUserCachePtr = std::shared_ptr<IpUserCache>;

}  // namespace tarv::server::shadowsocks
