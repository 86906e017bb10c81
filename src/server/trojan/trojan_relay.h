// Internals shared by the Trojan request's TCP and UDP relays (not part of the protocol's interface).
#pragma once

#include <chrono>
#include <exception>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "server/serveruser/base_user.h"
#include "util/buffer.h"

namespace tarv::server::trojan::detail {

namespace net = boost::asio;

// The two directions' done signals: the first one wakes the waiting handler, a later one finds nobody waiting
// and never blocks. Lives on the connection's context.
class RelayJoin {
 public:
  explicit RelayJoin(const net::any_io_executor& ex);
  void Done();
  // Returns once at least one direction has ended.
  net::awaitable<void> WaitFirst();

 private:
  net::steady_timer wake_;
  int done_ = 0;
};

// Runs one relay direction beside the handler. Whatever way it ends, it signals `join`; an unexpected fault is
// logged first as "<faultLine> <fault>".
void SpawnRelay(const net::any_io_executor& ex, net::awaitable<void> direction, const char* faultLine,
                std::shared_ptr<RelayJoin> join);

// Counts bytes from the client into the user and holds the chunk back as long as the limiters say.
inline net::awaitable<void> CountUp(serveruser::BaseUser& user, int64_t n) {
  if (auto wait = user.AddUp(n); wait > std::chrono::nanoseconds::zero()) co_await util::network::HoldBack(wait);
}
inline net::awaitable<void> CountDown(serveruser::BaseUser& user, int64_t n) {
  if (auto wait = user.AddDown(n); wait > std::chrono::nanoseconds::zero()) {
    co_await util::network::HoldBack(wait);
  }
}

}  // namespace tarv::server::trojan::detail
