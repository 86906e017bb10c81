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
// Connects `socket` (closed) to `remote`. No-delay goes on before the connect, and a connect still in progress
// is checked at once with a zero-time poll (on loopback it is always made by then), so the common case costs no
// trip through the reactor and no SO_ERROR query.
net::awaitable<error_code> Connect(tcp::socket& socket, const tcp::endpoint& remote) {
  error_code ec;
  socket.open(remote.protocol(), ec);
  if (!ec) socket.native_non_blocking(true, ec);
  if (ec) co_return ec;
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  const int fd = socket.native_handle();
  auto systemError = [](int e) { return error_code(e, boost::system::system_category()); };
  if (::connect(fd, remote.data(), socklen_t(remote.size())) == 0) co_return error_code{};
  if (errno != EINPROGRESS && errno != EINTR) co_return systemError(errno);
  pollfd p{fd, POLLOUT, 0};
  const int ready = ::poll(&p, 1, 0);
  if (ready > 0 && !(p.revents & (POLLERR | POLLHUP))) co_return error_code{};
  if (ready <= 0) {  // not made yet (or the poll failed): wait for it
    auto [wec] = co_await socket.async_wait(tcp::socket::wait_write, kTuple);
    if (wec) co_return wec;
  }
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) co_return systemError(errno);
  co_return err ? systemError(err) : error_code{};
}
}  // namespace

net::awaitable<boost::system::result<std::shared_ptr<Conn>>> DialTCP(std::string host, uint16_t port) {
  auto ex = co_await net::this_coro::executor;
  tcp::socket socket(ex);
  error_code ec;
  auto addr = net::ip::make_address(host, ec);
  if (!ec) {
    const tcp::endpoint remote(addr, port);
    const error_code cec = co_await Connect(socket, remote);
    if (cec) co_return cec;
    co_return Conn::Create(std::move(socket), remote);
  }
  tcp::resolver resolver(ex);
  auto [rec, results] = co_await resolver.async_resolve(host, std::to_string(port), kTuple);
  if (rec) co_return rec;
  auto [cec, remote] = co_await net::async_connect(socket, results, kTuple);
  if (cec) co_return cec;
  socket.set_option(tcp::no_delay(true), ec);
  co_return Conn::Create(std::move(socket), remote);
}

}  // namespace tarv::util::network
