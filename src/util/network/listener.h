// Listeners shared by the servers: bind to the `listen` setting and a port, accept on every context of the
// IoPool (one listening socket each, the kernel spreading new connections over them), and there do the set-up
// the listener promises (PROXY header, TLS handshake) before the server's handler sees the connection.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/result.hpp>

#include "util/network/conn.h"
#include "util/network/io_pool.h"
#include "util/network/tls.h"

namespace tarv::util::network {

struct ListenConfig {
  // The `listen` setting: an IP address; empty, a wildcard (0.0.0.0, ::) or not an IP means all local
  // addresses, IPv6 and IPv4 on one socket.
  std::string listen;
  uint16_t port = 0;  // 0: any free port (tests)
  // Every connection must start with a PROXY protocol v1/v2 header; its source becomes the client address.
  // A connection with a missing or malformed header, or from a peer outside TrustedProxies(), is closed.
  bool proxyProtocol = false;
  // TLS over the (possibly PROXY-wrapped) socket; null for none.
  std::shared_ptr<const TlsContext> tls;
  // Bound the unauthenticated phase by Timeouts().auth from the accept on (Conn::StartAuthDeadline), the PROXY
  // header and TLS handshake included. The server's handler must call EndAuthDeadline on the connection (or
  // its Buffer) once the client has authenticated, or its relays are cut when the deadline passes.
  bool authDeadline = false;
};

// The address a listener of this configuration binds, as error messages name it: "127.0.0.1:443", "[::]:443".
std::string ListenAddrText(const ListenConfig& config);

// Thread safety: Open, Start and Stop may be called from any thread (the control plane's).
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  // Runs on the connection's own context once the set-up succeeded, with deadlines cleared. The handler
  // owns the connection from then on (it ends when the last reference goes) and catches its own faults;
  // one that escapes is logged as "handle connection panic:" and the connection dropped.
  using Handler = std::function<net::awaitable<void>(std::shared_ptr<Conn>)>;

  // Binds and listens now, so that a busy port is reported by the server's start. Logs "PROXY PROTOCOL: true"
  // when proxyProtocol is on. Each context of `pool` gets an accept loop of its own on its own listening
  // socket (SO_REUSEPORT), so a connection is served where it was accepted, with no hand-off between threads;
  // the port is first bound alone, so one that anything else holds is reported busy, never shared.
  static boost::system::result<std::shared_ptr<Listener>> Open(IoPool& pool, ListenConfig config);

  tcp::endpoint LocalAddr() const { return local_; }
  // The local address as the start messages print it: "[::]:443", "127.0.0.1:443".
  std::string LocalAddrText() const;

  // Starts the accept loops. An accept error is skipped (after a short pause that grows while errors repeat,
  // so that running out of descriptors does not spin a core) unless the listener was stopped.
  void Start(Handler handler);
  // Ends the accept loops and closes the listening sockets; returns the first close error. Connections already
  // accepted run on to their end. Idempotent. A listener that was neither started nor stopped must go before
  // its pool (it still holds the sockets); afterwards it may outlive the pool.
  boost::system::error_code Stop();

 private:
  // One listening socket and the accept loop on it, all on context `ctx`. Once started, the accept loop owns
  // it, so its socket and timer go with the loop's frame while their context still exists, even when the pool
  // is destroyed before the listener.
  struct Acceptor {
    explicit Acceptor(net::io_context& c) : ctx(c), socket(c), pause(c) {}
    net::io_context& ctx;
    tcp::acceptor socket;
    net::steady_timer pause;
    // Accepted sockets inherit these from the listening socket (Linux copies the options), which saves the
    // system calls of setting them on every connection.
    bool inheritsNoDelay = false;
    bool inheritsKeepAlive = false;
  };

  Listener(IoPool& pool, ListenConfig config);
  boost::system::error_code Bind(const tcp::endpoint& ep, bool any);
  // What the accept loops share with the listener; they do not keep the listener itself alive.
  struct LoopState {
    explicit LoopState(ListenConfig c) : config(std::move(c)) {}
    ListenConfig config;
    std::atomic<bool> stopped{false};
  };
  static net::awaitable<void> AcceptLoop(std::shared_ptr<Acceptor> acceptor, std::shared_ptr<const LoopState> state,
                                         std::shared_ptr<const Handler> handler);
  void SetInheritedOptions(Acceptor& acceptor);
  static net::awaitable<void> SetUp(std::shared_ptr<Conn> conn, std::shared_ptr<const Handler> handler,
                                    std::shared_ptr<const TlsContext> tls, bool proxyProtocol, bool authDeadline);

  IoPool& pool_;
  std::shared_ptr<LoopState> state_;
  const ListenConfig& config_;  // state_->config
  // One per context of pool_, in its order: owned here until Start hands each to its loop, watched after.
  std::vector<std::shared_ptr<Acceptor>> acceptors_;
  std::vector<std::weak_ptr<Acceptor>> running_;
  tcp::endpoint local_;
  std::mutex startMutex_;  // Start and Stop
  bool started_ = false;
};

}  // namespace tarv::util::network
