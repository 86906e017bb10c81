// Bad clients of every kind are dropped after the deadlines with nothing left behind: no descriptor, no
// connection object (and with it no coroutine holding one).
#include <thread>

#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "loopback_helpers.h"
#include "support/loopback_targets.h"
#include "support/net_clients.h"
#include "support/temp_dir.h"
#include "support/tls_cert.h"
#include "util/network/addr.h"
#include "util/network/drain.h"
#include "util/network/tls.h"
#include "util/network/ws_server.h"

namespace tarv::util::network {
namespace {

using namespace std::chrono_literals;
using test::LoopbackServer;

TEST(Leaks, AbandonedBadConnectionsLeaveNothingBehind) {
  test::ScopedTimeouts t(400ms, 400ms, 400ms);
  // A stalled handshake is drained: its idle time as short as the deadlines.
  DrainSettings().idle = 400ms;
  struct RestoreIdle {
    ~RestoreIdle() { DrainSettings().idle = std::chrono::seconds(60); }
  } restoreIdle;
  test::TempDir dir;
  auto cert = test::MakeSelfSignedCert(dir.path());
  std::shared_ptr<const TlsContext> tls = *TlsContext::Create(cert.certFile, cert.keyFile, {"h2"});

  auto read56 = [](std::shared_ptr<TCPBuffer> b) -> net::awaitable<void> {
    uint8_t buf[56];
    co_await b->ReadFull(buf);
  };
  auto readAddr = [](std::shared_ptr<TCPBuffer> b) -> net::awaitable<void> {
    uint8_t block[7];  // an IPv4 address block
    co_await b->ReadFull(block);
  };
  LoopbackServer proxyTls(read56, true, tls);
  LoopbackServer tlsOnly(read56, false, tls);
  LoopbackServer plainProxy(readAddr, true);
  auto router = std::make_shared<HttpRouter>();
  router->Handle("/ws", WsUpgradeOptions::VMess(), [](std::shared_ptr<WSBuffer> ws) -> net::awaitable<void> {
    uint8_t buf[20];
    co_await ws->ReadFull(buf);
    co_await ws->Close();
  });
  LoopbackServer ws(router);

  net::io_context ctx;  // the raw clients'; its reactor's descriptors, made by the first socket, are no leak
  tcp::socket(ctx).open(tcp::v4());
  int fdsBefore = test::OpenDescriptorCount();
  ASSERT_EQ(Conn::LiveCount(), 0);

  std::vector<tcp::socket> raw;
  std::vector<std::unique_ptr<test::TlsTestClient>> tlsClients;
  std::vector<std::unique_ptr<test::WsTestClient>> wsClients;
  std::string lyingV2("\r\n\r\n\0\r\nQUIT\n\x21\x11\x03\xe8", 16);  // claims 1000 bytes
  lyingV2.append("only a bit");
  std::string partialHello("\x16\x03\x01\x00\xc8\x01\x00\x00\xc4\x03\x03", 11);
  for (int i = 0; i < 8; ++i) {
    raw.push_back(test::ConnectLoopback(ctx, proxyTls.port()));                            // says nothing
    raw.push_back(test::ConnectLoopback(ctx, proxyTls.port(), "PROXY TCP4 1.2.3.4"));      // header never ends
    raw.push_back(test::ConnectLoopback(ctx, proxyTls.port(), lyingV2));                   // length lies
    raw.push_back(test::ConnectLoopback(ctx, proxyTls.port(), "GET / HTTP/1.0\r\n\r\n"));  // no header
    raw.push_back(test::ConnectLoopback(ctx, tlsOnly.port(), partialHello));               // handshake stalls
    raw.push_back(test::ConnectLoopback(ctx, plainProxy.port(),
                                        std::string("PROXY UNKNOWN\r\n\x03\x0a"
                                                    "abc",
                                                    20)));                                    // cut block
    raw.push_back(test::ConnectLoopback(ctx, ws.port(), "GET /ws HTTP/1.1\r\nHost: x\r\n"));  // unfinished
    tlsClients.push_back(std::make_unique<test::TlsTestClient>(tlsOnly.port()));
    tlsClients.back()->Write("short of 56");  // then silence
    wsClients.push_back(std::make_unique<test::WsTestClient>(ws.port(), "/ws"));
    wsClients.back()->SendBinary("01234");
    wsClients.back()->SendText("56789");  // 10 of 20 bytes, then silence
  }

  // Every server-side connection ends by itself once the deadlines pass.
  for (int i = 0; i < 300 && Conn::LiveCount() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(Conn::LiveCount(), 0);

  raw.clear();
  tlsClients.clear();
  wsClients.clear();
  EXPECT_EQ(test::OpenDescriptorCount(), fdsBefore);
}

}  // namespace
}  // namespace tarv::util::network
