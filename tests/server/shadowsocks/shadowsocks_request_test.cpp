#include "server/shadowsocks/shadowsocks_request.h"

#include <array>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "server/shadowsocks/ss_error.h"
#include "support/loopback_targets.h"
#include "support/run_coroutine.h"
#include "support/socks5_client.h"
#include "support/ss_client.h"
#include "util/error.h"
#include "util/network/conn.h"

namespace tarv::server::shadowsocks {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using test::Bytes;

ShadowsocksUserPtr User(int64_t id, const char* cipher, const char* password) {
  panel::paneldata::User r;
  r.Id = id;
  r.Port = 8388;
  r.Cipher = cipher;
  r.Password = password;
  return CreateShadowsocksUser(r, nullptr);
}

// A loopback connection: the client end is used blocking from the test, the server end becomes a TCPBuffer on
// ctx.
struct Pipe {
  net::io_context clientCtx;
  tcp::socket client{clientCtx};
  util::BufferPtr server;

  explicit Pipe(net::io_context& ctx) {
    tcp::acceptor acceptor(ctx, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    client.connect(acceptor.local_endpoint());
    tcp::socket accepted(ctx);
    acceptor.accept(accepted);
    server = util::CreateTCPBuffer(util::network::Conn::Create(std::move(accepted)));
  }
  void Send(const Bytes& b) { net::write(client, net::buffer(b)); }
};

struct Fixture : ::testing::Test {
  net::io_context ctx;
  IpUserCache cache;
  SSUserTable port;
  ShadowsocksUserPtr wide = User(1, "chacha20-ietf-poly1305", "wide-pw");  // 32-byte salt, tried first
  ShadowsocksUserPtr narrow = User(2, "aes-128-gcm", "narrow-pw");         // 16-byte salt
  void SetUp() override {
    port.Store(wide);
    port.Store(narrow);
  }
  boost::system::result<ShadowsocksRequestPtr> Parse(Pipe& pipe, const std::string& ip = "10.1.1.1") {
    return tarv::test::RunCoroutine(ctx, ParseShadowsocksRequest(cache, ip, pipe.server, port));
  }
};

TEST_F(Fixture, SecondUserWithShorterSaltReusesTheBytesAlreadyRead) {
  Pipe pipe(ctx);
  test::SSStreamSealer client(*narrow->Credential());
  const Bytes opening = client.Opening("127.0.0.2", 8080, "first data");
  const Bytes next = client.Chunk(test::ToBytes("second chunk"));
  pipe.Send(opening);
  pipe.Send(next);

  auto req = Parse(pipe);
  ASSERT_TRUE(req) << req.error().message();
  EXPECT_EQ((*req)->SSUser, narrow);
  EXPECT_EQ((*req)->AddrType, 1);
  EXPECT_EQ((*req)->Addr, "127.0.0.2");
  EXPECT_EQ((*req)->Port, 8080);
  EXPECT_EQ(test::ToString((*req)->FirstData()), "first data");
  EXPECT_EQ(narrow->GetUp(), int64_t(opening.size()));
  EXPECT_EQ(wide->GetUp(), 0);

  // The request's opener stands exactly after the first chunk: the next one opens with it.
  Bytes rest = next;
  auto length = (*req)->Opener().Open(rest);
  ASSERT_TRUE(length) << length.error().message();
  EXPECT_EQ(length->used, kSSLengthSize);
  auto second = (*req)->Opener().Open(std::span(rest).subspan(kSSLengthSize));
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(test::ToString(second->payload), "second chunk");

  // Matched through the port's users: now cached for the IP, tried first from then on.
  auto map = cache.GetUserMap("10.1.1.1");
  ASSERT_TRUE(map);
  EXPECT_TRUE(map->Contains(2));
}

TEST_F(Fixture, CachedUserIsTriedFirstAndRefreshed) {
  cache.AddUser("10.1.1.2", narrow, CacheNow() - std::chrono::nanoseconds(std::chrono::seconds(290)).count());
  const auto before = cache.GetUserMap("10.1.1.2")->Snapshot()[0]->ExpiryTime.load();
  Pipe pipe(ctx);
  test::SSStreamSealer client(*narrow->Credential());
  pipe.Send(client.Opening("example.com", 443, ""));
  auto req = Parse(pipe, "10.1.1.2");
  ASSERT_TRUE(req) << req.error().message();
  EXPECT_EQ((*req)->AddrType, 3);
  EXPECT_EQ((*req)->Addr, "example.com");
  EXPECT_TRUE((*req)->FirstData().empty());
  EXPECT_GT(cache.GetUserMap("10.1.1.2")->Snapshot()[0]->ExpiryTime.load(), before);
}

TEST_F(Fixture, ReplayedOpeningIsRefusedForEveryUser) {
  test::SSStreamSealer client(*wide->Credential());
  const Bytes opening = client.Opening("127.0.0.2", 80, "GET /");
  {
    Pipe pipe(ctx);
    pipe.Send(opening);
    ASSERT_TRUE(Parse(pipe));
  }
  // Same bytes again, from another IP (no cache) and from the cached one.
  for (const char* ip : {"10.9.9.9", "10.1.1.1"}) {
    Pipe pipe(ctx);
    pipe.Send(opening);
    auto req = Parse(pipe, ip);
    ASSERT_FALSE(req) << ip;
    EXPECT_EQ(req.error(), make_error_code(SSErrc::kSaltRepeated)) << ip;
    EXPECT_EQ(req.error().message(), "salt repeated");
  }
}

TEST_F(Fixture, BadOpeningsFail) {
  auto cred = narrow->Credential();
  test::SSStreamSealer forged(*cred);
  Bytes forgedPayload = forged.Opening("127.0.0.2", 80, "data");
  forgedPayload.back() ^= 1;
  test::SSStreamSealer badType(*cred);
  Bytes typeTwo = badType.Salt();
  const Bytes chunk = badType.Chunk(Bytes{2, 127, 0, 0, 2, 0, 80});
  typeTwo.insert(typeTwo.end(), chunk.begin(), chunk.end());

  struct Case {
    const char* name;
    Bytes bytes;
    boost::system::error_code want;
  } cases[] = {
      {"random bytes", test::RandomBytes(120), SSErrc::kDecrypt},
      {"short salt, then close", test::RandomBytes(10), net::error::eof},
      {"forged first payload", forgedPayload, SSErrc::kDecrypt},
      {"address type 2", typeTwo, util::MakeAddrTypeError(2)},
  };
  for (auto& c : cases) {
    Pipe pipe(ctx);
    pipe.Send(c.bytes);
    pipe.client.shutdown(tcp::socket::shutdown_send);
    auto req = Parse(pipe);
    ASSERT_FALSE(req) << c.name;
    EXPECT_EQ(req.error(), c.want) << c.name << ": " << req.error().message();
  }
  EXPECT_EQ(wide->GetUp() + narrow->GetUp(), int64_t(forgedPayload.size() + typeTwo.size()));
}

TEST_F(Fixture, PortWithoutUsersAndCachedUserOfAnotherPort) {
  SSUserTable empty;
  Pipe pipe(ctx);
  test::SSStreamSealer client(*narrow->Credential());
  pipe.Send(client.Opening("127.0.0.2", 80, ""));
  auto req = tarv::test::RunCoroutine(ctx, ParseShadowsocksRequest(cache, "10.2.2.2", pipe.server, empty));
  ASSERT_FALSE(req);
  EXPECT_EQ(req.error(), make_error_code(SSErrc::kNoUser));

  // A user cached for the IP from another port is not tried on this one.
  auto other = User(3, "aes-256-gcm", "other-port");
  cache.AddUser("10.2.2.3", other);
  Pipe pipe2(ctx);
  test::SSStreamSealer client2(*other->Credential());
  pipe2.Send(client2.Opening("127.0.0.2", 80, ""));
  auto req2 = Parse(pipe2, "10.2.2.3");
  ASSERT_FALSE(req2);
  EXPECT_EQ(req2.error(), make_error_code(SSErrc::kDecrypt));
}

// The relay, with the server end running on its own thread.
struct Relay : Fixture {
  test::EchoTargets targets;
  std::thread thread;
  net::executor_work_guard<net::io_context::executor_type> guard{ctx.get_executor()};
  void SetUp() override {
    Fixture::SetUp();
    thread = std::thread([this] { ctx.run(); });
  }
  void TearDown() override {
    guard.reset();
    ctx.stop();
    thread.join();
  }
  // Parses and relays; the future is ready when StartHandle returned.
  std::future<boost::system::error_code> Serve(util::BufferPtr server) {
    return net::co_spawn(
        ctx,
        [this, server]() -> net::awaitable<boost::system::error_code> {
          auto req = co_await ParseShadowsocksRequest(cache, "10.3.3.3", server, port);
          if (!req) co_return req.error();
          auto ec = co_await (*req)->StartHandle();
          co_await server->Close();
          co_return ec;
        },
        net::use_future);
  }
};

// Reads the server's stream until `want` bytes of data were opened (or the stream ends).
std::string ReadReply(tcp::socket& s, test::SSStreamOpener& opener, size_t want) {
  std::string got;
  std::array<uint8_t, 8192> buf;
  while (got.size() < want) {
    boost::system::error_code ec;
    const size_t n = test::ReadSome(s, buf, ec);
    if (ec) break;
    EXPECT_TRUE(opener.Feed(std::span(buf.data(), n)));
    got += opener.TakeData();
  }
  return got;
}

TEST_F(Relay, EchoesBothWaysInBoundedChunks) {
  Pipe pipe(ctx);
  auto done = Serve(pipe.server);
  test::SSStreamSealer client(*wide->Credential());
  const Bytes opening = client.Opening(targets.tcp.ip(), targets.tcp.port(), "hello");
  pipe.Send(opening);
  test::SSStreamOpener opener(*wide->Credential());
  EXPECT_EQ(ReadReply(pipe.client, opener, 5), "hello");
  const Bytes world = client.Chunk(test::ToBytes(" world"));
  pipe.Send(world);
  EXPECT_EQ(ReadReply(pipe.client, opener, 6), " world");
  // Every byte of whole chunks is upload, the salt included.
  const int64_t upBefore = wide->GetUp();
  EXPECT_EQ(upBefore, int64_t(opening.size() + world.size()));
  // A chunk cut short by the client's close: the bytes that did arrive are upload all the same.
  const Bytes cut = client.Chunk(test::ToBytes("cut short"));
  pipe.Send(Bytes(cut.begin(), cut.begin() + 10));
  pipe.client.close();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(done.get());
  EXPECT_EQ(wide->GetDown(), (5 + 34) + (6 + 34));  // two sealed chunks; the server salt is not counted
  EXPECT_EQ(wide->GetUp() - upBefore, 10);

  // A 40000-byte answer comes back in chunks of at most 0x3FFF bytes.
  Pipe big(ctx);
  auto done2 = Serve(big.server);
  test::SSStreamSealer client2(*narrow->Credential());
  big.Send(client2.Opening(targets.tcp.ip(), targets.tcp.port(), "BIG 40000\n"));
  test::SSStreamOpener opener2(*narrow->Credential());
  EXPECT_EQ(ReadReply(big.client, opener2, 40000), std::string(40000, 'x'));
  for (size_t size : opener2.ChunkSizes()) EXPECT_LE(size, kSSMaxPayload);
  ASSERT_EQ(done2.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST_F(Relay, BurstOfChunksArrivesWholeAndInOrder) {
  // Forty chunks of odd sizes in one write: read several at a time, and written on in batches of at most 16.
  Pipe pipe(ctx);
  auto done = Serve(pipe.server);
  test::SSStreamSealer client(*wide->Credential());
  pipe.Send(client.Opening(targets.tcp.ip(), targets.tcp.port(), "first"));
  test::SSStreamOpener opener(*wide->Credential());
  ASSERT_EQ(ReadReply(pipe.client, opener, 5), "first");
  std::string want;
  Bytes burst;
  for (int i = 0; i < 40; ++i) {
    const std::string piece(size_t(1 + i * 977 % 16000), char('a' + i % 26));
    want += piece;
    const Bytes chunk = client.Chunk(test::ToBytes(piece));
    burst.insert(burst.end(), chunk.begin(), chunk.end());
  }
  pipe.Send(burst);
  EXPECT_EQ(ReadReply(pipe.client, opener, want.size()), want);
  pipe.client.close();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(done.get());
}

TEST_F(Relay, ChunkLargerThanTheBlockOrForgedEndsTheRelay) {
  for (int variant = 0; variant < 2; ++variant) {
    const int64_t upAtStart = narrow->GetUp();
    Pipe pipe(ctx);
    auto done = Serve(pipe.server);
    test::SSStreamSealer client(*narrow->Credential());
    const Bytes opening = client.Opening(targets.tcp.ip(), targets.tcp.port(), "x");
    pipe.Send(opening);
    test::SSStreamOpener opener(*narrow->Credential());
    EXPECT_EQ(ReadReply(pipe.client, opener, 1), "x");
    Bytes bad;
    if (variant == 0) {
      bad = client.Length(uint16_t(kSSBlockSize - 16 + 1));  // P + 16 one above the block
    } else {
      bad = client.Chunk(test::ToBytes("tampered"));
      bad[20] ^= 0x40;
    }
    pipe.Send(bad);
    const int64_t sent = upAtStart + int64_t(opening.size() + bad.size());
    // The server ends the relay and closes the connection without waiting for the client.
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready) << variant;
    // The refused piece is upload once, like every byte that came.
    EXPECT_EQ(narrow->GetUp(), sent) << variant;
    boost::system::error_code ec;
    std::array<uint8_t, 64> buf;
    test::ReadSome(pipe.client, buf, ec);
    EXPECT_TRUE(ec && ec != net::error::timed_out) << variant << ": " << ec.message();
  }
}

TEST_F(Relay, RefusedConnectIsReturned) {
  Pipe pipe(ctx);
  auto done = Serve(pipe.server);
  test::SSStreamSealer client(*wide->Credential());
  pipe.Send(client.Opening("127.0.0.2", test::FreePort(), "x"));
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(done.get(), net::error::connection_refused);
}

}  // namespace
}  // namespace tarv::server::shadowsocks
