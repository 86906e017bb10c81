// The Trojan server in this process, on real TLS sockets on loopback, against loopback targets, a fallback web
// server and a fake DNS server.
#include "server/trojan/trojan_server.h"

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/eventually.h"
#include "support/fake_dns.h"
#include "support/loopback_targets.h"
#include "support/net_clients.h"
#include "support/ss_client.h"
#include "support/temp_dir.h"
#include "support/tls_cert.h"
#include "support/trojan_client.h"
#include "util/config/config.h"
#include "util/network/conn.h"
#include "util/network/drain.h"
#include "util/network/io_pool.h"

namespace tarv::server::trojan {
namespace {

using namespace std::chrono_literals;
using test::Eventually;
using test::HttpReplyTarget;
using test::kTrojanHeaderIPv4;
using test::TcpEchoTarget;
using test::TrojanRequest;
using test::TrojanTestClient;
using test::TrojanUdpFrame;
using test::UdpEchoTarget;

paneldata::User Record(int64_t id, const std::string& password, int64_t connLimit = 0) {
  paneldata::User u;
  u.Id = id;
  u.Sha224Uuid = paneldata::PasswordToTrojanAuthStr(password);
  u.ConnLimit = connLimit;
  return u;
}

std::string Auth(const std::string& password) { return paneldata::PasswordToTrojanAuthStr(password); }

// Connection tasks finish on the pool's threads: wait up to two seconds for what they leave behind.
constexpr auto kWait = 2s;
constexpr auto kPoll = 10ms;

class TrojanServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::ResetForTest();
    config::IsTrojan = true;
    // The targets (::1 for the IPv6 one); 127.0.0.1 and the rest stay refused.
    config::Set("allowed_networks", "127.0.0.2/31,127.0.0.4/32,::1/128");
    config::Set("server_type", "trojan");
    cert_ = test::MakeSelfSignedCert(dir_.path());
    config::Set("cert_file", cert_.certFile);
    config::Set("key_file", cert_.keyFile);
    config::Set("listen", "127.0.0.1");
    config::Set("trojan_remote_addr", fallback_.ip());
    config::Set("trojan_remote_port", std::to_string(fallback_.port()));
    dns_.SetA("echo.test", "127.0.0.2");
    dns_.SetA("local.test", "127.0.0.1");
    pool_.Start();
    users_ = {Record(1, "pass-one"), Record(2, "pass-two", /*connLimit=*/1)};
    StartServer();
  }

  void TearDown() override {
    server_->StopServer();
    pool_.Stop();
    config::ResetForTest();
  }

  void StartServer() {
    server_ = std::make_shared<TrojanServer>(pool_);
    auto node = std::make_shared<paneldata::Node>();
    node->OriginServer = "node";
    node->Port = 0;
    node->DnsServers = {{"127.0.0.1", dns_.Port(), std::make_shared<const std::vector<std::string>>(1, "")}};
    server_->UpdateNode(node);
    server_->UpdateUsers(users_);
    rules::DetectRule rule;
    rule.Id = 9;
    rule.Rule = "domain:audit.test";
    server_->UpdateDetectRules(std::vector<rules::DetectRule>{rule});
    server_->UpdateBlockIP(std::vector<std::string>{"127.0.0.66"});
    auto started = server_->StartServer();
    ASSERT_TRUE(started) << started.error();
    port_ = server_->LocalAddr()->port();
  }

  // A connected client that has sent a connect request for the echo target.
  std::unique_ptr<TrojanTestClient> Connect(const std::string& password, const std::string& source = "127.0.0.1") {
    auto c = std::make_unique<TrojanTestClient>(port_, source);
    c->Write(TrojanRequest(Auth(password), 1, echo_.ip(), echo_.port()));
    return c;
  }

  std::optional<paneldata::TrafficData> TrafficOf(int64_t id) {
    for (auto& t : server_->GetTrafficDatas()) {
      if (t.UserId == id) return t;
    }
    return std::nullopt;
  }

  test::TempDir dir_;
  test::TestCert cert_;
  TcpEchoTarget echo_;
  UdpEchoTarget udpEcho_;
  HttpReplyTarget fallback_;
  test::FakeDnsServer dns_;
  util::network::IoPool pool_{2};
  std::vector<paneldata::User> users_;
  std::shared_ptr<TrojanServer> server_;
  uint16_t port_ = 0;
};

TEST_F(TrojanServerTest, ConnectRelaysBothWaysAndCountsEveryByte) {
  auto c = Connect("pass-one");
  ASSERT_TRUE(c->Write("hello"));
  EXPECT_EQ(c->ReadN(5), "hello");
  const std::string big(100000, 'x');
  ASSERT_TRUE(c->Write(big));
  EXPECT_EQ(c->ReadN(big.size()), big);
  // Only a first chunk is checked for the BitTorrent handshake.
  const std::string bt = std::string(1, char(19)) + "BitTorrent protocol";
  ASSERT_TRUE(c->Write(bt));
  EXPECT_EQ(c->ReadN(bt.size()), bt);

  auto alive = server_->GetAliveIPDatas();
  ASSERT_EQ(alive.size(), 1u);
  EXPECT_EQ(alive[0].UserId, 1);
  EXPECT_EQ(alive[0].Ips, std::vector<std::string>{"127.0.0.1"});

  c->Shutdown();
  EXPECT_TRUE(c->ClosedByServer());
  ASSERT_TRUE(Eventually([&] { return server_->GetAliveIPDatas().empty(); }, kWait, kPoll));
  auto t = TrafficOf(1);
  ASSERT_TRUE(t);
  // The request header, then the payload both ways.
  EXPECT_EQ(t->U, kTrojanHeaderIPv4 + 5 + 100000 + 20);
  EXPECT_EQ(t->D, 5 + 100000 + 20);
  EXPECT_FALSE(TrafficOf(1)) << "the report takes the counters";
}

TEST_F(TrojanServerTest, DomainTargetsResolveThroughTheNodeResolverAndAuditRules) {
  auto c = std::make_unique<TrojanTestClient>(port_);
  c->Write(TrojanRequest(Auth("pass-one"), 1, "echo.test", echo_.port()) + "ping");
  EXPECT_EQ(c->ReadN(4), "ping");

  // Refused destinations (also by a name that resolves to one) and audit hits end the connection; only the audit
  // hit is reported.
  TcpEchoTarget onRefusedAddress("127.0.0.1");
  for (const std::string host : {"localhost", "127.0.0.1", "audit.test", "www.audit.test", "local.test", "nx.test"}) {
    TrojanTestClient refused(port_);
    refused.Write(TrojanRequest(Auth("pass-one"), 1, host, onRefusedAddress.port()) + "ping");
    std::string got;
    EXPECT_TRUE(refused.ClosedByServer(&got)) << host;
    EXPECT_EQ(got, "") << host;
  }
  EXPECT_EQ(onRefusedAddress.accepted(), 0);
  auto hits = server_->GetDetectDatas();
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].UserId, 1);
  EXPECT_EQ(hits[0].DetectId, 9);
  EXPECT_TRUE(server_->GetDetectDatas().empty());
}

TEST_F(TrojanServerTest, UnknownCredentialGoesToTheFallbackWithTheBytesAlreadyRead) {
  const std::string probe = "GET / HTTP/1.1\r\nHost: node.example\r\nUser-Agent: probe/1.0\r\nAccept: */*\r\n\r\n";
  ASSERT_GT(probe.size(), 56u);
  TrojanTestClient c(port_);
  c.Write(probe);
  const std::string reply = HttpReplyTarget::kReply;
  EXPECT_EQ(c.ReadN(reply.size()), reply);
  ASSERT_TRUE(
      Eventually([&] { return fallback_.received().size() == 1 && fallback_.received()[0] == probe; }, kWait, kPoll));

  // Fewer than 56 bytes, then the client finishes: the fallback still gets them.
  TrojanTestClient shortClient(port_);
  shortClient.Write("short");
  shortClient.Shutdown();
  EXPECT_TRUE(shortClient.ClosedByServer());
  ASSERT_TRUE(
      Eventually([&] { return fallback_.received().size() == 2 && fallback_.received()[1] == "short"; }, kWait, kPoll));
}

TEST_F(TrojanServerTest, UpdatedPasswordsAndRemovedUsersWithoutRestart) {
  auto open = Connect("pass-two");
  ASSERT_TRUE(open->Write("a"));
  ASSERT_EQ(open->ReadN(1), "a");

  // User 1 changes password, user 2 is removed.
  server_->UpdateUsers(std::vector<paneldata::User>{Record(1, "pass-one-new")});
  EXPECT_FALSE(server_->FindByAuth(Auth("pass-one")));
  EXPECT_TRUE(server_->FindByAuth(Auth("pass-one-new")));
  EXPECT_FALSE(server_->FindByAuth(Auth("pass-two")));

  auto fresh = Connect("pass-one-new");
  ASSERT_TRUE(fresh->Write("b"));
  EXPECT_EQ(fresh->ReadN(1), "b");
  for (const std::string gone : {"pass-one", "pass-two"}) {
    auto c = Connect(gone);
    EXPECT_EQ(c->ReadN(std::string(HttpReplyTarget::kReply).size()), HttpReplyTarget::kReply) << gone;
  }
  // The removed user's open connection runs on and is still counted into it.
  ASSERT_TRUE(open->Write("c"));
  EXPECT_EQ(open->ReadN(1), "c");
}

TEST_F(TrojanServerTest, CredentialsShorterThan56NeverAuthenticate) {
  paneldata::User empty = Record(3, "x"), shortOne = Record(4, "x");
  empty.Sha224Uuid = "";
  shortOne.Sha224Uuid = std::string(40, 'a');
  server_->UpdateUsers(std::vector<paneldata::User>{Record(1, "pass-one"), empty, shortOne});
  // What the zero padding would let any client send.
  for (const std::string& auth : {std::string(56, '\0'), std::string(40, 'a') + std::string(16, '\0')}) {
    EXPECT_FALSE(server_->FindByAuth(auth));
    TrojanTestClient c(port_);
    c.Write(TrojanRequest(auth, 1, echo_.ip(), echo_.port()) + "x");
    EXPECT_EQ(c.ReadN(std::string(HttpReplyTarget::kReply).size()), HttpReplyTarget::kReply);
  }
  EXPECT_EQ(server_->UserTable().Size(), 3u) << "the users are kept for their accounting";
}

TEST_F(TrojanServerTest, IpLimitAndBlockedClientIps) {
  auto first = Connect("pass-two", "127.0.0.1");  // ConnLimit 1
  ASSERT_TRUE(first->Write("1"));
  ASSERT_EQ(first->ReadN(1), "1");

  auto other = Connect("pass-two", "127.0.0.5");
  other->Write("2");
  EXPECT_TRUE(other->ClosedByServer());
  auto sameIp = Connect("pass-two", "127.0.0.1");
  ASSERT_TRUE(sameIp->Write("3"));
  EXPECT_EQ(sameIp->ReadN(1), "3");

  auto blocked = Connect("pass-one", "127.0.0.66");
  blocked->Write("4");
  EXPECT_TRUE(blocked->ClosedByServer());
  auto t = TrafficOf(1);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->U, 56) << "the credential of a blocked client is still counted";

  first.reset();
  sameIp.reset();
  ASSERT_TRUE(Eventually([&] { return server_->GetAliveIPDatas().empty(); }, kWait, kPoll));
  auto later = Connect("pass-two", "127.0.0.5");
  ASSERT_TRUE(later->Write("5"));
  EXPECT_EQ(later->ReadN(1), "5");
}

TEST_F(TrojanServerTest, UdpAssociateFramesBothWays) {
  TrojanTestClient c(port_);
  c.Write(TrojanRequest(Auth("pass-one"), 3, udpEcho_.ip(), udpEcho_.port()));
  const uint8_t p[2] = {uint8_t(udpEcho_.port() >> 8), uint8_t(udpEcho_.port())};
  const std::string header = std::string("\x01\x7f\x00\x00\x02", 5) + std::string(p, p + 2);

  c.Write(TrojanUdpFrame(udpEcho_.ip(), udpEcho_.port(), "datagram"));
  EXPECT_EQ(c.ReadN(11 + 8), header + std::string("\x00\x08\r\n", 4) + "datagram");

  c.Write(TrojanUdpFrame(udpEcho_.ip(), udpEcho_.port(), ""));  // an empty datagram
  EXPECT_EQ(c.ReadN(11), header + std::string("\x00\x00\r\n", 4));

  // Frames to a refused destination are dropped and the association goes on; names go through the resolver.
  UdpEchoTarget onRefusedAddress("127.0.0.1");
  for (const char* refused : {"127.0.0.1", "0.0.0.0", "localhost", "local.test", "audit.test"})
    c.Write(TrojanUdpFrame(refused, onRefusedAddress.port(), "dropped"));
  c.Write(TrojanUdpFrame("echo.test", udpEcho_.port(), "named"));
  EXPECT_EQ(c.ReadN(11 + 5), header + std::string("\x00\x05\r\n", 4) + "named");
  EXPECT_EQ(onRefusedAddress.received(), 0);

  // IPv6 literals are sent as they are; the reply header then carries the 16-byte address.
  UdpEchoTarget udp6("::1");
  c.Write(TrojanUdpFrame("::1", udp6.port(), "v6"));
  const std::string v6 = c.ReadN(23 + 2);
  ASSERT_EQ(v6.size(), 25u);
  EXPECT_EQ(v6[0], 4);
  EXPECT_EQ(v6.substr(1, 16), std::string(15, '\0') + '\x01');
  EXPECT_EQ(v6.substr(19), std::string("\x00\x02\r\nv6", 6));

  const std::string maxPayload(8192, 'm');
  c.Write(TrojanUdpFrame(udpEcho_.ip(), udpEcho_.port(), maxPayload));
  EXPECT_EQ(c.ReadN(11 + 8192).substr(11), maxPayload);

  // A frame over the limit ends the association.
  c.Write(TrojanUdpFrame(udpEcho_.ip(), udpEcho_.port(), std::string(8193, 'o')));
  EXPECT_TRUE(c.ClosedByServer());
  EXPECT_EQ(udpEcho_.received(), 3 + 1);
}

// A stream that ends inside a header field is billed up to that field's end: the credential, then every field
// whose read began, whole.
TEST_F(TrojanServerTest, HeadersCutShortAreBilledUpToTheFieldTheyEndIn) {
  const std::string udpRequest = TrojanRequest(Auth("pass-one"), 3, udpEcho_.ip(), udpEcho_.port());
  const std::string frame = TrojanUdpFrame(udpEcho_.ip(), udpEcho_.port(), "x");
  struct Case {
    const char* name;
    std::string bytes;
    int64_t up;
  };
  const Case cases[] = {
      {"after the credential", Auth("pass-one"), 56 + 2},
      {"inside the first CRLF", Auth("pass-one") + "\r", 56 + 2},
      {"inside an IPv4 address", Auth("pass-one") + "\r\n\x01\x01\x7f", 56 + 3 + 5},
      {"inside a domain name", Auth("pass-one") + "\r\n\x01\x03\x09" + "echo", 56 + 3 + 2 + 9},
      {"between UDP frames", udpRequest, int64_t(udpRequest.size()) + 1},
      {"inside a UDP frame's length", udpRequest + frame.substr(0, 8), int64_t(udpRequest.size()) + 7 + 2},
  };
  for (const Case& c : cases) {
    TrojanTestClient client(port_);
    client.Write(c.bytes);
    client.Shutdown();
    EXPECT_TRUE(client.ClosedByServer()) << c.name;
    ASSERT_TRUE(Eventually([&] { return server_->GetAliveIPDatas().empty(); }, kWait, kPoll)) << c.name;
    auto t = TrafficOf(1);
    ASSERT_TRUE(t) << c.name;
    EXPECT_EQ(t->U, c.up) << c.name;
  }
}

TEST_F(TrojanServerTest, BadClientsEndOnlyTheirOwnConnectionAndLeakNothing) {
  auto bystander = Connect("pass-one");
  ASSERT_TRUE(bystander->Write("x"));
  ASSERT_EQ(bystander->ReadN(1), "x");
  const int before = test::OpenDescriptorCount();

  const std::string valid = TrojanRequest(Auth("pass-one"), 1, echo_.ip(), echo_.port());
  const std::string bt = std::string(1, char(19)) + "BitTorrent protocol" + std::string(48, '\0');
  struct Case {
    const char* name;
    std::string bytes;
    bool fallback;  // the bytes reach the fallback target instead of being refused
  };
  const std::vector<Case> cases = {
      {"mid-credential", Auth("pass-one").substr(0, 30), true},
      {"non-hex credential", std::string(56, '\xff') + "\r\n", true},
      {"mid-header", valid.substr(0, 56 + 6), false},
      {"bad address type", Auth("pass-one") + "\r\n\x01\x02zz", false},
      {"unknown command", TrojanRequest(Auth("pass-one"), 2, echo_.ip(), echo_.port()) + "data", false},
      {"bittorrent", valid + bt, false},
  };
  for (int round = 0; round < 20; ++round) {
    for (const Case& c : cases) {
      TrojanTestClient client(port_);
      client.Write(c.bytes);
      client.Shutdown();
      std::string got;
      EXPECT_TRUE(client.ClosedByServer(&got)) << c.name;
      if (!c.fallback) EXPECT_EQ(got, "") << c.name;
    }
    // Garbage instead of a TLS handshake, and a client gone mid-relay.
    boost::asio::io_context ctx;
    boost::asio::ip::tcp::socket raw(ctx);
    raw.connect({boost::asio::ip::make_address("127.0.0.1"), port_});
    boost::asio::write(raw, boost::asio::buffer(std::string(300, 'g')));
    raw.close();
    auto gone = Connect("pass-one");
    gone->Write(std::string(50000, 'y'));
    gone->Abort();
  }
  ASSERT_TRUE(bystander->Write("still here"));
  EXPECT_EQ(bystander->ReadN(10), "still here");
  EXPECT_TRUE(Eventually([&] { return test::OpenDescriptorCount() <= before; }, kWait, kPoll))
      << test::OpenDescriptorCount() << " descriptors, " << before << " before";
  EXPECT_TRUE(Eventually([&] { return echo_.open() == 1; }, kWait, kPoll))
      << echo_.open() << " target connections open";
}

// Shortens the unauthenticated-phase deadline for one test.
struct AuthDeadline {
  explicit AuthDeadline(std::chrono::milliseconds d) { util::network::Timeouts().auth = d; }
  ~AuthDeadline() { util::network::Timeouts().auth = std::chrono::seconds(30); }
};

// Shortens the drain's idle time for one test.
struct DrainIdle {
  explicit DrainIdle(std::chrono::milliseconds d) { util::network::DrainSettings().idle = d; }
  ~DrainIdle() { util::network::DrainSettings().idle = std::chrono::seconds(60); }
};

TEST_F(TrojanServerTest, UnauthenticatedClientsGoToTheFallbackOrAreDrainedNeverCut) {
  AuthDeadline deadline(400ms);
  DrainIdle idle(1500ms);
  const int before = test::OpenDescriptorCount();
  const std::string valid = TrojanRequest(Auth("pass-one"), 1, echo_.ip(), echo_.port());

  // Below TLS: nothing at all, and a ClientHello that stops after its record header and a few bytes. Both stay
  // open past the deadline and end with FIN once the idle time has passed, counted from the accept.
  for (const std::string& sent : {std::string(), std::string("\x16\x03\x01\x00\xc8\x01\x00\x00\xc4\x03\x03", 11)}) {
    boost::asio::io_context ctx;
    const auto start = std::chrono::steady_clock::now();
    auto raw = test::ConnectLoopback(ctx, port_, sent);
    std::array<uint8_t, 64> buf;
    boost::system::error_code ec;
    EXPECT_EQ(test::ReadSome(raw, buf, ec, 5s), 0u);
    EXPECT_EQ(ec, boost::asio::error::eof) << sent.size() << " bytes sent: " << ec.message();
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1400ms) << sent.size() << " bytes sent";
  }
  {  // Half a credential over a finished handshake: the fallback has it after a short patience.
    TrojanTestClient c(port_, "127.0.0.1", 3s);
    ASSERT_TRUE(c.Write(valid.substr(0, 20)));
    EXPECT_TRUE(
        Eventually([&] { return fallback_.received() == std::vector<std::string>{valid.substr(0, 20)}; }, 3s, kPoll));
  }
  {  // A valid request, one byte every 50 ms: too slow for the patience, so it is not a client.
    TrojanTestClient c(port_, "127.0.0.1", 3s);
    bool open = true;
    for (size_t i = 0; i < valid.size() && open; ++i) {
      open = c.Write(valid.substr(i, 1));
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(Eventually([&] { return fallback_.received().size() == 2; }, kWait, kPoll));
    auto got = fallback_.received();
    EXPECT_TRUE(!got[1].empty() && valid.starts_with(got[1])) << got[1];
  }
  // An authenticated relay keeps no such deadline: it idles past it and still echoes.
  auto relay = Connect("pass-one");
  ASSERT_TRUE(relay->Write("a"));
  ASSERT_EQ(relay->ReadN(1), "a");
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(relay->Write("still open"));
  EXPECT_EQ(relay->ReadN(10), "still open");
  relay.reset();
  EXPECT_TRUE(Eventually([&] { return test::OpenDescriptorCount() <= before; }, kWait, kPoll))
      << test::OpenDescriptorCount() << " descriptors, " << before << " before";
}

TEST_F(TrojanServerTest, ProxyProtocolHeaderGivesTheClientIp) {
  server_->StopServer();
  config::Set("proxy_protocol", "true");
  StartServer();
  TrojanTestClient c(port_, "127.0.0.1", 5s, "PROXY TCP4 203.0.113.9 127.0.0.1 5555 443\r\n");
  c.Write(TrojanRequest(Auth("pass-one"), 1, echo_.ip(), echo_.port()) + "p");
  ASSERT_EQ(c.ReadN(1), "p");
  auto alive = server_->GetAliveIPDatas();
  ASSERT_EQ(alive.size(), 1u);
  EXPECT_EQ(alive[0].Ips, std::vector<std::string>{"203.0.113.9"});

  server_->UpdateBlockIP(std::vector<std::string>{"203.0.113.9"});
  TrojanTestClient blocked(port_, "127.0.0.1", 5s, "PROXY TCP4 203.0.113.9 127.0.0.1 5556 443\r\n");
  blocked.Write(TrojanRequest(Auth("pass-one"), 1, echo_.ip(), echo_.port()) + "p");
  EXPECT_TRUE(blocked.ClosedByServer());
}

TEST_F(TrojanServerTest, StoppedServerRefusesNewConnectionsButOpenOnesRunOn) {
  auto open = Connect("pass-one");
  ASSERT_TRUE(open->Write("a"));
  ASSERT_EQ(open->ReadN(1), "a");
  server_->StopServer();
  EXPECT_ANY_THROW(TrojanTestClient(port_, "127.0.0.1", 1s));
  ASSERT_TRUE(open->Write("b"));
  EXPECT_EQ(open->ReadN(1), "b");
}

TEST_F(TrojanServerTest, StartFailsOnMissingCertificateOrBusyPort) {
  config::Set("cert_file", dir_ / "missing.crt");
  auto other = std::make_shared<TrojanServer>(pool_);
  other->UpdateNode(std::make_shared<paneldata::Node>());
  auto r = other->StartServer();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Cert File " + (dir_ / "missing.crt") + " Not Exist!!!\n");

  config::Set("cert_file", cert_.certFile);
  auto busy = std::make_shared<TrojanServer>(pool_);
  auto node = std::make_shared<paneldata::Node>();
  node->Port = port_;
  busy->UpdateNode(node);
  EXPECT_FALSE(busy->StartServer());

  auto outOfRange = std::make_shared<TrojanServer>(pool_);
  node->Port = 65536;  // would wrap round to port 0
  outOfRange->UpdateNode(node);
  auto bad = outOfRange->StartServer();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid port 65536");
}

}  // namespace
}  // namespace tarv::server::trojan
