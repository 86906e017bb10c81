// The accounting core of every protocol user: identity, the panel record's limits in force, traffic counters, the
// node's and the user's own speed limiter, and the table of client IPs with open connections (the per-user IP
// limit).
//
// A node may serve a hundred thousand users of whom a few hundred are online: what only a connected user needs
// (the own limiter, the alive-IP table and its lock) is made at its first connection, or when a limit must be
// enforced, and kept from then on. The record itself is not kept: each kind keeps its credential, the base the
// two limits.
//
// Protocol users derive from it publicly (`class TrojanUser : public BaseUser`), so every kind offers these
// operations unchanged and a server can treat any of its users as a BaseUser. Users live in std::shared_ptr: the
// server's table holds one reference, every open connection another.
//
// Thread safety: all operations may be called from any thread. Counters and limits are atomics, the connected
// state is made once (whoever comes first) and never replaced, the alive-IP table is guarded by its own mutex.
//
// Relay usage (count before passing the chunk on, so that the limiters' hold-back delays it):
//
//   if (auto wait = user.AddUp(n); wait > 0ns) co_await network::HoldBack(wait);
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>

#include "panel/paneldata/paneldata.h"
#include "util/network/speed_limiter.h"

namespace tarv::server::serveruser {

namespace paneldata = tarv::panel::paneldata;
namespace network = tarv::util::network;

class BaseUser {
 public:
  // `Id` from the record, the given node limiter (may be null), no own limiter yet, no alive IPs. The record's
  // limits are set by the kind's update that follows (until then there is no IP limit and no speed limit).
  BaseUser(const paneldata::User& record, network::SpeedLimiterPtr nodeSpeedLimiter);
  virtual ~BaseUser();
  BaseUser(const BaseUser&) = delete;
  BaseUser& operator=(const BaseUser&) = delete;

  int64_t Id() const noexcept { return id_; }

  // Takes the record's limits (ConnLimit, SpeedLimit); the speed limit is applied by updateSpeedLimiter. Nothing
  // is allocated: a sync of many unchanged users costs a few stores each.
  void SetPanelUser(const paneldata::User& record) noexcept {
    connLimit_.store(record.ConnLimit, std::memory_order_relaxed);
    speedLimit_.store(record.SpeedLimit, std::memory_order_relaxed);
  }
  // The limits of the most recent update (0: none).
  int64_t ConnLimit() const noexcept { return connLimit_.load(std::memory_order_relaxed); }
  double SpeedLimit() const noexcept { return speedLimit_.load(std::memory_order_relaxed); }

  // The node's limiter (shared by all users of a server; may be null) and the user's own limiter, made on this
  // first call if no connection made it before (never null). Connection handlers use Admit below.
  const network::SpeedLimiterPtr& GetNodeSpeedLimiter() const noexcept { return nodeSpeedLimiter_; }
  const network::SpeedLimiterPtr& GetSpeedLimiter() { return connected().limiter; }
  // Stops the own limiter's reset task, if the limiter was made (a removed user, a stopped server).
  void StopLimiterTask();

  int64_t GetUp() const noexcept { return up_.load(std::memory_order_relaxed); }
  int64_t GetDown() const noexcept { return down_.load(std::memory_order_relaxed); }

  // Counts n bytes received from (up) or sent to (down) the client, then passes them through the node's limiter and
  // the user's own. Returns how long the caller must hold the chunk back (zero while both are under their limits):
  // the longer of the two limiters' waits, which is what waiting for one and then the other amounts to, since the
  // second limiter's window moves on during the first wait. n < 0 counts as 0.
  [[nodiscard]] std::chrono::nanoseconds AddUp(int64_t n) noexcept { return countLimited(up_, totalUp_, n); }
  [[nodiscard]] std::chrono::nanoseconds AddDown(int64_t n) noexcept { return countLimited(down_, totalDown_, n); }
  // Counting only, no limiter involved (the Shadowsocks UDP path).
  void AddUpNoLimit(int64_t n) noexcept { count(up_, totalUp_, n); }
  void AddDownNoLimit(int64_t n) noexcept { count(down_, totalDown_, n); }

  // Everything counted since the user was created; never taken or reset (the metrics endpoint's counters).
  uint64_t TotalUp() const noexcept { return totalUp_.load(std::memory_order_relaxed); }
  uint64_t TotalDown() const noexcept { return totalDown_.load(std::memory_order_relaxed); }

  bool HasTraffic() const noexcept { return GetUp() >= 1 || GetDown() >= 1; }
  void ClearTraffic() noexcept;
  // Takes a counter and resets it in one atomic exchange, so no byte counted meanwhile is lost (traffic reports).
  int64_t TakeUp() noexcept { return up_.exchange(0, std::memory_order_relaxed); }
  int64_t TakeDown() noexcept { return down_.exchange(0, std::memory_order_relaxed); }

  // Admits one connection from `ip`. Refused (false, nothing changes) when the record's ConnLimit L >= 1, ip is not
  // alive yet and L distinct IPs are alive already; an IP that is alive may always open more connections.
  bool AddAliveIp(std::string_view ip);
  // Releases one connection from `ip`; an IP that is not alive changes nothing.
  void DelAliveIp(std::string_view ip);
  // The alive IPs for the report (no order), or nullopt when none is alive. The table is not changed.
  std::optional<paneldata::AliveIpData> GetAliveIpData() const;
  // Open connections from `ip`, 0 when it is not alive.
  int64_t GetCount(std::string_view ip) const;
  // Distinct alive IPs.
  int64_t AliveIpLength() const noexcept {
    const Connected* c = connected_.load(std::memory_order_acquire);
    return c ? c->aliveIpLength.load(std::memory_order_relaxed) : 0;
  }

  // Connections the user holds now: client connections and Mux sub-connections (ConnectionSlot).
  int64_t Connections() const noexcept { return connections_.load(std::memory_order_relaxed); }
  // Whether a refusal of this user's may be logged now: once a minute per user at most.
  bool RefusalLogDue() noexcept;

  // Sets the own limiter's rate from the record's SpeedLimit (Mbit/s; 0 or less, or no record: unlimited). Neither
  // starts nor stops its reset task; the connections do that. Without an own limiter yet, the rate waits for it.
  void updateSpeedLimiter();

 private:
  struct IpHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  // What a user needs once it connects.
  struct Connected {
    explicit Connected(int64_t limit);
    network::SpeedLimiterPtr limiter;
    std::mutex mapLock;  // guards aliveIpMap and writes of aliveIpLength
    std::unordered_map<std::string, int64_t, IpHash, std::equal_to<>> aliveIpMap;
    std::atomic<int64_t> aliveIpLength{0};  // read without the lock by GetAliveIpData's first test
  };
  // The connected state, made by the first caller.
  Connected& connected();

  static void count(std::atomic<int64_t>& counter, std::atomic<uint64_t>& total, int64_t n) noexcept {
    if (n < 0) n = 0;
    counter.fetch_add(n, std::memory_order_relaxed);
    total.fetch_add(uint64_t(n), std::memory_order_relaxed);
  }

  std::chrono::nanoseconds countLimited(std::atomic<int64_t>& counter, std::atomic<uint64_t>& total,
                                        int64_t n) noexcept {
    if (n < 0) n = 0;
    count(counter, total, n);
    const std::chrono::nanoseconds nodeWait =
        nodeSpeedLimiter_ ? nodeSpeedLimiter_->Add(n) : std::chrono::nanoseconds::zero();
    // An unlimited user's bytes need no window until it has a limit (a new limit starts a fresh one anyway).
    const Connected* c = connected_.load(std::memory_order_acquire);
    if (!c && limitBytes_.load(std::memory_order_relaxed) <= 0) return nodeWait;
    const std::chrono::nanoseconds ownWait = (c ? *c : connected()).limiter->Add(n);
    return nodeWait > ownWait ? nodeWait : ownWait;
  }

  const int64_t id_;
  const network::SpeedLimiterPtr nodeSpeedLimiter_;
  std::atomic<Connected*> connected_{nullptr};  // owned; made once, deleted with the user
  std::atomic<int64_t> connLimit_{0};
  std::atomic<double> speedLimit_{0};
  std::atomic<int64_t> limitBytes_{0};  // the own limiter's rate, bytes per second (0: unlimited)

  // The totals sit beside the counters they follow, so counting touches no further cache line.
  friend class ConnectionSlot;
  std::atomic<int64_t> connections_{0};
  std::atomic<int64_t> nextRefusalLog_{0};  // steady-clock ticks
  std::atomic<int64_t> up_{0};
  std::atomic<int64_t> down_{0};
  std::atomic<uint64_t> totalUp_{0};
  std::atomic<uint64_t> totalDown_{0};
};

using BaseUserPtr = std::shared_ptr<BaseUser>;

// One admitted connection of a user: its client IP in the alive table and its count on the user's own limiter.
// Destroying (or Release) gives both back, so every way out of a connection handler releases them exactly once.
// The node's caps on what one client can hold open: `user_max_connections` (0: none) and `mux_max_streams`.
struct ConnectionCaps {
  std::atomic<int64_t> perUser{0};
  std::atomic<int64_t> muxStreams{128};
};
ConnectionCaps& Caps();

// One of a user's connections counted against Caps().perUser until the slot goes; empty when the cap is full
// (then one line a minute per user says so).
class ConnectionSlot {
 public:
  ConnectionSlot() = default;
  static ConnectionSlot Take(const BaseUserPtr& user);
  ConnectionSlot(ConnectionSlot&& other) noexcept : user_(std::move(other.user_)) {}
  ConnectionSlot& operator=(ConnectionSlot&& other) noexcept {
    if (this != &other) {
      Release();
      user_ = std::move(other.user_);
    }
    return *this;
  }
  ~ConnectionSlot() { Release(); }
  explicit operator bool() const noexcept { return user_ != nullptr; }
  void Release() noexcept;

 private:
  BaseUserPtr user_;
};

class Admission {
 public:
  Admission() = default;
  Admission(Admission&& other) noexcept;
  Admission& operator=(Admission&& other) noexcept;
  ~Admission() { Release(); }

  explicit operator bool() const noexcept { return user_ != nullptr; }
  void Release() noexcept;

 private:
  friend Admission Admit(BaseUserPtr user, std::string ip, const network::net::any_io_executor& ex);
  BaseUserPtr user_;
  std::string ip_;
  ConnectionSlot slot_;
};

// A slot under Caps().perUser, then AddAliveIp(ip); when admitted, AddConn on the user's own limiter with the connection's executor (where the reset
// task runs). An empty Admission means refused by the IP limit: close the connection.
Admission Admit(BaseUserPtr user, std::string ip, const network::net::any_io_executor& ex);

}  // namespace tarv::server::serveruser
