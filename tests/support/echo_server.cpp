#include "support/echo_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace tarv::testing {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {
constexpr auto kTuple = net::as_tuple(net::use_awaitable);

net::awaitable<void> Echo(tcp::socket s) {
  char buf[16384];
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(net::buffer(buf), kTuple);
    if (ec) co_return;
    auto [wec, wn] = co_await net::async_write(s, net::buffer(buf, n), kTuple);
    if (wec) co_return;
  }
}

net::awaitable<void> Accept(tcp::acceptor& acceptor, std::atomic<int>& accepted) {
  for (;;) {
    auto [ec, s] = co_await acceptor.async_accept(kTuple);
    if (ec) co_return;
    ++accepted;
    net::co_spawn(acceptor.get_executor(), Echo(std::move(s)), net::detached);  // Echo handles its errors
  }
}
}  // namespace

EchoServer::EchoServer() : acceptor_(ctx_, tcp::endpoint(net::ip::address_v4::loopback(), 0)) {
  port_ = acceptor_.local_endpoint().port();
  net::co_spawn(ctx_, Accept(acceptor_, accepted_), net::detached);
  thread_ = std::thread([this] { ctx_.run(); });
}

EchoServer::~EchoServer() {
  ctx_.stop();
  thread_.join();
}

tcp::endpoint EchoServer::endpoint() const { return {net::ip::address_v4::loopback(), port_}; }

}  // namespace tarv::testing
