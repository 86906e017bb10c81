// The WebSocket side of the servers: an HTTP/1.1 server on a Listener with a path router, and the upgrade
// that turns a routed request into a WSBuffer for the server's handler.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "util/network/conn.h"
#include "util/network/listener.h"
#include "util/ws_buffer.h"

namespace tarv::util::network {

struct WsUpgradeOptions {
  // The upgrade (checking the request and answering it) must finish within this; zero: Timeouts().io.
  Clock::duration handshakeTimeout{};
  // Refuse with 403 a request whose Origin header names another host than its Host header (a request
  // without Origin passes). Off: every origin is accepted.
  bool checkSameOrigin = false;

  // The VMess server's settings: Timeouts().wsHandshake (4 s), no origin check.
  static WsUpgradeOptions VMess();
  // The VLESS server's settings: no handshake time-out of its own, same-origin check.
  static WsUpgradeOptions VLESS();
};

// Runs on the connection's context with the upgraded connection; the handler closes the buffer when done
// and catches its own faults.
using WsHandler = std::function<net::awaitable<void>(std::shared_ptr<WSBuffer>)>;

// Path router. A pattern ending in "/" covers every path below it, any other pattern only itself; the longest
// matching pattern wins. Requests to other paths get "404 page not found". Build it before serving starts;
// it is read-only (and shared by all connections) afterwards.
class HttpRouter {
 public:
  // Registers (or replaces) the handler for a pattern.
  void Handle(std::string pattern, WsUpgradeOptions options, WsHandler handler);

  struct Route {
    std::string pattern;
    WsUpgradeOptions options;
    WsHandler handler;
  };
  // The route for a request path (without query), or null.
  const Route* Match(std::string_view path) const;

 private:
  std::vector<Route> routes_;
};

// A Listener handler serving HTTP/1.1 (keep-alive) with `router` on each connection. A request to a routed
// path is upgraded; a failed upgrade is answered (400, 403 or 405) and serving goes on; a successful one
// hands the connection to the route's handler and ends HTTP serving on it. Each request must arrive within
// Timeouts().io.
Listener::Handler ServeHttp(std::shared_ptr<const HttpRouter> router);

}  // namespace tarv::util::network
