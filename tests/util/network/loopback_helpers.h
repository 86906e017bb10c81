// Servers on 127.0.0.1 for the data-plane tests: a Listener on its own IoPool running a test body per
// connection, and a scoped override of the connection time-outs.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "util/buffer.h"
#include "util/network/io_pool.h"
#include "util/network/listener.h"
#include "util/network/ws_server.h"

namespace tarv::test {

namespace net = boost::asio;
using util::network::Clock;

// Shortens the connection time-outs for one test and restores them after.
class ScopedTimeouts {
 public:
  ScopedTimeouts(Clock::duration io, Clock::duration wsHandshake = std::chrono::seconds(4),
                 Clock::duration wsClose = std::chrono::seconds(10));
  ~ScopedTimeouts();

 private:
  Clock::duration io_, wsHandshake_, wsClose_;
};

// Trusts `blocks` as proxies (PROXY headers, forwarding headers) for one test and trusts none after.
class ScopedTrustedProxies {
 public:
  explicit ScopedTrustedProxies(std::string_view blocks);
  ~ScopedTrustedProxies();
};

class LoopbackServer {
 public:
  using Body = std::function<net::awaitable<void>(std::shared_ptr<util::TCPBuffer>)>;
  // Serves TCP (optionally PROXY protocol and TLS): each connection's TCPBuffer goes to body; the buffer is
  // closed after body returns. With PROXY protocol, loopback peers are trusted proxies while the server lives.
  LoopbackServer(Body body, bool proxyProtocol = false, std::shared_ptr<const util::network::TlsContext> tls = {},
                 size_t threads = 1);
  // Serves HTTP/WebSocket with `router`.
  LoopbackServer(std::shared_ptr<const util::network::HttpRouter> router, bool proxyProtocol = false,
                 std::shared_ptr<const util::network::TlsContext> tls = {});
  ~LoopbackServer();

  uint16_t port() const { return listener_->LocalAddr().port(); }
  util::network::IoPool& pool() { return pool_; }
  util::network::Listener& listener() { return *listener_; }

 private:
  std::unique_ptr<ScopedTrustedProxies> trusted_;
  util::network::IoPool pool_;
  std::shared_ptr<util::network::Listener> listener_;
};

}  // namespace tarv::test
