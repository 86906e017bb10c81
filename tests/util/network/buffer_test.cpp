// TCPBuffer over real loopback connections: plain TCP, TLS with ALPN, PROXY protocol v1/v2, and both.
#include "util/buffer.h"

#include <netinet/tcp.h>

#include <thread>

#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "loopback_helpers.h"
#include "support/mailbox.h"
#include "support/net_clients.h"
#include "support/temp_dir.h"
#include "support/tls_cert.h"
#include "util/config/config.h"
#include "util/network/block_pool.h"
#include "util/network/tls.h"

namespace tarv::util {
namespace {

using namespace std::chrono_literals;
using network::TlsContext;
using test::LoopbackServer;
using test::Mailbox;

// Throws when the context can't be made, which fails the calling test with the loader's own
// message.
std::shared_ptr<const TlsContext> MakeTls(const test::TempDir& dir, std::vector<std::string> alpn) {
  auto cert = test::MakeSelfSignedCert(dir.path());
  auto ctx = TlsContext::Create(cert.certFile, cert.keyFile, std::move(alpn));
  if (!ctx) throw std::runtime_error(ctx.error());
  return *ctx;
}

// What a server handler saw of its connection, passed through a mailbox so that the test body does
// the checking. Values that a test doesn't look at are left empty or false.
struct Seen {
  bool keepalive = false;
  std::string remote;
  std::string alpn;
  std::string data;
  boost::system::error_code ec;
};

// An IPv6 address gets no brackets: 2001:db8::9 with port 40000 becomes "2001:db8::9:40000".
std::string Text(const tcp::endpoint& ep) { return ep.address().to_string() + ":" + std::to_string(ep.port()); }

// The handler puts its findings into one mailbox in the order it makes them, and the client takes
// them in that same order. A read added on one side needs its counterpart on the other, or every
// later comparison shifts.
TEST(TCPBuffer, PlainTcpReadsExactlyAndKeepsAlive) {
  Mailbox<std::string> got;
  Mailbox<int> keepIdle;
  LoopbackServer server([&](std::shared_ptr<TCPBuffer> buf) -> net::awaitable<void> {
    // Stays 0 if getsockopt fails, which can't pass for the expected 60, so the call's result
    // needs no check of its own.
    int idle = 0;
    socklen_t len = sizeof idle;
    getsockopt(buf->Conn()->Socket().native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len);
    int noDelay = 0;
    // getsockopt writes the size it used back into len, so it is set again before the next call.
    len = sizeof noDelay;
    getsockopt(buf->Conn()->Socket().native_handle(), IPPROTO_TCP, TCP_NODELAY, &noDelay, &len);
    // Both come from the listening socket (the accepted socket inherits them).
    keepIdle.Put(buf->KeepAlive() && noDelay ? idle : -1);
    got.Put(Text(buf->RemoteAddr()));
    uint8_t ten[10];
    auto r = co_await buf->ReadFull(ten);  // arrives in two pieces
    got.Put(std::string(ten, ten + r.n));
    // Echoes what was read, which lets the client check the write path before it sends the
    // fixed-width fields.
    co_await buf->Write(std::span<const uint8_t>(ten, r.n));
    got.Put(std::to_string(*co_await buf->ReadUInt8()));
    got.Put(std::to_string(*co_await buf->ReadUInt16()));
    got.Put(std::to_string(*co_await buf->ReadUInt32()));
    got.Put(*co_await buf->ReadIPv4());
    got.Put(*co_await buf->ReadIPv6());
    got.Put(*co_await buf->ReadString(3));
    uint8_t eight[8];
    r = co_await buf->ReadFull(eight);  // the client stops after 3
    got.Put(std::to_string(r.n) + " " + (r.ec == net::error::eof ? "eof" : r.ec.message()));
    // The short read above hands over the 3 bytes it got together with the end of stream; a
    // further read finds 0 bytes and the same end.
    r = co_await buf->ReadFull(eight);
    got.Put(std::to_string(r.n) + " " + (r.ec == net::error::eof ? "eof" : r.ec.message()));
  });

  net::io_context ctx;
  auto s = test::ConnectLoopback(ctx, server.port());
  EXPECT_EQ(keepIdle.Take(), 60);
  EXPECT_EQ(got.Take(), Text(s.local_endpoint()));
  net::write(s, net::buffer("01234", 5));
  // The pause makes it likely that the first half is delivered alone, so ReadFull has to go on
  // after a short read.
  std::this_thread::sleep_for(50ms);
  net::write(s, net::buffer("56789", 5));
  EXPECT_EQ(got.Take(), "0123456789");
  EXPECT_EQ(test::ReadN(s, 10), "0123456789");
  // Input for the typed reads, in network byte order: one byte 7, then 0x1234 = 4660, then
  // 0x01020304 = 16909060, then the four bytes of 10.0.0.1.
  std::string fixed = {7, 0x12, 0x34, 0x01, 0x02, 0x03, 0x04, 10, 0, 0, 1};
  // The length 16 is given because the address holds zero bytes, at which a plain literal would
  // end. "abc" feeds ReadString(3), and "xyz" is the 3-byte rest that the 8-byte read runs short
  // on.
  fixed += std::string("\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\x01", 16) + "abc" + "xyz";
  net::write(s, net::buffer(fixed));
  s.shutdown(tcp::socket::shutdown_send);
  for (std::string want : {"7", "4660", "16909060", "10.0.0.1", "2001:db8::1", "abc", "3 eof", "0 eof"})
    EXPECT_EQ(got.Take(), want);
}

// A plain connection has to outlast a silence longer than the deadline. Had one been set, the read
// would have failed at about 200 ms, well before "late" goes out at about 600 ms.
TEST(TCPBuffer, PlainTcpSetsNoDeadline) {
  test::ScopedTimeouts t(200ms);
  Mailbox<Seen> seen;
  LoopbackServer server([&](std::shared_ptr<TCPBuffer> buf) -> net::awaitable<void> {
    uint8_t b[4];
    auto r = co_await buf->Read(b);
    seen.Put({buf->KeepAlive(), "", "", std::string(b, b + r.n), r.ec});
  });
  net::io_context ctx;
  auto s = test::ConnectLoopback(ctx, server.port());
  std::this_thread::sleep_for(600ms);  // three times the connection deadline
  net::write(s, net::buffer("late", 4));
  auto r = seen.Take();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->keepalive);
  EXPECT_FALSE(r->ec) << r->ec.message();
  EXPECT_EQ(r->data, "late");
}

// The server's list decides: with {h2, http/1.1} against a client that prefers http/1.1, the
// result is still h2. Both ends are asked for the outcome, and data then goes each way to show
// that the handshake led to a working connection.
TEST(TCPBuffer, TlsOffersAlpnInServerOrder) {
  test::TempDir dir;
  struct Case {
    std::vector<std::string> server, client;
    std::string want;
  } cases[] = {
      {{"h2", "http/1.1"}, {"http/1.1", "h2"}, "h2"},
      {{"h2", "http/1.1"}, {"http/1.1"}, "http/1.1"},
      {{"h2", "http/1.1"}, {"spdy/1"}, ""},  // no overlap: no ALPN, the handshake goes on
      {{}, {"h2"}, ""},
  };
  // The protocol list belongs to the TLS context, so each case gets a server of its own.
  for (auto& c : cases) {
    Mailbox<Seen> seen;
    LoopbackServer server(
        [&](std::shared_ptr<TCPBuffer> buf) -> net::awaitable<void> {
          uint8_t b[5];
          auto r = co_await buf->ReadFull(b);
          seen.Put({buf->KeepAlive(), Text(buf->RemoteAddr()), buf->Conn()->Alpn(), std::string(b, b + r.n), r.ec});
          co_await buf->Write(std::span<const uint8_t>(b, r.n));
        },
        false, MakeTls(dir, c.server));
    test::TlsTestClient client(server.port(), c.client);
    EXPECT_EQ(client.Alpn(), c.want);
    client.Write("hello");
    auto r = seen.Take();
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->keepalive);
    EXPECT_EQ(r->alpn, c.want);
    EXPECT_EQ(r->data, "hello");
    EXPECT_EQ(client.ReadN(5), "hello");
  }
}

TEST(TCPBuffer, TlsReadFailsAfterTheDeadline) {
  test::ScopedTimeouts t(300ms);
  test::TempDir dir;
  Mailbox<std::pair<boost::system::error_code, Clock::duration>> seen;
  LoopbackServer server(
      [&](std::shared_ptr<TCPBuffer> buf) -> net::awaitable<void> {
        // The clock starts when the handler runs, which is after the handshake. Deadline time used
        // up before that is not measured, so the check below asks for 250 ms and not the full 300.
        auto start = Clock::now();
        uint8_t b[1];
        auto r = co_await buf->Read(b);
        seen.Put({r.ec, Clock::now() - start});
      },
      false, MakeTls(dir, {}));
  test::TlsTestClient client(server.port());  // handshakes, then stays silent
  auto r = seen.Take();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, net::error::timed_out) << r->first.message();
  EXPECT_GE(r->second, 250ms);
  EXPECT_EQ(client.ReadToEnd(), "");  // and the server closed it
}

// Records of every size, piled up on the socket before the server reads, so that receives end inside headers
// and bodies: the stream comes out whole and in order, no block stays held once it is drained, and a client
// that goes away without close_notify reads as the end of the stream.
TEST(TCPBuffer, TlsRecordsOfAnySizeAcrossReceives) {
  test::TempDir dir;
  std::string sent;
  uint32_t lcg = 7;
  const size_t sizes[] = {1, 4, 5, 6, 100, 2048, 16384, 3000, 16383, 700};
  for (int i = 0; sent.size() < 600 * 1024; ++i) {
    lcg = lcg * 1103515245 + 12345;
    sent += std::string(sizes[i % std::size(sizes)], char('a' + lcg % 26));
  }
  struct Got {
    std::string data;
    bool readAhead = false;
    int64_t blocksHeld = -1;
    boost::system::error_code end;
  };
  Mailbox<Got> got;
  Mailbox<bool> written;
  LoopbackServer server(
      [&](std::shared_ptr<TCPBuffer> buf) -> net::awaitable<void> {
        written.Take();  // everything is on the socket, or as much as it holds
        Got g;
        while (g.data.size() < sent.size()) {
          network::Block block;
          auto r = co_await buf->ReadBlock(block, 32768);
          g.data.append(reinterpret_cast<const char*>(block.data()), r.n);
          if (r.ec) break;
        }
        g.readAhead = buf->Conn()->ReadsTlsAhead();
        g.blocksHeld = network::BlocksInUse();
        co_await buf->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("k"), 1));
        uint8_t b[1];
        g.end = (co_await buf->Read(b)).ec;
        got.Put(std::move(g));
      },
      false, MakeTls(dir, {}));
  {
    test::TlsTestClient client(server.port());
    std::thread release([&] {
      std::this_thread::sleep_for(200ms);  // the socket's buffers fill first
      written.Put(true);
    });
    for (size_t at = 0, i = 0; at < sent.size(); ++i) {
      const size_t n = std::min(sizes[i % std::size(sizes)], sent.size() - at);
      client.Write(std::string_view(sent).substr(at, n));  // one record each
      at += n;
    }
    release.join();
    // With it the session ticket: nothing left unread, so the close is a FIN, not a reset.
    EXPECT_EQ(client.ReadN(1), "k");
  }  // closed without close_notify
  auto g = got.Take();
  ASSERT_TRUE(g);
  EXPECT_TRUE(g->data == sent) << g->data.size() << " of " << sent.size() << " bytes";
  EXPECT_TRUE(g->readAhead);
  EXPECT_EQ(g->blocksHeld, 0);
  EXPECT_EQ(g->end, net::error::eof) << g->end.message();
}

// A client that streams puts the reader into the bulk mode (it waits for Conn::kBulkLowat bytes); what it sends
// after the stream, a few bytes while the reader waits, still comes (the wait is bounded), and a small read ends
// the mode. With a stalled wait the read would fail at the io deadline instead.
TEST(TCPBuffer, TlsSmallWriteAfterAStreamStillArrives) {
  test::ScopedTimeouts t(3s);
  test::TempDir dir;
  const std::string stream(256 * 1024, 's');
  struct Got {
    size_t streamed = 0;
    int lowatInStream = 0;
    std::string tail;
    int lowatAfter = 0;
    boost::system::error_code ec;
  };
  auto lowat = [](TCPBuffer& buf) {
    int v = 0;
    socklen_t len = sizeof v;
    getsockopt(buf.Conn()->Socket().native_handle(), SOL_SOCKET, SO_RCVLOWAT, &v, &len);
    return v;
  };
  Mailbox<Got> got;
  Mailbox<bool> written;
  LoopbackServer server(
      [&](std::shared_ptr<TCPBuffer> buf) -> net::awaitable<void> {
        written.Take();  // the stream is on the socket: receives bring a read-ahead block each
        Got g;
        std::vector<uint8_t> b(65536);
        while (g.streamed < stream.size() && !g.ec) {
          auto r = co_await buf->Read(std::span(b).first(std::min(b.size(), stream.size() - g.streamed)));
          g.streamed += r.n;
          g.ec = r.ec;
          g.lowatInStream = std::max(g.lowatInStream, lowat(*buf));
        }
        while (g.tail.size() < 4 && !g.ec) {
          auto r = co_await buf->Read(b);
          g.tail.append(reinterpret_cast<const char*>(b.data()), r.n);
          g.ec = r.ec;
        }
        g.lowatAfter = lowat(*buf);
        co_await buf->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("k"), 1));
        got.Put(std::move(g));
      },
      false, MakeTls(dir, {}));
  test::TlsTestClient client(server.port());
  std::thread release([&] {
    std::this_thread::sleep_for(200ms);  // the socket's buffers fill first
    written.Put(true);
  });
  for (size_t at = 0; at < stream.size(); at += 2048) client.Write(std::string_view(stream).substr(at, 2048));
  release.join();
  std::this_thread::sleep_for(100ms);  // the reader has taken the stream and waits
  client.Write("ping");
  EXPECT_EQ(client.ReadN(1), "k");
  auto g = got.Take();
  ASSERT_TRUE(g);
  EXPECT_FALSE(g->ec) << g->ec.message();
  EXPECT_EQ(g->streamed, stream.size());
  EXPECT_EQ(g->lowatInStream, network::Conn::kBulkLowat);
  EXPECT_EQ(g->tail, "ping");
  EXPECT_EQ(g->lowatAfter, 1);
}

TEST(TCPBuffer, ProxyProtocolGivesTheClientAddress) {
  std::string v2(12, '\0');
  // The 12-byte signature holds a zero byte, hence the explicit lengths. Then come 0x21 for
  // version 2 with the PROXY command, 0x21 for TCP over IPv6, and 0x0024 = 36 as the length of the
  // address block.
  v2 = std::string("\r\n\r\n\0\r\nQUIT\n", 12) + std::string("\x21\x21\x00\x24", 4);
  // 16 bytes of source address, 16 of destination, then 2 for each port, so the source port sits
  // at offset 32. The destination stays zero, as the test looks at the source.
  std::string addrs(36, '\0');
  // Gives 2001:db8::9; the bytes between index 3 and index 15 remain zero.
  addrs[0] = 0x20, addrs[1] = 0x01, addrs[2] = 0x0d, addrs[3] = char(0xb8), addrs[15] = 9;
  addrs[32] = char(0x9c), addrs[33] = 0x40;  // 40000
  v2 += addrs;
  struct Case {
    std::string name, header, remote;
  } cases[] = {
      {"v1", "PROXY TCP4 203.0.113.7 10.0.0.1 40000 443\r\n", "203.0.113.7:40000"},
      {"v2", v2, "2001:db8::9:40000"},
  };
  for (auto& c : cases) {
    Mailbox<Seen> seen;
    LoopbackServer server(
        [&](std::shared_ptr<TCPBuffer> buf) -> net::awaitable<void> {
          uint8_t b[5];
          auto r = co_await buf->ReadFull(b);
          seen.Put({buf->KeepAlive(), Text(buf->RemoteAddr()), "", std::string(b, b + r.n), r.ec});
        },
        true);
    net::io_context ctx;
    // Header and payload go out in one write, so the server can receive both at once and has to
    // keep what it read past the header for the handler.
    auto s = test::ConnectLoopback(ctx, server.port(), c.header + "hello");
    auto r = seen.Take();
    ASSERT_TRUE(r) << c.name;
    EXPECT_FALSE(r->keepalive) << c.name;
    EXPECT_EQ(r->remote, c.remote) << c.name;
    EXPECT_EQ(r->data, "hello") << c.name;  // nothing after the header was lost
  }
}

// Splits each header after 10 bytes, so that parsing has to wait for the rest, and gives the v2
// header more data than its addresses need.
TEST(TCPBuffer, ProxyHeaderInPiecesAndWithLongTlvs) {
  std::string body = {char(192), 0, 2, 1, char(198), 51, 100, 2, 0x10, 0x00, 0x01, char(0xBB)};
  // Type 0x04, then the length 0x012c = 300, then that many bytes. All of it has to be skipped, or
  // its rest would turn up in front of "hello".
  body += std::string("\x04\x01\x2c", 3) + std::string(300, 't');  // a 300-byte TLV: longer than a first look
  std::string v2 = std::string("\r\n\r\n\0\r\nQUIT\n\x21\x11", 14);
  // The length is big-endian and covers addresses and TLV: 12 + 3 + 300 = 315 = 0x013B, so the
  // bytes are 0x01 and 0x3B.
  v2.push_back(char(body.size() >> 8));
  v2.push_back(char(body.size() & 0xff));
  v2 += body;
  std::string v1 = "PROXY TCP4 203.0.113.7 10.0.0.1 40000 443\r\n";
  for (auto& header : {v1, v2}) {
    Mailbox<Seen> seen;
    LoopbackServer server(
        [&](std::shared_ptr<TCPBuffer> buf) -> net::awaitable<void> {
          uint8_t b[5];
          auto r = co_await buf->ReadFull(b);
          seen.Put({false, Text(buf->RemoteAddr()), "", std::string(b, b + r.n), r.ec});
        },
        true);
    net::io_context ctx;
    // For v1 the first piece is "PROXY TCP4"; for v2 it ends inside the 12-byte signature.
    auto s = test::ConnectLoopback(ctx, server.port(), header.substr(0, 10));
    std::this_thread::sleep_for(50ms);
    net::write(s, net::buffer(header.substr(10) + "hello"));
    auto r = seen.Take();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->remote, header == v1 ? "203.0.113.7:40000" : "192.0.2.1:4096");
    EXPECT_EQ(r->data, "hello");
  }
}

TEST(TCPBuffer, ProxyProtocolClosesConnectionsWithoutAValidHeader) {
  std::atomic<int> handled{0};
  // One server takes all the bad connections in turn, so turning one away must leave it accepting
  // the next.
  LoopbackServer server(
      [&](std::shared_ptr<TCPBuffer>) -> net::awaitable<void> {
        ++handled;
        co_return;
      },
      true);
  // No header at all, a v1 line with one port instead of two, and a v2 header that announces 4
  // bytes where TCP over IPv4 needs 12. The last literal is split before "abcd" because those
  // letters are hex digits and would be read as part of the \x04 escape.
  std::vector<std::string> bads = {"GET / HTTP/1.1\r\n\r\n", "PROXY TCP4 1.2.3.4 5.6.7.8 1\r\nxx",
                                   std::string("\r\n\r\n\0\r\nQUIT\n\x21\x11\x00\x04"
                                               "abcd",
                                               20)};
  for (const auto& bad : bads) {
    net::io_context ctx;
    auto s = test::ConnectLoopback(ctx, server.port(), bad);
    EXPECT_EQ(test::ReadToEnd(s), "");  // closed by the server
  }
  net::io_context ctx;  // a header cut short by the client's end is not waited on until the deadline
  auto s = test::ConnectLoopback(ctx, server.port(), "PROXY TCP4 1.2");
  std::this_thread::sleep_for(20ms);
  s.shutdown(tcp::socket::shutdown_send);
  EXPECT_EQ(test::ReadToEnd(s), "");
  EXPECT_EQ(handled.load(), 0);
}

// The PROXY header travels in the clear ahead of the handshake, so it has to be consumed exactly:
// a byte too many or too few would break the TLS record that follows. The client address must
// still be the header's once TLS is on top.
TEST(TCPBuffer, TlsOverProxyProtocol) {
  test::TempDir dir;
  Mailbox<Seen> seen;
  LoopbackServer server(
      [&](std::shared_ptr<TCPBuffer> buf) -> net::awaitable<void> {
        uint8_t b[2];
        auto r = co_await buf->ReadFull(b);
        seen.Put({buf->KeepAlive(), Text(buf->RemoteAddr()), buf->Conn()->Alpn(), std::string(b, b + r.n), r.ec});
      },
      true, MakeTls(dir, {"h2"}));
  test::TlsTestClient client(server.port(), {"h2"}, "PROXY TCP4 198.51.100.4 10.0.0.1 1234 443\r\n");
  client.Write("ok");
  auto r = seen.Take();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->remote, "198.51.100.4:1234");
  EXPECT_EQ(r->alpn, "h2");
  EXPECT_EQ(r->data, "ok");
}

TEST(TlsContext, LoadServerTlsChecksFilesThenLoads) {
  test::TempDir dir;
  config::ResetForTest();
  config::Set("cert_file", dir / "none.crt");
  config::Set("key_file", dir / "none.key");
  auto r = network::LoadServerTls();
  ASSERT_FALSE(r);
  // Both files are missing and the message names the certificate, so that one is checked first.
  EXPECT_EQ(r.error(), "Cert File " + (dir / "none.crt") + " Not Exist!!!\n");

  auto a = test::MakeSelfSignedCert(dir.path(), "localhost", "a");
  auto b = test::MakeSelfSignedCert(dir.path(), "localhost", "b");
  EXPECT_FALSE(TlsContext::Create(a.certFile, b.keyFile, {}));  // key of another certificate
  EXPECT_FALSE(TlsContext::Create(a.keyFile, a.keyFile, {}));   // not a certificate
  config::Set("cert_file", a.certFile);
  config::Set("key_file", a.keyFile);
  // The list is split at the comma and the outer spaces are trimmed; left in, they would become
  // part of the protocol names.
  config::Set("tls_alpn", " h2,http/1.1 ");
  r = network::LoadServerTls();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)->Alpn(), (std::vector<std::string>{"h2", "http/1.1"}));
  config::ResetForTest();
}

}  // namespace
}  // namespace tarv::util
