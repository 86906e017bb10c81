#include "util/network/listener.h"

#include <sys/socket.h>

#include <future>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/fault.h"
#include "util/helpers.h"
#include "util/logger/logger.h"
#include "util/network/drain.h"

namespace tarv::util::network {

using boost::system::error_code;

namespace {
constexpr auto kTuple = net::as_tuple(net::use_awaitable);

void LogEscapedFault(std::exception_ptr e) {
  if (e) log::Println("handle connection panic:", FaultText(e));
}
}  // namespace

Listener::Listener(IoPool& pool, ListenConfig config)
    : pool_(pool), state_(std::make_shared<LoopState>(std::move(config))), config_(state_->config) {
  for (size_t i = 0; i < pool_.Size(); ++i) acceptors_.push_back(std::make_shared<Acceptor>(pool_.At(i)));
}

std::string ListenAddrText(const ListenConfig& config) {
  error_code ec;
  auto addr = net::ip::make_address(config.listen, ec);
  if (ec || addr.is_unspecified() || config.listen.find('%') != std::string::npos) {
    return fmt::format("[::]:{}", config.port);
  }
  return JoinHostPort(addr.to_string(), config.port);
}

boost::system::result<std::shared_ptr<Listener>> Listener::Open(IoPool& pool, ListenConfig config) {
  std::shared_ptr<Listener> l(new Listener(pool, std::move(config)));
  error_code ec;
  auto addr = net::ip::make_address(l->config_.listen, ec);
  // A wildcard address (0.0.0.0 or ::) also means every address, IPv6 and IPv4 alike.
  bool any = ec || addr.is_unspecified() || l->config_.listen.find('%') != std::string::npos;
  if (any) {
    ec = l->Bind(tcp::endpoint(net::ip::address_v6::any(), l->config_.port), true);
    if (ec == net::error::address_family_not_supported)  // a host without IPv6
      ec = l->Bind(tcp::endpoint(net::ip::address_v4::any(), l->config_.port), true);
  } else {
    ec = l->Bind(tcp::endpoint(addr, l->config_.port), false);
  }
  if (ec) return ec;
  l->local_ = l->acceptors_.front()->socket.local_endpoint(ec);
  for (auto& a : l->acceptors_) l->SetInheritedOptions(*a);
  if (l->config_.proxyProtocol) log::Println("PROXY PROTOCOL: true");
  return l;
}

error_code Listener::Bind(const tcp::endpoint& ep, bool any) {
  const bool group = acceptors_.size() > 1;
  tcp::endpoint at = ep;
  auto bind = [&](tcp::acceptor& a, bool reusePort) -> error_code {
    error_code e;
    a.open(ep.protocol(), e);
    if (e) return e;
    a.set_option(net::socket_base::reuse_address(true), e);
    if (!e && ep.protocol() == tcp::v6() && any) a.set_option(net::ip::v6_only(false), e);
    const int on = 1;
    if (!e && reusePort && ::setsockopt(a.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0)
      e = error_code(errno, boost::system::system_category());
    if (!e) a.bind(at, e);
    return e;
  };
  error_code ec;
  if (group) {
    // The port is bound alone first: that fails while anything holds it, also another process's group of
    // SO_REUSEPORT sockets, which ours would otherwise join and share its connections with.
    tcp::acceptor probe(acceptors_.front()->ctx);
    ec = bind(probe, false);
    if (!ec) at.port(probe.local_endpoint(ec).port());
    error_code ignored;
    probe.close(ignored);
    if (ec) return ec;
  }
  for (auto& a : acceptors_) {
    ec = bind(a->socket, group);
    if (!ec) a->socket.listen(net::socket_base::max_listen_connections, ec);
    if (ec) break;
  }
  if (ec) {
    error_code ignored;
    for (auto& a : acceptors_) a->socket.close(ignored);
  }
  return ec;
}

void Listener::SetInheritedOptions(Acceptor& a) {
  error_code ec;
  a.socket.set_option(tcp::no_delay(true), ec);
  a.inheritsNoDelay = !ec;
  // Keep-alive is for bare TCP connections only; TLS and PROXY-protocol ones rely on deadlines.
  if (config_.tls || config_.proxyProtocol) return;
  a.inheritsKeepAlive = !SetKeepAlive(a.socket.native_handle()).ec;
}

std::string Listener::LocalAddrText() const { return JoinHostPort(local_.address().to_string(), local_.port()); }

void Listener::Start(Handler handler) {
  std::lock_guard lock(startMutex_);
  if (started_ || state_->stopped) return;
  started_ = true;
  auto h = std::make_shared<const Handler>(std::move(handler));
  for (auto& a : acceptors_) {
    running_.push_back(a);
    auto& ctx = a->ctx;
    net::co_spawn(ctx, AcceptLoop(std::move(a), state_, h), LogEscapedFault);
  }
  acceptors_.clear();
}

net::awaitable<void> Listener::AcceptLoop(std::shared_ptr<Acceptor> acceptor, std::shared_ptr<const LoopState> state,
                                          std::shared_ptr<const Handler> handler) {
  Acceptor& a = *acceptor;
  const ListenConfig& config = state->config;
  auto pause = std::chrono::milliseconds(0);
  while (!state->stopped) {
    tcp::endpoint peer;  // from accept itself, which saves asking the system for it
    auto [ec, socket] = co_await a.socket.async_accept(peer, kTuple);
    if (ec) {
      if (state->stopped || !a.socket.is_open()) break;
      pause = pause == std::chrono::milliseconds(0) ? std::chrono::milliseconds(5)
                                                    : std::min(pause * 2, std::chrono::milliseconds(1000));
      a.pause.expires_after(pause);
      co_await a.pause.async_wait(kTuple);
      continue;
    }
    pause = std::chrono::milliseconds(0);
    error_code ignored;
    // Relays write whole chunks; do not hold them back.
    if (!a.inheritsNoDelay) socket.set_option(tcp::no_delay(true), ignored);
    auto conn = Conn::Create(std::move(socket), peer);
    if (a.inheritsKeepAlive) conn->SetKeepAliveSet();
    conn->CountAsClient();
    net::co_spawn(a.ctx, SetUp(std::move(conn), handler, config.tls, config.proxyProtocol, config.authDeadline),
                  LogEscapedFault);
  }
}

net::awaitable<void> Listener::SetUp(std::shared_ptr<Conn> conn, std::shared_ptr<const Handler> handler,
                                     std::shared_ptr<const TlsContext> tls, bool proxyProtocol, bool authDeadline) {
  if (authDeadline) conn->StartAuthDeadline();
  error_code ec;
  if (proxyProtocol) ec = co_await conn->ReadProxyHeader();
  bool handshakeFailed = false;
  if (!ec && tls) {
    ec = co_await conn->TlsHandshake(tls->native());
    handshakeFailed = bool(ec);
  }
  tls.reset();
  if (handshakeFailed) {
    // Whatever it sent instead of a ClientHello, and however much: read to its end and closed with FIN after
    // the same idle time as every other refused client (OpenSSL's alert, if any, is all it gets).
    const bool outOfTime = ec == net::error::timed_out;
    Drain(std::move(conn), outOfTime ? DrainStart::kSinceAccept : DrainStart::kNow);
    co_return;
  }
  if (ec) {
    conn->Close();
    co_return;
  }
  conn->SetDeadline(Clock::time_point::max());
  co_await (*handler)(std::move(conn));
}

error_code Listener::Stop() {
  std::vector<std::shared_ptr<Acceptor>> open;
  {
    std::lock_guard lock(startMutex_);
    if (state_->stopped.exchange(true)) return {};
    open.swap(acceptors_);  // a listener never started has no loop to free them
    for (auto& w : running_)
      if (auto a = w.lock()) open.push_back(std::move(a));
  }
  error_code first;
  for (auto& a : open) {
    auto close = [&a] {
      error_code ec, ignored;
      a->pause.cancel();
      a->socket.cancel(ignored);
      a->socket.close(ec);
      return ec;
    };
    error_code ec;
    if (!pool_.Running() || a->ctx.get_executor().running_in_this_thread()) {
      ec = close();
    } else {
      std::promise<error_code> done;
      auto result = done.get_future();
      net::dispatch(a->ctx, [&] { done.set_value(close()); });
      ec = result.get();
    }
    if (ec && !first) first = ec;
  }
  return first;
}

}  // namespace tarv::util::network
