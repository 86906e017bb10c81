#include "server/shadowsocks/shadowsocks_server.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/shadowsocks/bloom_ring.h"
#include "server/shadowsocks/shadowsocks_udp.h"
#include "support/fake_dns.h"
#include "support/loopback_targets.h"
#include "support/socks5_client.h"
#include "support/ss_client.h"
#include "util/config/config.h"
#include "util/network/conn.h"
#include "util/network/drain.h"
#include "util/network/io_pool.h"

namespace tarv::server::shadowsocks {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using tcp = net::ip::tcp;
using udp = net::ip::udp;
using test::Bytes;

paneldata::User Record(int64_t id, int64_t port, const char* cipher, const char* password) {
  paneldata::User r;
  r.Id = id;
  r.Port = port;
  r.Cipher = cipher;
  r.Password = password;
  return r;
}

int Occurrences(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

struct ServerFixture : ::testing::Test {
  test::FakeDnsServer dns;
  util::network::IoPool pool{2};
  std::shared_ptr<ShadowsocksServer> server;
  test::EchoTargets targets;
  net::io_context clientCtx;

  void SetUp() override {
    config::ResetForTest();
    config::Set("server_type", "ss");
    config::Set("allowed_networks", "127.0.0.2/31,127.0.0.4/32");  // the targets; 127.0.0.1 stays refused
    pool.Start();
    dns.SetA("echo.test", "127.0.0.2");
    dns.SetA("local.test", "127.0.0.1");
    auto node = std::make_shared<paneldata::Node>();
    node->OriginServer = "ss-node";
    node->DnsServers = {{"127.0.0.1", dns.Port(), std::make_shared<const std::vector<std::string>>(1, "")}};
    server = std::static_pointer_cast<ShadowsocksServer>(CreateShadowsocksServer(node, pool));
  }
  void TearDown() override {
    if (!server->isClosed()) server->StopServer();
    pool.Stop();
  }
  // Runs UpdateUsers and returns what it logged.
  std::string Update(std::vector<paneldata::User> users) {
    ::testing::internal::CaptureStderr();
    server->UpdateUsers(users);
    return ::testing::internal::GetCapturedStderr();
  }
  ShadowsocksUserPtr UserOf(int64_t id) {
    auto u = server->UserTable().Load(id);
    return u ? std::static_pointer_cast<ShadowsocksUser>(*u) : nullptr;
  }
  // A TCP connection through the server to the echo target: sends the opening with `data`, returns the echo.
  std::string Echo(uint16_t port, const ShadowsocksUserPtr& user, const std::string& data,
                   const std::string& host = "127.0.0.2") {
    tcp::socket s(clientCtx);
    s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    test::SSStreamSealer sealer(*user->Credential());
    net::write(s, net::buffer(sealer.Opening(host, targets.tcp.port(), data)));
    test::SSStreamOpener opener(*user->Credential());
    std::string got;
    std::array<uint8_t, 4096> buf;
    s.non_blocking(false);
    while (got.size() < data.size()) {
      boost::system::error_code ec;
      size_t n = test::ReadSome(s, buf, ec);
      if (ec) break;
      opener.Feed(std::span(buf.data(), n));
      got += opener.TakeData();
    }
    return got;
  }
};

TEST_F(ServerFixture, PortsOpenWithTheirFirstUserAndCloseWithTheirLast) {
  const uint16_t p = test::FreePort();
  uint16_t q = test::FreePort();
  // Two probes in a row may hand out the same ephemeral port; the moves below need two distinct ones.
  for (int i = 0; i < 20 && q == p; ++i) q = test::FreePort();
  ASSERT_NE(p, q);
  auto log = Update({Record(1, p, "aes-256-gcm", "a"), Record(2, p, "aes-128-gcm", "b")});
  EXPECT_EQ(Occurrences(log, fmt::format("start ss port: {}\n", p)), 1) << log;
  EXPECT_THAT(log, HasSubstr("current user num: 2"));
  EXPECT_EQ(server->Manager().PortUserCount(), (std::map<int64_t, int64_t>{{p, 2}}));

  log = Update({Record(2, p, "aes-128-gcm", "b")});
  EXPECT_THAT(log, Not(HasSubstr("close ss port")));
  EXPECT_EQ(server->Manager().PortUserCount(), (std::map<int64_t, int64_t>{{p, 1}}));
  EXPECT_FALSE(server->UserTable().Contains(int64_t(1)));

  // Moving the last user of P to Q closes P and opens Q.
  log = Update({Record(2, q, "aes-128-gcm", "b")});
  EXPECT_THAT(log, HasSubstr(fmt::format("close ss port {}\n", p)));
  EXPECT_THAT(log, HasSubstr(fmt::format("start ss port: {}\n", q)));
  EXPECT_EQ(server->Manager().PortUserCount(), (std::map<int64_t, int64_t>{{q, 1}}));

  log = Update({});
  EXPECT_THAT(log, HasSubstr(fmt::format("close ss port {}\n", q)));
  EXPECT_THAT(log, HasSubstr("current user num: 0"));
  EXPECT_TRUE(server->Manager().PortUserCount().empty());

  // An absent list changes nothing.
  // A fresh port: P was closed above and a test running beside this one may have taken it since.
  log = Update({Record(3, test::FreePort(), "aes-256-gcm", "c")});
  ::testing::internal::CaptureStderr();
  server->UpdateUsers(std::nullopt);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("update users failed"));
  EXPECT_EQ(server->Manager().PortUserCount().size(), 1u);
}

TEST_F(ServerFixture, UnsupportedCipherAndBusyPortAreLoggedOthersUnaffected) {
  const uint16_t busy = test::FreePort();
  const uint16_t free = test::FreePort();
  net::io_context ctx;
  tcp::acceptor blocker(ctx, tcp::endpoint(tcp::v6(), busy));
  auto log = Update({Record(1, free, "rc4-md5", "x"), Record(2, busy, "aes-256-gcm", "y"),
                     Record(3, free, "aes-256-gcm", "z"), Record(4, busy, "aes-128-gcm", "w")});
  EXPECT_THAT(log, HasSubstr("ss cipher not support: rc4-md5"));
  // One line for the port, not one per user waiting for it.
  EXPECT_EQ(Occurrences(log, "error:"), 1) << log;
  EXPECT_THAT(log, HasSubstr(fmt::format("add ss user 2 error: ")));
  EXPECT_THAT(log, HasSubstr(fmt::format("(port {}, 2 users without a port)", busy)));
  EXPECT_FALSE(server->UserTable().Contains(int64_t(1)));
  EXPECT_TRUE(server->UserTable().Contains(int64_t(2)));  // kept, without a port
  EXPECT_EQ(server->Manager().PortUserCount(), (std::map<int64_t, int64_t>{{free, 1}}));
  EXPECT_EQ(Echo(free, UserOf(3), "still served"), "still served");
  // A port taken at the start fails the start (the driver exits 75 for it).
  ::testing::internal::CaptureStderr();
  auto started = server->StartServer();
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(started);
  EXPECT_FALSE(started.error().refused);
  EXPECT_THAT(started.error(), HasSubstr(fmt::format("ss port {}:", busy)));

  // Once the port is free, a change of the user's password opens it.
  blocker.close();
  log = Update({Record(2, busy, "aes-256-gcm", "y2"), Record(3, free, "aes-256-gcm", "z")});
  EXPECT_THAT(log, Not(HasSubstr("error:")));
  EXPECT_THAT(log, HasSubstr(fmt::format("start ss port: {}", busy)));
  EXPECT_EQ(Echo(busy, UserOf(2), "now open"), "now open");
}

TEST_F(ServerFixture, SamePasswordOnTwoPortsIsEachPortsOwnUser) {
  const uint16_t p = test::FreePort();
  uint16_t q = test::FreePort();
  for (int i = 0; i < 20 && q == p; ++i) q = test::FreePort();
  ASSERT_NE(p, q);
  Update({Record(1, p, "aes-256-gcm", "shared"), Record(2, q, "aes-256-gcm", "shared")});
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(Echo(p, UserOf(1), "on p"), "on p");
    EXPECT_EQ(Echo(q, UserOf(2), "on q"), "on q");
  }
  // Each stream was counted for the port's own user, never the twin the IP met first.
  auto traffic = server->GetTrafficDatas();
  ASSERT_EQ(traffic.size(), 2u);
  for (const auto& t : traffic) EXPECT_GT(t.U, 0) << t.UserId;
}

TEST_F(ServerFixture, TcpTrafficIsCountedPerUserAndRefusalsClose) {
  const uint16_t p = test::FreePort();
  Update({Record(1, p, "chacha20-ietf-poly1305", "one"), Record(2, p, "aes-192-gcm", "two")});
  EXPECT_EQ(Echo(p, UserOf(1), "ping from one"), "ping from one");
  EXPECT_EQ(Echo(p, UserOf(2), "ping from two"), "ping from two");
  std::map<int64_t, paneldata::TrafficData> traffic;
  for (auto& t : server->GetTrafficDatas()) traffic[t.UserId] = t;
  ASSERT_EQ(traffic.size(), 2u);
  // Upload: salt, sealed length, sealed address and data. Download: one sealed chunk (the salt is not counted).
  EXPECT_EQ(traffic[1].U, 32 + 18 + 7 + 13 + 16);
  EXPECT_EQ(traffic[1].D, 18 + 13 + 16);
  EXPECT_EQ(traffic[2].U, 24 + 18 + 7 + 13 + 16);

  // The refused destination and a blocked client IP end the connection without a reply.
  EXPECT_EQ(Echo(p, UserOf(1), "to localhost", "127.0.0.1"), "");
  server->UpdateBlockIP(std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(Echo(p, UserOf(1), "blocked"), "");
  server->UpdateBlockIP(std::vector<std::string>{});
  EXPECT_EQ(Echo(p, UserOf(1), "unblocked"), "unblocked");
}

// A client must send its salt and whole first chunk within the deadline, however it spreads them out, or it is
// drained: closed with FIN once the idle time since its accept has passed. Once the chunk opened, the relay keeps
// no deadline.
TEST_F(ServerFixture, UnauthenticatedStreamsAreDrainedFromTheDeadlineHoweverTheyDrip) {
  util::network::Timeouts().auth = 400ms;
  util::network::DrainSettings().idle = 1s;
  struct Restore {
    ~Restore() {
      util::network::Timeouts().auth = std::chrono::seconds(30);
      util::network::DrainSettings().idle = std::chrono::seconds(60);
    }
  } restore;
  const uint16_t p = test::FreePort();
  Update({Record(1, p, "aes-128-gcm", "one")});
  auto user = UserOf(1);
  ASSERT_TRUE(user);
  auto closedByServer = [&](tcp::socket& s) {
    std::array<uint8_t, 256> buf;
    boost::system::error_code ec;
    while (!ec) test::ReadSome(s, buf, ec, 3s);
    return ec == net::error::eof;
  };
  auto connect = [&] {
    tcp::socket s(clientCtx);
    s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), p));
    return s;
  };
  test::SSStreamSealer sealer(*user->Credential());
  const Bytes opening = sealer.Opening("127.0.0.2", targets.tcp.port(), "hello");
  struct Case {
    const char* name;
    size_t sent;  // bytes of the opening sent at once
  } cases[] = {
      {"nothing", 0}, {"salt only", 16}, {"salt and sealed length", 16 + 18}, {"all but one byte", opening.size() - 1}};
  for (const auto& c : cases) {
    auto s = connect();
    net::write(s, net::buffer(opening.data(), c.sent));
    EXPECT_TRUE(closedByServer(s)) << c.name;
  }
  {  // The whole opening, one byte every 50 ms.
    auto s = connect();
    boost::system::error_code ec;
    for (size_t i = 0; i < opening.size() && !ec; ++i) {
      net::write(s, net::buffer(&opening[i], 1), ec);
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(closedByServer(s));
  }
  // An opened stream idles past the deadline and still relays.
  auto s = connect();
  test::SSStreamSealer live(*user->Credential());
  net::write(s, net::buffer(live.Opening("127.0.0.2", targets.tcp.port(), "a")));
  test::SSStreamOpener opener(*user->Credential());
  auto echoed = [&](size_t want) {
    std::string got;
    std::array<uint8_t, 256> buf;
    while (got.size() < want) {
      boost::system::error_code ec;
      size_t n = test::ReadSome(s, buf, ec, 3s);
      if (ec) break;
      opener.Feed(std::span(buf.data(), n));
      got += opener.TakeData();
    }
    return got;
  };
  ASSERT_EQ(echoed(1), "a");
  std::this_thread::sleep_for(1s);
  const std::string more = "still open";
  net::write(s, net::buffer(live.Chunk(test::ToBytes(more))));
  EXPECT_EQ(echoed(more.size()), more);
}

TEST_F(ServerFixture, DomainTargetsResolveAndRefusedOnesCloseOrDrop) {
  const uint16_t p = test::FreePort();
  Update({Record(1, p, "aes-256-gcm", "names")});
  rules::DetectRule rule;
  rule.Id = 9;
  rule.Rule = "domain:audit.test";
  server->UpdateDetectRules(std::vector<rules::DetectRule>{rule});
  auto user = UserOf(1);
  EXPECT_EQ(Echo(p, user, "by name", "echo.test"), "by name");

  // A refused name, a name that resolves to a refused address, an audit hit and an unknown name: closed, and
  // nothing reaches a listener on the refused address. Only the audit hit is reported.
  test::EchoTargets onRefused("127.0.0.1");
  for (const char* host : {"localhost", "local.test", "audit.test", "nx.test"}) {
    tcp::socket s(clientCtx);
    s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), p));
    test::SSStreamSealer sealer(*user->Credential());
    net::write(s, net::buffer(sealer.Opening(host, onRefused.tcp.port(), "x")));
    std::array<uint8_t, 64> buf;
    boost::system::error_code ec;
    test::ReadSome(s, buf, ec);
    EXPECT_TRUE(ec && ec != net::error::timed_out) << host << ": " << ec.message();
  }
  EXPECT_EQ(onRefused.tcp.accepted(), 0);
  auto hits = server->GetDetectDatas();
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].DetectId, 9);

  // The same over UDP: dropped, while a good name still gets its answer.
  udp::socket s(clientCtx, udp::endpoint(udp::v4(), 0));
  const udp::endpoint to(net::ip::make_address("127.0.0.1"), p);
  for (const char* host : {"local.test", "localhost"}) {
    Bytes payload = test::AddrBlock(host, onRefused.udp.port());
    payload.push_back('u');
    s.send_to(net::buffer(SealUdpPacket(*user->Credential(), test::RandomBytes(32), payload)), to);
  }
  Bytes good = test::AddrBlock("echo.test", targets.udp.port());
  good.push_back('g');
  s.send_to(net::buffer(SealUdpPacket(*user->Credential(), test::RandomBytes(32), good)), to);
  std::array<uint8_t, 2048> buf;
  udp::endpoint from;
  boost::system::error_code ec;
  const size_t n = test::ReceiveFrom(s, buf, from, ec);
  ASSERT_FALSE(ec) << ec.message();
  auto opened = test::OpenUdpReply(*user->Credential(), std::span(buf.data(), n));
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->back(), 'g');
  test::ReceiveFrom(s, buf, from, ec, 300ms);
  EXPECT_EQ(ec, net::error::timed_out);  // nothing else came back
}

// A name with several addresses is dialled at each in turn, the first that answers taken.
TEST_F(ServerFixture, TcpTriesEveryAllowedAddressOfAName) {
  const uint16_t p = test::FreePort();
  Update({Record(1, p, "aes-256-gcm", "two-addresses")});
  // Nothing listens on 127.0.0.3 at the echo's port: that dial is refused.
  dns.SetAnswer("two.test", {0, {{"", 1, "127.0.0.3"}, {"", 1, "127.0.0.2"}}});
  EXPECT_EQ(Echo(p, UserOf(1), "by the second address", "two.test"), "by the second address");
}

// A datagram whose name is slow to resolve holds up no other association of the port, and the datagrams of its
// own association still go out in the order they came.
TEST_F(ServerFixture, UdpLookUpsRunOffThePortsLoop) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  dns.SetResponder([&](const test::FakeDnsQuery& q, const std::vector<uint8_t>& raw) {
    test::FakeDnsAnswer a;
    if (q.name.starts_with("slow.test")) {
      std::unique_lock lock(mu);
      cv.wait_for(lock, 1500ms, [&] { return release; });
      if (q.type == 1) a.records.push_back({"", 1, "127.0.0.2"});
    }
    return std::vector<test::FakeDnsDatagram>{{test::FakeDnsServer::Encode(q, raw, a)}};
  });
  const uint16_t p = test::FreePort();
  Update({Record(1, p, "aes-256-gcm", "slow-names")});
  auto user = UserOf(1);
  const udp::endpoint to(net::ip::make_address("127.0.0.1"), p);
  auto send = [&](udp::socket& s, const std::string& host, char data) {
    Bytes payload = test::AddrBlock(host, targets.udp.port());
    payload.push_back(uint8_t(data));
    s.send_to(net::buffer(SealUdpPacket(*user->Credential(), test::RandomBytes(32), payload)), to);
  };
  auto receive = [&](udp::socket& s, std::chrono::milliseconds limit) -> std::optional<char> {
    std::array<uint8_t, 2048> buf;
    udp::endpoint from;
    boost::system::error_code ec;
    const size_t n = test::ReceiveFrom(s, buf, from, ec, limit);
    if (ec) return std::nullopt;
    auto opened = test::OpenUdpReply(*user->Credential(), std::span(buf.data(), n));
    if (!opened || opened->empty()) return std::nullopt;
    return char(opened->back());
  };
  udp::socket slow(clientCtx, udp::endpoint(udp::v4(), 0));
  udp::socket other(clientCtx, udp::endpoint(udp::v4(), 0));
  send(slow, "slow.test", '1');
  send(slow, "127.0.0.2", '2');
  std::this_thread::sleep_for(50ms);  // the look-up has begun
  send(other, "127.0.0.2", 'o');
  EXPECT_EQ(receive(other, 1s), 'o') << "held up by another association's look-up";
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(receive(slow, 3s), '1');
  EXPECT_EQ(receive(slow, 3s), '2');
}

TEST_F(ServerFixture, UdpRoundTripReplayAndOtherPortUsers) {
  const uint16_t p = test::FreePort();
  const uint16_t q = test::FreePort();
  Update({Record(1, p, "aes-128-gcm", "udp-one"), Record(2, q, "aes-256-gcm", "udp-two")});
  auto one = UserOf(1);
  auto two = UserOf(2);
  one->ClearTraffic();
  udp::socket s(clientCtx, udp::endpoint(udp::v4(), 0));
  const udp::endpoint portP(net::ip::make_address("127.0.0.1"), p);

  auto receive = [&](std::chrono::milliseconds limit) -> std::optional<Bytes> {
    std::array<uint8_t, 65536> buf;
    boost::system::error_code ec;
    udp::endpoint from;
    const size_t n = test::ReceiveFrom(s, buf, from, ec, limit);
    if (ec) return std::nullopt;
    return Bytes(buf.begin(), buf.begin() + long(n));
  };

  Bytes payload = test::AddrBlock("127.0.0.2", targets.udp.port());
  const std::string data = "datagram";
  payload.insert(payload.end(), data.begin(), data.end());
  const Bytes packet = SealUdpPacket(*one->Credential(), test::RandomBytes(16), payload);
  s.send_to(net::buffer(packet), portP);
  auto reply = receive(3s);
  ASSERT_TRUE(reply);
  auto opened = test::OpenUdpReply(*one->Credential(), *reply);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, payload);  // the echo's source address (7 bytes for IPv4) and the data
  EXPECT_EQ(one->GetUp(), int64_t(packet.size()));
  EXPECT_EQ(one->GetDown(), int64_t(16 + 7 + data.size()));
  EXPECT_EQ(this->server->Nat().Size(), 1u);

  // The same datagram again is dropped; so is one sealed for a user of another port, even cached for the IP.
  s.send_to(net::buffer(packet), portP);
  EXPECT_FALSE(receive(300ms));
  const Bytes otherPort = SealUdpPacket(*two->Credential(), test::RandomBytes(32), payload);
  s.send_to(net::buffer(otherPort), udp::endpoint(net::ip::make_address("127.0.0.1"), q));
  ASSERT_TRUE(receive(3s));  // served on its own port, and cached for 127.0.0.1 now
  s.send_to(net::buffer(SealUdpPacket(*two->Credential(), test::RandomBytes(32), payload)), portP);
  EXPECT_FALSE(receive(300ms));
  // Garbage and short datagrams are dropped, and the port still serves.
  s.send_to(net::buffer(test::RandomBytes(5)), portP);
  s.send_to(net::buffer(test::RandomBytes(300)), portP);
  s.send_to(net::buffer(SealUdpPacket(*one->Credential(), test::RandomBytes(16), payload)), portP);
  EXPECT_TRUE(receive(3s));
}

TEST_F(ServerFixture, UdpAssociationEndsAfterItsIdleTime) {
  UdpAssociationIdle() = 300ms;
  struct Restore {
    ~Restore() { UdpAssociationIdle() = 240s; }
  } restore;
  const uint16_t p = test::FreePort();
  Update({Record(1, p, "aes-256-gcm", "idle")});
  auto user = UserOf(1);
  udp::socket s(clientCtx, udp::endpoint(udp::v4(), 0));
  Bytes payload = test::AddrBlock("127.0.0.2", targets.udp.port());
  payload.push_back('i');
  const udp::endpoint to(net::ip::make_address("127.0.0.1"), p);
  std::array<uint8_t, 2048> buf;
  udp::endpoint from;
  for (int round = 0; round < 2; ++round) {
    s.send_to(net::buffer(SealUdpPacket(*user->Credential(), test::RandomBytes(32), payload)), to);
    boost::system::error_code ec;
    const size_t n = test::ReceiveFrom(s, buf, from, ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_TRUE(test::OpenUdpReply(*user->Credential(), std::span(buf.data(), n))) << round;
    EXPECT_EQ(server->Nat().Size(), 1u) << round;
    // No further reply: the association ends and is forgotten; the next datagram makes a new one.
    for (int i = 0; i < 150 && server->Nat().Size() > 0; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(server->Nat().Size(), 0u) << round;
  }
}

TEST_F(ServerFixture, BadSaltFilterSettingFaultsTheFirstConnectionOnly) {
  const uint16_t p = test::FreePort();
  Update({Record(1, p, "aes-256-gcm", "a")});
  ResetSaltFilterForTest();
  setenv("SHADOWSOCKS_SF_FPR", "often", 1);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(Echo(p, UserOf(1), "first"), "");
  // The handler's fault line is written as the connection ends; give it a moment.
  std::string log;
  for (int i = 0; i < 100 && log.find("often") == std::string::npos; ++i) {
    std::this_thread::sleep_for(20ms);
    log += ::testing::internal::GetCapturedStderr();
    ::testing::internal::CaptureStderr();
  }
  log += ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("handle shadowsocks panic: Invalid envrionment `SHADOWSOCKS_SF_FPR` setting in "
                             "saltfilter: often"));
  // From then on the filter is absent: connections are served and nothing is refused as a replay.
  EXPECT_EQ(Echo(p, UserOf(1), "second"), "second");
  unsetenv("SHADOWSOCKS_SF_FPR");
  ResetSaltFilterForTest();
}

TEST_F(ServerFixture, StoppedServerRefusesChanges) {
  const uint16_t p = test::FreePort();
  Update({Record(1, p, "aes-256-gcm", "a")});
  ::testing::internal::CaptureStderr();
  server->StopServer();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("close shadowsocks server"));
  EXPECT_TRUE(server->Manager().PortUserCount().empty());
  auto user = CreateShadowsocksUser(Record(2, p, "aes-256-gcm", "b"), nullptr);
  auto r = server->Manager().addUser(user);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "ss server is closed");
  EXPECT_FALSE(server->Manager().removeUser(p, 1));
  // The port is free again.
  net::io_context ctx;
  EXPECT_NO_THROW(tcp::acceptor(ctx, tcp::endpoint(tcp::v6(), p)));
}

}  // namespace
}  // namespace tarv::server::shadowsocks
