#include "util/network/dial.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarv::util::network {

using boost::system::error_code;
using tcp = net::ip::tcp;

namespace {
constexpr auto kTuple = net::as_tuple(net::use_awaitable);
}  // namespace

namespace {
error_code SocketError(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return {errno, boost::system::system_category()};
  return {err, boost::system::system_category()};
}

// Starts connecting `socket` (closed) to `remote`. No-delay goes on before the connect, and a connect still in
// progress is checked at once with a zero-time poll (on loopback it is always made by then), so the common case
// costs no trip through the reactor, no SO_ERROR query and no coroutine frame. `pending`: wait with
// FinishConnect.
error_code StartConnect(tcp::socket& socket, const tcp::endpoint& remote, bool& pending) {
  pending = false;
  error_code ec;
  socket.open(remote.protocol(), ec);
  if (!ec) socket.native_non_blocking(true, ec);
  if (ec) return ec;
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  const int fd = socket.native_handle();
  if (::connect(fd, remote.data(), socklen_t(remote.size())) == 0) return {};
  if (errno != EINPROGRESS && errno != EINTR) return {errno, boost::system::system_category()};
  pollfd p{fd, POLLOUT, 0};
  const int ready = ::poll(&p, 1, 0);
  if (ready > 0 && !(p.revents & (POLLERR | POLLHUP))) return {};
  pending = ready <= 0;  // not made yet (or the poll failed): wait for it
  return pending ? error_code{} : SocketError(fd);
}

net::awaitable<error_code> FinishConnect(tcp::socket& socket) {
  auto [wec] = co_await socket.async_wait(tcp::socket::wait_write, kTuple);
  if (wec) co_return wec;
  co_return SocketError(socket.native_handle());
}

net::awaitable<boost::system::result<std::shared_ptr<Conn>>> DialName(std::string host, uint16_t port) {
  auto ex = co_await net::this_coro::executor;
  tcp::socket socket(ex);
  tcp::resolver resolver(ex);
  auto [rec, results] = co_await resolver.async_resolve(host, std::to_string(port), kTuple);
  if (rec) co_return rec;
  auto [cec, remote] = co_await net::async_connect(socket, results, kTuple);
  if (cec) co_return cec;
  error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  co_return Conn::Create(std::move(socket), remote);
}
}  // namespace

net::awaitable<boost::system::result<std::shared_ptr<Conn>>> DialTCP(net::ip::address addr, uint16_t port) {
  tcp::socket socket(co_await net::this_coro::executor);
  const tcp::endpoint remote(addr, port);
  bool pending = false;
  error_code ec = StartConnect(socket, remote, pending);
  if (pending) ec = co_await FinishConnect(socket);
  if (ec) co_return ec;
  co_return Conn::Create(std::move(socket), remote);
}

// Not a coroutine: a literal costs DialTCP's frame alone.
net::awaitable<boost::system::result<std::shared_ptr<Conn>>> DialTCP(std::string host, uint16_t port) {
  error_code ec;
  auto addr = net::ip::make_address(host, ec);
  if (!ec) return DialTCP(addr, port);
  return DialName(std::move(host), port);
}

}  // namespace tarv::util::network
