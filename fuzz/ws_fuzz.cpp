// libFuzzer target for the WebSocket side of the servers: the HTTP request reader and router, the upgrade checks
// of both route kinds and the frame reader behind WSBuffer. The input is what a client sends, byte for byte; it
// arrives over one end of a socket pair (no network) and ends with the client's half-close.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "util/network/conn.h"
#include "util/network/ws_server.h"
#include "util/ws_buffer.h"

namespace net = boost::asio;
using namespace tarv::util;
using tcp = net::ip::tcp;

namespace {

// Reads every message byte the client sends, in the piece sizes the servers use, then closes.
net::awaitable<void> Drain(std::shared_ptr<WSBuffer> ws) {
  (void)ws->RemoteAddr();
  (void)ws->RequestHeader("Sec-WebSocket-Protocol");
  std::vector<uint8_t> block(1 + ws->RequestTarget().size() % 64);
  for (int i = 0; i < 10000; ++i) {
    auto r = co_await ws->Read(block);
    if (r.ec) break;
    if (r.n > block.size()) std::abort();
  }
  co_await ws->Close();
}

std::shared_ptr<const network::HttpRouter> Router() {
  static auto router = [] {
    auto r = std::make_shared<network::HttpRouter>();
    r->Handle("/ws", network::WsUpgradeOptions::VMess(), Drain);
    r->Handle("/vless/", network::WsUpgradeOptions::VLESS(), Drain);
    return std::shared_ptr<const network::HttpRouter>(r);
  }();
  return router;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;  // more would not fit in the socket buffer before the server reads
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  // The whole input fits in the socket buffer, so it is written before the server runs.
  size_t sent = 0;
  while (sent < size) {
    const ssize_t n = ::write(fds[1], data + sent, size - sent);
    if (n <= 0) break;
    sent += size_t(n);
  }
  ::shutdown(fds[1], SHUT_WR);

  net::io_context ctx(1);
  tcp::socket socket(ctx);
  socket.assign(tcp::v4(), fds[0]);
  auto conn = network::Conn::Create(std::move(socket), tcp::endpoint(net::ip::make_address("192.0.2.7"), 40000));
  auto serve = network::ServeHttp(Router());
  net::co_spawn(ctx, serve(std::move(conn)), net::detached);
  ctx.run();
  ::close(fds[1]);
  return 0;
}
