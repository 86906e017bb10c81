// The WebSocket side over real loopback connections: routing, upgrade settings, WSBuffer semantics.
#include <thread>

#include <boost/asio/write.hpp>
#include <boost/beast/websocket/error.hpp>
#include <gtest/gtest.h>

#include "loopback_helpers.h"
#include "support/mailbox.h"
#include "support/net_clients.h"
#include "support/ss_client.h"
#include "support/temp_dir.h"
#include "support/tls_cert.h"
#include "util/network/conn.h"
#include "util/network/io_pool.h"
#include "util/network/listener.h"
#include "util/network/tls.h"
#include "util/network/ws_server.h"
#include "util/ws_buffer.h"

namespace tarv::util {
namespace {

using namespace std::chrono_literals;
using network::HttpRouter;
using network::WsUpgradeOptions;
using test::Headers;
using test::LoopbackServer;
using test::Mailbox;
using test::WsTestClient;

std::string Text(const tcp::endpoint& ep) { return ep.address().to_string() + ":" + std::to_string(ep.port()); }

TEST(HttpRouter, SubtreesAndExactPaths) {
  HttpRouter r;
  auto none = [](std::shared_ptr<WSBuffer>) -> net::awaitable<void> { co_return; };
  r.Handle("/ws", WsUpgradeOptions::VMess(), none);
  r.Handle("/a/", WsUpgradeOptions::VMess(), none);
  r.Handle("/a/b/", WsUpgradeOptions::VMess(), none);
  std::pair<std::string, std::string> cases[] = {
      {"/ws", "/ws"},    {"/ws/", ""}, {"/wsx", ""},        {"/a/", "/a/"},
      {"/a/x/y", "/a/"}, {"/a", ""},   {"/a/b/c", "/a/b/"}, {"/", ""},
  };
  for (auto& [path, want] : cases) {
    auto* route = r.Match(path);
    EXPECT_EQ(route ? route->pattern : "", want) << path;
  }
  r.Handle("/", WsUpgradeOptions::VMess(), none);
  EXPECT_EQ(r.Match("/anything")->pattern, "/");
}

struct WsServer {
  Mailbox<std::string> seen;
  std::shared_ptr<HttpRouter> router = std::make_shared<HttpRouter>();
  // Reports the address, the GetConn error and the target; echoes a 10-byte ReadFull as one message; then
  // reports whatever a plain Read gives and closes.
  WsServer() {
    auto handler = [this](std::shared_ptr<WSBuffer> ws) -> net::awaitable<void> {
      seen.Put(Text(ws->RemoteAddr()));
      seen.Put(ws->GetConn().error().message());
      seen.Put(ws->RequestTarget());
      uint8_t ten[10];
      auto r = co_await ws->ReadFull(ten);
      seen.Put(std::string(ten, ten + r.n));
      co_await ws->Write(std::span<const uint8_t>(ten, r.n));
      uint8_t b[64];
      r = co_await ws->Read(b);
      seen.Put(std::string(b, b + r.n));
      co_await ws->Close();
    };
    router->Handle("/ws", WsUpgradeOptions::VMess(), handler);
    router->Handle("/vless/", WsUpgradeOptions::VLESS(), handler);
  }
};

TEST(WSBuffer, StreamAcrossMessagesBinaryWritesAndCloseCode) {
  WsServer ws;
  LoopbackServer server(ws.router);
  WsTestClient client(server.port(), "/ws?ed=1");
  EXPECT_EQ(ws.seen.Take().value_or("").rfind("127.0.0.1:", 0), 0u);
  EXPECT_EQ(ws.seen.Take(), "websocket not support GetConn()");
  EXPECT_EQ(ws.seen.Take(), "/ws?ed=1");
  client.SendBinary("01234");  // a 10-byte header split over two messages
  client.Ping();               // answered underneath, invisible to the reader
  client.SendBinary("56789");
  EXPECT_EQ(ws.seen.Take(), "0123456789");
  EXPECT_EQ(client.ReadMessage(), "0123456789");  // one write, one message
  EXPECT_TRUE(client.LastWasBinary());
  client.SendText("text counts too");
  EXPECT_EQ(ws.seen.Take(), "text counts too");
  EXPECT_THROW(client.ReadMessage(), std::exception);  // the server closed
  EXPECT_EQ(client.CloseCode(), 1000);
}

TEST(WSBuffer, OverTlsAndProxyProtocol) {
  test::TempDir dir;
  auto cert = test::MakeSelfSignedCert(dir.path());
  std::shared_ptr<const network::TlsContext> tls = *network::TlsContext::Create(cert.certFile, cert.keyFile, {});
  WsServer ws;
  LoopbackServer server(ws.router, true, tls);
  test::WssTestClient client(server.port(), "/ws", {{"X-Real-Ip", "203.0.113.7"}},
                             "PROXY TCP4 192.0.2.44 10.0.0.1 5555 443\r\n");
  EXPECT_EQ(ws.seen.Take(), "192.0.2.44:5555");  // PROXY protocol on: forwarding headers are not trusted
  ws.seen.Take();
  ws.seen.Take();
  std::string big(3000, 'b');
  client.SendBinary("0123456789" + big);
  EXPECT_EQ(ws.seen.Take(), "0123456789");
  EXPECT_EQ(client.ReadMessage(), "0123456789");
  EXPECT_EQ(ws.seen.Take(), big.substr(0, 64));  // the rest of the message, as the stream goes on
  EXPECT_THROW(client.ReadMessage(), std::exception);
  EXPECT_EQ(client.CloseCode(), 1000);
}

TEST(WSBuffer, ManySmallFramesInOneReadAndTheClientClosingFirst) {
  Mailbox<std::string> seen;
  auto router = std::make_shared<HttpRouter>();
  router->Handle("/ws", WsUpgradeOptions::VMess(), [&seen](std::shared_ptr<WSBuffer> ws) -> net::awaitable<void> {
    std::string got;
    uint8_t b[8192];
    for (;;) {
      auto r = co_await ws->Read(b);
      got.append(b, b + r.n);
      if (r.ec) {
        seen.Put(got + "|" + r.ec.message());
        break;
      }
    }
    co_await ws->Close();
    seen.Put("closed");
  });
  LoopbackServer server(router);
  WsTestClient client(server.port(), "/ws");
  std::string want;
  for (int i = 0; i < 200; ++i) {
    const std::string piece = std::to_string(i) + ",";
    client.SendBinary(piece);
    want += piece;
  }
  client.Close();  // answered by the server's close frame, which the client waits for
  const auto closed = boost::beast::websocket::make_error_code(boost::beast::websocket::error::closed);
  EXPECT_EQ(seen.Take(), want + "|" + closed.message());
  EXPECT_EQ(seen.Take(), "closed");  // at once, not after the close time-out
}

TEST(WSBuffer, RemoteAddrFromForwardingHeadersOfTrustedPeersOnly) {
  struct Case {
    std::string name;
    const char* trusted;
    Headers headers;
    bool proxy;
    std::string want;  // "peer": the connection's own address
  } cases[] = {
      {"untrusted x-real-ip", "", {{"X-Real-Ip", "203.0.113.7"}}, false, "peer"},
      {"untrusted x-forwarded-for", "10.0.0.0/8", {{"X-Forwarded-For", "198.51.100.1"}}, false, "peer"},
      {"x-real-ip", "127.0.0.1", {{"X-Real-Ip", "203.0.113.7"}}, false, "203.0.113.7:0"},
      {"right-most untrusted",
       "127.0.0.1, 10.0.0.0/8",
       {{"X-Forwarded-For", " 6.6.6.6, 198.51.100.1 , 10.0.0.1"}},
       false,
       "198.51.100.1:0"},
      {"lines joined in order",
       "127.0.0.1, 10.0.0.0/8",
       {{"X-Forwarded-For", "198.51.100.1"}, {"X-Forwarded-For", "10.0.0.1"}},
       false,
       "198.51.100.1:0"},
      {"x-forwarded-for wins",
       "127.0.0.1",
       {{"X-Real-Ip", "2001:db8::5"}, {"X-Forwarded-For", "198.51.100.1"}},
       false,
       "198.51.100.1:0"},
      {"unparsable", "127.0.0.1", {{"X-Forwarded-For", "10.0.0.1, not-an-ip"}}, false, "peer"},
      {"none", "127.0.0.1", {}, false, "peer"},
      {"proxy protocol ignores headers", "127.0.0.1", {{"X-Real-Ip", "203.0.113.7"}}, true, "192.0.2.44:5555"},
  };
  for (auto& c : cases) {
    WsServer ws;
    LoopbackServer server(ws.router, c.proxy);
    test::ScopedTrustedProxies trusted(c.trusted);
    std::string preamble = c.proxy ? "PROXY TCP4 192.0.2.44 10.0.0.1 5555 80\r\n" : "";
    WsTestClient client(server.port(), "/ws", c.headers, preamble);
    auto got = ws.seen.Take();
    ASSERT_TRUE(got) << c.name;
    if (c.want == "peer")
      EXPECT_EQ(got->rfind("127.0.0.1:", 0), 0u) << c.name << ": " << *got;
    else
      EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(WsServer, RoutingAndUpgradeRefusals) {
  WsServer ws;
  LoopbackServer server(ws.router);
  uint16_t port = server.port();
  std::string self = "http://127.0.0.1:" + std::to_string(port);
  auto notFound = test::HttpGet(port, "/nothing");
  EXPECT_EQ(notFound.status, 404);
  EXPECT_EQ(notFound.body, "404 page not found\n");
  EXPECT_EQ(test::HttpGet(port, "/ws").status, 400);  // routed, but no upgrade asked for
  struct Case {
    std::string target;
    Headers headers;
    int status;
  } cases[] = {
      {"/ws", {}, 101},
      {"/ws/deeper", {}, 404},                                 // "/ws" covers only itself
      {"/ws", {{"Origin", "http://elsewhere.example"}}, 101},  // VMess kind: any origin
      {"/vless/a/b", {}, 101},                                 // subtree; no Origin passes
      {"/vless/", {{"Origin", self}}, 101},
      {"/vless/", {{"Origin", "http://elsewhere.example"}}, 403},
      {"/vless/", {{"Origin", "null"}}, 403},
  };
  for (auto& c : cases) EXPECT_EQ(WsTestClient::TryUpgrade(port, c.target, c.headers).status, c.status) << c.target;
}

TEST(WsServer, KeepAliveServesSeveralRequests) {
  WsServer ws;
  LoopbackServer server(ws.router);
  net::io_context ctx;
  auto s = test::ConnectLoopback(ctx, server.port(),
                                 "GET /a HTTP/1.1\r\nHost: x\r\n\r\n"
                                 "GET /b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string all = test::ReadToEnd(s);
  size_t first = all.find("404 page not found");
  ASSERT_NE(first, std::string::npos) << all;
  EXPECT_NE(all.find("404 page not found", first + 1), std::string::npos) << all;
}

// The shared set-up bounds the whole unauthenticated phase, the HTTP upgrade included, for a listener that asks
// for it; the handler ends the bound once its client authenticated.
TEST(WsServer, UpgradeFallsUnderTheAuthDeadlineUntilTheHandlerEndsIt) {
  network::Timeouts().auth = 400ms;
  struct Restore {
    ~Restore() { network::Timeouts().auth = std::chrono::seconds(30); }
  } restore;
  auto router = std::make_shared<HttpRouter>();
  router->Handle("/ws", WsUpgradeOptions::VLESS(), [](std::shared_ptr<WSBuffer> ws) -> net::awaitable<void> {
    uint8_t b[64];
    auto first = co_await ws->Read(b);  // "authentication"
    if (!first.ec) {
      ws->EndAuthDeadline();
      co_await ws->Write(std::span<const uint8_t>(b, first.n));
      auto later = co_await ws->Read(b);
      if (!later.ec) co_await ws->Write(std::span<const uint8_t>(b, later.n));
    }
    co_await ws->Close();
  });
  network::IoPool pool(1);
  auto listener = *network::Listener::Open(pool, network::ListenConfig{.listen = "127.0.0.1", .authDeadline = true});
  listener->Start(network::ServeHttp(router));
  pool.Start();
  const uint16_t port = listener->LocalAddr().port();

  {  // An upgrade request dripped a byte at a time is cut, though every byte renews the read deadline.
    net::io_context ctx;
    auto s = test::ConnectLoopback(ctx, port);
    const std::string request =
        "GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    boost::system::error_code ec;
    for (size_t i = 0; i < request.size() && !ec; ++i) {
      net::write(s, net::buffer(&request[i], 1), ec);
      std::this_thread::sleep_for(20ms);
    }
    std::array<uint8_t, 256> buf;
    size_t got = 0;
    ec = {};
    while (!ec) got += test::ReadSome(s, buf, ec, 5s);
    EXPECT_EQ(got, 0u);
    EXPECT_NE(ec, net::error::timed_out);
  }
  // Upgraded and authenticated: idle past the deadline, then still served.
  WsTestClient client(port, "/ws");
  client.SendBinary("auth");
  EXPECT_EQ(client.ReadMessage(), "auth");
  std::this_thread::sleep_for(1s);
  client.SendBinary("later");
  EXPECT_EQ(client.ReadMessage(), "later");
  client.Close();
  listener->Stop();
  pool.Stop();
}

}  // namespace
}  // namespace tarv::util
