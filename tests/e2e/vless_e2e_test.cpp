// The real binary as a VLESS node of a (fake) SSPanel-UIM panel, driven by Debian's `v2ray` as the client (its
// VLESS outbound behind a SOCKS5 inbound on loopback), and by a raw client for the inputs no real client sends.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <uuid/uuid.h>

#include "support/counting_forwarder.h"
#include "support/eventually.h"
#include "support/loopback_targets.h"
#include "support/net_clients.h"
#include "support/process.h"
#include "support/raw_tcp_client.h"
#include "support/socks5_client.h"
#include "support/sspanel_node.h"
#include "support/v2ray_program.h"

namespace tarv {
namespace {

using namespace std::chrono_literals;
using test::Echoes;
using test::Eventually;
using test::HttpReplyTarget;
using test::Socks5Stream;
using test::Socks5Udp;
using RawClient = test::RawTcpClient;
using test::CountingForwarder;

constexpr char kUuidOne[] = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr char kUuidTwo[] = "0e4c6f35-5b4b-4b36-9cf5-2b9f1c2d4a7e";
constexpr char kUnknownUuid[] = "11111111-2222-3333-4444-555555555555";
constexpr auto kWait = 15s;
constexpr auto kPoll = 50ms;

std::string UuidBytes(const char* text) {
  uuid_t u;
  uuid_parse(text, u);
  return std::string(reinterpret_cast<const char*>(u), 16);
}

// A VLESS request as a raw client writes it: version 0, the user's UUID, no addons, then `rest`.
std::string Request(const char* uuid, const std::string& rest) { return std::string(1, '\0') + UuidBytes(uuid) + rest; }
// Command and target 127.0.0.2:port after an empty addons block.
std::string TcpTo(uint16_t port, uint8_t cmd = 1) {
  return std::string{'\0', char(cmd), char(port >> 8), char(port & 0xff), 1, 127, 0, 0, 2};
}

struct NodeSetup {
  std::string network = "tcp";  // or "ws"
  bool tls = false;
  std::string path = "/vl";
  std::string extraConf;
};

class VLESSNode : public test::SSPanelNodeTest {
 protected:
  VLESSNode() : SSPanelNodeTest("VLESS_E2E_SHOW_LOG") {}

  static std::vector<test::SSPanelUser> Users(const std::vector<std::pair<int, std::string>>& list) {
    std::vector<test::SSPanelUser> users;
    for (const auto& [id, uuid] : list) users.push_back(test::SSPanelUser::Uuid(id, uuid));
    return users;
  }

  // A node of its own port each time: a test may start several in turn.
  void StartNode(const NodeSetup& setup) {
    setup_ = setup;
    port_ = test::FreeTcpPort();
    ScriptPanel({{"sort", 11},
                 {"server", "127.0.0.1;" + std::to_string(port_) + ";0;" + setup.network + ";" +
                                (setup.tls ? "tls" : "") + ";path=" + setup.path}},
                Users({{1, kUuidOne}, {2, kUuidTwo}}));
    RunNode("v2ray", "vless=true\nlog_level=debug\n" + setup.extraConf,
            "VLESS " + StartKind() + " start at 127.0.0.1:" + std::to_string(port_));
  }

  std::string StartKind() const {
    if (setup_.network == "ws") return setup_.tls ? "WS+TLS" : "WS";
    if (!setup_.tls) return "TCP";
    return setup_.extraConf.find("xtls=true") != std::string::npos ? "TCP+XTLS" : "TCP+TLS";
  }

  // `v2ray` with a SOCKS5 inbound (UDP on) and a VLESS outbound to the node (or to `viaPort`).
  uint16_t StartV2ray(const std::string& uuid = kUuidOne, uint16_t viaPort = 0, bool mux = false) {
    auto client =
        test::StartV2rayClient(dir_, R"({"protocol":"vless","settings":{"vnext":[{"address":"127.0.0.1","port":)" +
                                         std::to_string(viaPort ? viaPort : port_) + R"(,"users":[{"id":")" + uuid +
                                         R"(","encryption":"none"}]}]},"mux":{"enabled":)" + (mux ? "true" : "false") +
                                         R"(,"concurrency":8},"streamSettings":)" +
                                         test::V2rayStreamSettings(setup_.network, setup_.tls, setup_.path) + "}");
    clients_.push_back(std::move(client.process));
    return client.socks;
  }

  test::TcpEchoTarget echo_;
  test::UdpEchoTarget udpEcho_;
  NodeSetup setup_;
  std::vector<std::unique_ptr<test::Process>> clients_;
};

struct Transport {
  const char* name;
  NodeSetup node;
};
void PrintTo(const Transport& t, std::ostream* os) { *os << t.name; }

class VLESSInterop : public VLESSNode, public ::testing::WithParamInterface<Transport> {};

TEST_P(VLESSInterop, TcpAndUdpRoundTrips) {
  StartNode(GetParam().node);
  const uint16_t socks = StartV2ray();
  {
    Socks5Stream s(socks, echo_.ip(), echo_.port());
    ASSERT_TRUE(Echoes(s, "hello through vless")) << node_->Stderr();
    ASSERT_TRUE(Echoes(s, std::string(300000, 'v')));
    Socks5Stream second(socks, echo_.ip(), echo_.port());
    EXPECT_TRUE(Echoes(second, "a second connection"));
  }
  Socks5Udp udp(socks);
  for (const std::string& payload : std::vector<std::string>{"first datagram", "second", std::string(1400, 'u')}) {
    udp.SendTo(udpEcho_.ip(), udpEcho_.port(), payload);
    auto d = udp.Receive();
    ASSERT_TRUE(d) << payload.substr(0, 20) << node_->Stderr();
    EXPECT_EQ(d->payload, payload);
    EXPECT_EQ(d->fromIp, udpEcho_.ip());
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, VLESSInterop,
                         ::testing::Values(Transport{"Tcp", {}}, Transport{"Tls", {.tls = true}},
                                           Transport{"Ws", {.network = "ws"}},
                                           Transport{"WsTls", {.network = "ws", .tls = true}},
                                           // A plain TLS client of an XTLS listener is served as by a TLS one.
                                           Transport{"TlsOnXtlsListener", {.tls = true, .extraConf = "xtls=true\n"}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Upload is everything after the header (version, UUID counted; addons, command and target not), download
// everything after the 2-byte response header.
TEST_F(VLESSNode, TrafficAtThePanelIsTheStreamOnTheWire) {
  StartNode({});
  CountingForwarder wire(port_);
  const uint16_t socks = StartV2ray(kUuidOne, wire.port());
  {
    Socks5Stream s(socks, echo_.ip(), echo_.port());
    ASSERT_TRUE(Echoes(s, "counted"));
    ASSERT_TRUE(Echoes(s, std::string(100000, 'c')));
  }
  const int64_t header = 1 + 1 + 2 + 1 + 4;  // empty addons, command, port, type, IPv4 address
  ASSERT_TRUE(Eventually(
      [&] {
        auto t = panel_.ReportedTraffic()[1];
        return t.second > 0 && t.first == wire.up() - header && t.second == wire.down() - 2;
      },
      kWait, kPoll))
      << "reported " << panel_.ReportedTraffic()[1].first << "/" << panel_.ReportedTraffic()[1].second << ", wire "
      << wire.up() << "/" << wire.down();
  EXPECT_EQ(panel_.ReportedTraffic().count(2), 0u);
}

TEST_F(VLESSNode, UnknownClientsGetTheFallbackWithEveryByteRead) {
  StartNode({});
  {
    RawClient c(port_);
    ASSERT_TRUE(c.Write(Request(kUnknownUuid, "GET / HTTP/1.1\r\n\r\n")));
    EXPECT_EQ(c.ReadN(sizeof HttpReplyTarget::kReply - 1), HttpReplyTarget::kReply);
  }
  {
    RawClient c(port_);  // the version byte alone, then the end
    ASSERT_TRUE(c.Write(std::string(1, '\x05')));
    c.ShutdownWrite();
    EXPECT_TRUE(c.ClosedByServer());
  }
  ASSERT_TRUE(Eventually([&] { return fallback_.received().size() >= 2; }, kWait, kPoll));
  EXPECT_EQ(fallback_.received()[0].substr(0, 17), Request(kUnknownUuid, ""));
  EXPECT_EQ(fallback_.received()[1], std::string(1, '\x05'));

  // A real client with an unknown user ends up there too, and never at the target.
  const uint16_t socks = StartV2ray(kUnknownUuid);
  Socks5Stream s(socks, echo_.ip(), echo_.port());
  EXPECT_FALSE(Echoes(s, "nobody"));
  EXPECT_EQ(echo_.accepted(), 0);
}

TEST_F(VLESSNode, RemovedUserLosesNewConnections) {
  StartNode({});
  const uint16_t socks = StartV2ray(kUuidTwo);
  ASSERT_TRUE(test::Reaches(socks, echo_));
  SetPanelUsers(Users({{1, kUuidOne}}));
  ASSERT_TRUE(node_->WaitForStderr(
      [](const std::string& log) { return log.find("current user num: 1") != std::string::npos; }, kWait));
  const int before = echo_.accepted();
  EXPECT_FALSE(test::Reaches(socks, echo_));
  EXPECT_EQ(echo_.accepted(), before);
  // Its UUID now belongs to nobody: the fallback answers it.
  RawClient c(port_);
  ASSERT_TRUE(c.Write(Request(kUuidTwo, TcpTo(echo_.port()))));
  EXPECT_EQ(c.ReadN(sizeof HttpReplyTarget::kReply - 1), HttpReplyTarget::kReply);
}

TEST_F(VLESSNode, ResponseHeaderEchoesTheVersionAheadOfTheFirstBytes) {
  StartNode({});
  RawClient c(port_);
  std::string req = Request(kUuidOne, TcpTo(echo_.port()) + "ping");
  req[0] = '\x07';
  ASSERT_TRUE(c.Write(req));
  EXPECT_EQ(c.ReadN(6), std::string("\x07\x00ping", 6));
  ASSERT_TRUE(c.Write("pong"));
  EXPECT_EQ(c.ReadN(4), "pong");
}

TEST_F(VLESSNode, BadClientsEndTheirConnectionOnlyAndLeaveNoDescriptors) {
  StartNode({});
  const uint16_t socks = StartV2ray();
  Socks5Stream bystander(socks, echo_.ip(), echo_.port());
  ASSERT_TRUE(Echoes(bystander, "warm up"));
  const int before = test::OpenDescriptorCount(node_->Pid());
  const std::string good = TcpTo(echo_.port());
  const std::string udpEcho = TcpTo(udpEcho_.port(), 2);
  for (int round = 0; round < 5; ++round) {
    for (size_t cut = 0; cut < good.size(); ++cut) {  // header cut anywhere
      RawClient c(port_);
      c.Write(Request(kUuidOne, good.substr(0, cut)));
      c.ShutdownWrite();
      EXPECT_TRUE(c.ClosedByServer()) << cut;
    }
    for (const std::string& bad : {std::string("\x03\x0a\x05x", 4) + good.substr(1),    // addons cut in a field
                                   std::string("\x00\x01\x00\x50\x04", 5),              // address type 4
                                   std::string("\x00\x09", 2) + good.substr(2),         // unknown command
                                   std::string("\x00\x03\x00\x04\x00\x01\x09\x00", 8),  // Mux frame, status 9
                                   udpEcho + std::string("\x23\x28", 2) + std::string(100, 'x')}) {  // 9000 bytes
      RawClient c(port_);
      c.Write(Request(kUuidOne, bad));
      EXPECT_TRUE(c.ClosedByServer());
    }
  }
  EXPECT_TRUE(Echoes(bystander, "unaffected"));
  EXPECT_EQ(udpEcho_.received(), 0);
  // The node's log reaches this process through a pipe read by a thread of its own, which may lag on a busy machine.
  for (const char* line : {"Parse VLESS request failed: wrong addr type: 4",
                           "Parse VLESS request failed: invalid addons", "cmd wrong: 9"}) {
    EXPECT_TRUE(node_->WaitForStderr(line, 5s)) << line;
  }
  EXPECT_TRUE(Eventually([&] { return test::OpenDescriptorCount(node_->Pid()) <= before; }, 10s, kPoll))
      << test::OpenDescriptorCount(node_->Pid()) << " descriptors, " << before << " before";
}

// v2ray's Mux carries several streams and a UDP target through one connection.
TEST_F(VLESSNode, MuxCarriesConcurrentStreamsAndUdp) {
  StartNode({.tls = true});
  const uint16_t socks = StartV2ray(kUuidOne, 0, true);
  std::vector<std::unique_ptr<Socks5Stream>> streams;
  for (int i = 0; i < 4; ++i) streams.push_back(std::make_unique<Socks5Stream>(socks, echo_.ip(), echo_.port()));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(Echoes(*streams[i], "stream " + std::to_string(i))) << node_->Stderr();
  ASSERT_TRUE(Echoes(*streams[0], std::string(100000, 'm')));
  EXPECT_TRUE(Echoes(*streams[3], "still here"));
  Socks5Udp udp(socks);
  udp.SendTo(udpEcho_.ip(), udpEcho_.port(), "datagram through mux");
  auto d = udp.Receive();
  ASSERT_TRUE(d) << node_->Stderr();
  EXPECT_EQ(d->payload, "datagram through mux");
  // A refused destination stays refused inside Mux: the panel on 127.0.0.1 never answers through it.
  Socks5Stream refused(socks, "127.0.0.1", panel_.Port());
  refused.Write("GET /mod_mu/func/block_ip HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(refused.ReadN(4), "");
}

TEST_F(VLESSNode, WebSocketRefusesAnotherOrigin) {
  StartNode({.network = "ws", .path = "/vl"});
  EXPECT_EQ(test::WsTestClient::TryUpgrade(port_, "/vl", {{"Origin", "http://elsewhere.example"}}).status, 403);
  EXPECT_EQ(test::WsTestClient::TryUpgrade(port_, "/vl").status, 101);
}

// ---- XTLS, with a client of our own (no XTLS-capable client is packaged) ----

// An inner TLS record: type, version 3.3, length, body.
std::string Record(uint8_t type, const std::string& body) {
  return std::string{char(type), 3, 3, char(body.size() >> 8), char(body.size() & 0xff)} + body;
}

// A TLS client that follows the splicing rules of the node's XTLS buffer from its own side: each direction goes
// through TLS up to the end of the first inner application-data record, then on the bare socket.
class XtlsTestClient {
 public:
  explicit XtlsTestClient(uint16_t port) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    if (SSL_connect(ssl_) != 1) throw std::runtime_error("tls handshake");
  }
  ~XtlsTestClient() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    ::close(fd_);
  }
  void WriteTls(const std::string& b) { SSL_write(ssl_, b.data(), int(b.size())); }
  void WriteRaw(const std::string& b) { ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL); }
  // Reads n bytes through TLS until `tlsBytes` have come that way, the rest from the bare socket.
  std::string Read(size_t n, size_t tlsBytes) {
    std::string out;
    char buf[4096];
    while (out.size() < n) {
      const bool viaTls = got_ < tlsBytes;
      const size_t want = std::min(sizeof buf, viaTls ? tlsBytes - got_ : n - out.size());
      const int r = viaTls ? SSL_read(ssl_, buf, int(want)) : int(::recv(fd_, buf, want, 0));
      if (r <= 0) break;
      out.append(buf, size_t(r));
      got_ += size_t(r);
    }
    return out;
  }
  bool ClosedByServer() {
    char b[256];
    for (int i = 0; i < 100; ++i) {
      const int r = SSL_read(ssl_, b, sizeof b);
      if (r <= 0) return SSL_get_error(ssl_, r) != SSL_ERROR_WANT_READ;
    }
    return false;
  }

 private:
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  size_t got_ = 0;
};

// The addons block asking for a flow.
std::string FlowAddons(const std::string& flow) {
  return std::string{char(flow.size() + 2), 0x0a, char(flow.size())} + flow;
}

class VLESSXtls : public VLESSNode {
 protected:
  void StartXtls(const std::string& flow, bool xtls = true) {
    StartNode({.tls = true, .extraConf = std::string(xtls ? "xtls=true\n" : "") + "vless_flow=" + flow + "\n"});
  }
  // Version, UUID, the flow's addons, command and the echo target.
  std::string Header(const std::string& flow, uint8_t cmd = 1, uint16_t port = 0) {
    const std::string target = TcpTo(port ? port : echo_.port(), cmd).substr(1);
    return Request(kUuidOne, "").substr(0, 17) + FlowAddons(flow) + (cmd == 3 ? target.substr(0, 1) : target);
  }
};

TEST_F(VLESSXtls, MatchingFlowSwitchesEachDirectionAfterTheFirstApplicationRecord) {
  for (const char* flow : {"xtls-rprx-direct", "xtls-rprx-origin"}) {
    SCOPED_TRACE(flow);
    if (node_) node_->Kill();
    StartXtls(flow);
    XtlsTestClient c(port_);
    const std::string hello = Record(22, "inner hello"), first = Record(23, "first data");
    const std::string later = Record(23, std::string(3000, 'r')) + Record(23, "more");
    c.WriteTls(Header(flow) + hello);
    c.WriteTls(first);  // the client's switch point
    c.WriteRaw(later);  // would be a broken outer record were the node still reading TLS
    // The echo sends it all back: the response header and the two records through TLS, the rest bare.
    const std::string all = std::string("\0\0", 2) + hello + first + later;
    EXPECT_EQ(c.Read(all.size(), 2 + hello.size() + first.size()), all) << node_->Stderr();
  }
}

TEST_F(VLESSXtls, OriginModeEndsAConnectionThatStopsCarryingRecords) {
  StartXtls("xtls-rprx-origin");
  XtlsTestClient c(port_);
  const std::string first = Record(23, "first");
  c.WriteTls(Header("xtls-rprx-origin") + first);
  ASSERT_EQ(c.Read(2 + first.size(), 2 + first.size()), std::string("\0\0", 2) + first);
  c.WriteRaw("GET / HTTP/1.1\r\n\r\n");  // not a TLS record
  // The node ends the connection (a TLS close alert may still come) and the bytes never reach the target.
  const std::string after = c.Read(1000, 0);
  EXPECT_LT(after.size(), 1000u);
  EXPECT_EQ(after.find("GET"), std::string::npos);
}

TEST_F(VLESSXtls, RefusalsAndWrongFlows) {
  struct Case {
    const char* name;
    std::string vlessFlow;
    bool xtls;
    std::string flow;
    uint8_t cmd;
    bool served;
    std::string log;
  };
  const std::vector<Case> cases = {
      {"unknown flow", "xtls-rprx-direct", true, "xtls-rprx-splice", 1, false, "unknown request flow xtls-rprx-splice"},
      {"another valid flow is only logged", "xtls-rprx-direct", true, "xtls-rprx-origin", 1, true,
       "wrong flow: xtls-rprx-origin , must be using flow: xtls-rprx-direct"},
      {"no flow configured", "", true, "xtls-rprx-direct", 1, true,
       "wrong flow: xtls-rprx-direct , must be using flow:"},
      {"UDP", "xtls-rprx-direct", true, "xtls-rprx-direct", 2, false, "xtls-rprx-direct doesn't support UDP"},
      {"Mux", "xtls-rprx-origin", true, "xtls-rprx-origin", 3, false, "xtls-rprx-origin doesn't support Mux"},
      {"plain TLS listener", "xtls-rprx-direct", false, "xtls-rprx-direct", 1, false,
       "failed to use xtls-rprx-direct, maybe is not \"xtls\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (node_) node_->Kill();
    StartXtls(c.vlessFlow, c.xtls);
    XtlsTestClient client(port_);
    const uint16_t port = c.cmd == 2 ? udpEcho_.port() : echo_.port();
    const std::string data = Record(23, "plain");
    client.WriteTls(Header(c.flow, c.cmd, port) + (c.cmd == 2 ? std::string{0, char(data.size())} : "") + data);
    if (c.served) {
      // Served without XTLS: everything comes back through TLS.
      EXPECT_EQ(client.Read(2 + data.size(), 2 + data.size()), std::string("\0\0", 2) + data);
    } else {
      EXPECT_TRUE(client.ClosedByServer());
    }
    EXPECT_TRUE(node_->WaitForStderr(c.log, 5s)) << node_->Stderr();
  }
}

}  // namespace
}  // namespace tarv
