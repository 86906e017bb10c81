// The counting shared by the Trojan request's TCP and UDP relays (not part of the protocol's interface).
#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "server/serveruser/base_user.h"
#include "util/network/speed_limiter.h"

namespace tarv::server::trojan::detail {

namespace net = boost::asio;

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
