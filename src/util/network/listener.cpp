#include "util/network/listener.h"

#include <future>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/fault.h"
#include "util/helpers.h"
#include "util/logger/logger.h"

namespace tarv::util::network {

using boost::system::error_code;

namespace {
constexpr auto kTuple = net::as_tuple(net::use_awaitable);

void LogEscapedFault(std::exception_ptr e) {
  if (e) log::Println("handle connection panic:", FaultText(e));
}
}  // namespace

Listener::Listener(IoPool& pool, net::io_context& ctx, ListenConfig config)
    : pool_(pool), ctx_(ctx), config_(std::move(config)), acceptor_(ctx), pause_(ctx) {}

boost::system::result<std::shared_ptr<Listener>> Listener::Open(IoPool& pool, ListenConfig config) {
  std::shared_ptr<Listener> l(new Listener(pool, pool.Next(), std::move(config)));
  error_code ec;
  auto addr = net::ip::make_address(l->config_.listen, ec);
  // A wildcard address (0.0.0.0 or ::) also means every address, IPv6 and IPv4 alike.
  bool any = ec || addr.is_unspecified() || l->config_.listen.find('%') != std::string::npos;
  auto open = [&](const tcp::endpoint& ep) -> error_code {
    error_code e;
    l->acceptor_.open(ep.protocol(), e);
    if (e) return e;
    l->acceptor_.set_option(net::socket_base::reuse_address(true), e);
    if (!e && ep.protocol() == tcp::v6() && any) l->acceptor_.set_option(net::ip::v6_only(false), e);
    if (!e) l->acceptor_.bind(ep, e);
    if (!e) l->acceptor_.listen(net::socket_base::max_listen_connections, e);
    if (e) {
      error_code ignored;
      l->acceptor_.close(ignored);
    }
    return e;
  };
  if (any) {
    ec = open(tcp::endpoint(net::ip::address_v6::any(), l->config_.port));
    if (ec == net::error::address_family_not_supported)  // a host without IPv6
      ec = open(tcp::endpoint(net::ip::address_v4::any(), l->config_.port));
  } else {
    ec = open(tcp::endpoint(addr, l->config_.port));
  }
  if (ec) return ec;
  l->local_ = l->acceptor_.local_endpoint(ec);
  l->SetInheritedOptions();
  if (l->config_.proxyProtocol) log::Println("PROXY PROTOCOL: true");
  return l;
}

void Listener::SetInheritedOptions() {
  error_code ec;
  acceptor_.set_option(tcp::no_delay(true), ec);
  inheritsNoDelay_ = !ec;
  // Keep-alive is for bare TCP connections only; TLS and PROXY-protocol ones rely on deadlines.
  if (config_.tls || config_.proxyProtocol) return;
  inheritsKeepAlive_ = !SetKeepAlive(acceptor_.native_handle()).ec;
}

std::string Listener::LocalAddrText() const { return JoinHostPort(local_.address().to_string(), local_.port()); }

void Listener::Start(Handler handler) {
  if (started_.exchange(true)) return;
  auto h = std::make_shared<const Handler>(std::move(handler));
  net::co_spawn(ctx_, AcceptLoop(std::move(h)), LogEscapedFault);
}

net::awaitable<void> Listener::AcceptLoop(std::shared_ptr<const Handler> handler) {
  auto self = shared_from_this();
  auto pause = std::chrono::milliseconds(0);
  while (!stopped_) {
    net::io_context& target = pool_.Next();
    auto [ec, socket] = co_await acceptor_.async_accept(target, kTuple);
    if (ec) {
      if (stopped_ || !acceptor_.is_open()) break;
      pause = pause == std::chrono::milliseconds(0) ? std::chrono::milliseconds(5)
                                                      : std::min(pause * 2, std::chrono::milliseconds(1000));
      pause_.expires_after(pause);
      co_await pause_.async_wait(kTuple);
      continue;
    }
    pause = std::chrono::milliseconds(0);
    error_code ignored;
    // Relays write whole chunks; do not hold them back.
    if (!inheritsNoDelay_) socket.set_option(tcp::no_delay(true), ignored);
    auto conn = Conn::Create(std::move(socket));
    if (inheritsKeepAlive_) conn->SetKeepAliveSet();
    net::co_spawn(target, SetUp(std::move(conn), handler, config_.tls, config_.proxyProtocol), LogEscapedFault);
  }
}

net::awaitable<void> Listener::SetUp(std::shared_ptr<Conn> conn, std::shared_ptr<const Handler> handler,
                                     std::shared_ptr<const TlsContext> tls, bool proxyProtocol) {
  error_code ec;
  if (proxyProtocol) ec = co_await conn->ReadProxyHeader();
  if (!ec && tls) ec = co_await conn->TlsHandshake(tls->native());
  tls.reset();
  if (ec) {
    conn->Close();
    co_return;
  }
  conn->SetDeadline(Clock::time_point::max());
  co_await (*handler)(std::move(conn));
}

error_code Listener::Stop() {
  if (stopped_.exchange(true)) return {};
  auto close = [this] {
    error_code ec, ignored;
    pause_.cancel();
    acceptor_.cancel(ignored);
    acceptor_.close(ec);
    return ec;
  };
  if (!pool_.Running() || ctx_.get_executor().running_in_this_thread()) return close();
  std::promise<error_code> done;
  auto result = done.get_future();
  net::dispatch(ctx_, [&] { done.set_value(close()); });
  return result.get();
}

net::awaitable<boost::system::result<std::shared_ptr<Conn>>> DialTCP(std::string host, uint16_t port) {
  auto ex = co_await net::this_coro::executor;
  tcp::socket socket(ex);
  error_code ec;
  auto addr = net::ip::make_address(host, ec);
  tcp::endpoint remote;
  if (!ec) {
    remote = tcp::endpoint(addr, port);
    auto [cec] = co_await socket.async_connect(remote, kTuple);
    if (cec) co_return cec;
  } else {
    tcp::resolver resolver(ex);
    auto [rec, results] = co_await resolver.async_resolve(host, std::to_string(port), kTuple);
    if (rec) co_return rec;
    auto [cec, ep] = co_await net::async_connect(socket, results, kTuple);
    if (cec) co_return cec;
    remote = ep;
  }
  socket.set_option(tcp::no_delay(true), ec);
  co_return Conn::Create(std::move(socket), remote);
}

}  // namespace tarv::util::network
