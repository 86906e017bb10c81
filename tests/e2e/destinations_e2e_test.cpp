// The destinations no user may reach, tried through every protocol path of the real binary as an authenticated
// user would: the node's own addresses in every spelling, private and link-local networks, the local names, and
// names whose DNS answers (from a fake DNS server the node asks) are any of them. Each node allows its test
// targets' block (127.0.0.2/31, 127.0.0.4/32) and nothing more, so every refusal below is the default set's, and
// the echo on 127.0.0.2 shows each path carries traffic while its neighbour 127.0.0.5 stays refused.
//
// A refusal is seen in the node's debug line naming the block; a spy listening on every address (:: and 0.0.0.0)
// at the destinations' port shows that nothing arrived by any spelling, and the metrics endpoint on 127.0.0.1
// answers nobody through the proxy.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/eventually.h"
#include "support/fake_dns.h"
#include "support/loopback_targets.h"
#include "support/net_clients.h"
#include "support/process.h"
#include "support/socks5_client.h"
#include "support/sspanel_node.h"
#include "support/trojan_client.h"
#include "support/v2ray_program.h"

namespace tarv {
namespace {

using namespace std::chrono_literals;

constexpr char kUuid[] = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr char kTrojanPassword[] = "pw-table";
// The fake DNS the nodes ask listens on port 53 (the nodes' DNS servers always do), each test's on an address of
// its own from here on, since the tests run at once.
constexpr int kFirstDnsIp = 9;
constexpr int kLastDnsIp = 40;

// Every destination a default node refuses. Names resolve through the fake DNS (see DnsAnswers).
const std::vector<std::string> kRefused = {
    "0.0.0.0",
    "::",
    "::1",
    "127.0.0.1",
    "127.1.2.3",
    "127.0.0.5",
    "::127.0.0.1",
    "::ffff:127.0.0.1",
    "169.254.169.254",
    "::ffff:169.254.169.254",
    "10.0.0.1",
    "172.16.0.1",
    "192.168.1.1",
    "100.64.0.1",
    "198.18.0.1",
    "224.0.0.1",
    "fe80::1",
    "fc00::1",
    "ff02::1",
    "localhost",
    "db.localhost",
    "zero.test",
    "loop.test",
    "metadata.test",
    "lan.test",
    "private-only.test",
};

void DnsAnswers(test::FakeDnsServer& dns) {
  dns.SetA("echo.test", "127.0.0.2");
  dns.SetA("zero.test", "0.0.0.0");
  dns.SetA("loop.test", "127.0.0.1");
  dns.SetA("metadata.test", "169.254.169.254");
  dns.SetA("lan.test", "10.1.2.3");
  dns.SetAnswer("private-only.test", {0, {{"", 1, "10.0.0.7"}, {"", 1, "192.168.0.7"}}});
}

// The destinations that answer: the echo targets, by address and by name.
bool IsEcho(const std::string& host) { return host == "127.0.0.2" || host == "echo.test"; }

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// One way a user reaches destinations through the node: opens a TCP stream or sends a datagram to host:port.
struct Path {
  std::string name;
  bool udp = false;
  // Sends "probe" to host:port; keeps what it opened until the next call. For the echo target it returns the
  // reply (empty when none came).
  std::function<std::string(const std::string& host, uint16_t port)> send;
  // The echo is also asked for by name (a SOCKS5 client's UDP reply to a name carries the name, which the test
  // client does not read).
  bool echoByName = true;
};

class DestinationTable : public test::SSPanelNodeTest {
 protected:
  DestinationTable() : SSPanelNodeTest("DESTINATIONS_E2E_SHOW_LOG") {}

  void SetUp() override {
    for (int last = kFirstDnsIp; !dns_ && last <= kLastDnsIp; ++last) {
      try {
        dnsIp_ = "127.0.0." + std::to_string(last);
        dns_ = std::make_unique<test::FakeDnsServer>(dnsIp_, 53);
      } catch (const std::exception&) {}
    }
    if (!dns_) GTEST_SKIP() << "no loopback address free for a fake DNS on port 53 (it needs root)";
    DnsAnswers(*dns_);
  }

  std::string NodeConf(const std::string& extra = "") const {
    return "log_level=debug\ndefault_dns=" + dnsIp_ + "\n" + extra;
  }

  // Every refused destination through `path` gives one more refusal line and nothing at the spies; the echo
  // target answers.
  void Walk(const Path& path) {
    SCOPED_TRACE(path.name);
    const uint16_t echoPort = path.udp ? udpEcho_.port() : echo_.port();
    EXPECT_EQ(path.send("127.0.0.2", echoPort), "probe") << node_->Stderr();
    if (path.echoByName) EXPECT_EQ(path.send("echo.test", echoPort), "probe");
    const uint16_t spyPort = path.udp ? udpSpy_.port() : tcpSpy_.port();
    for (const auto& host : kRefused) {
      const size_t before = Count(node_->Stderr(), "Refused destination");
      path.send(host, spyPort);
      EXPECT_TRUE(test::Eventually([&] { return Count(node_->Stderr(), "Refused destination") > before; }, 5s, 20ms))
          << host;
    }
    EXPECT_EQ(tcpSpy_.accepted(), 0);
    EXPECT_EQ(udpSpy_.received(), 0);
  }

  // A TCP path through a SOCKS5 client program.
  static Path SocksTcp(std::string name, uint16_t socks) {
    auto open = std::make_shared<std::unique_ptr<test::Socks5Stream>>();
    return {std::move(name), false, [socks, open](const std::string& host, uint16_t port) {
              open->reset();
              try {
                *open = std::make_unique<test::Socks5Stream>(socks, host, port, 3s);
              } catch (const std::exception&) {
                return std::string();
              }
              (*open)->Write("probe");
              return IsEcho(host) ? (*open)->ReadN(5) : std::string();
            }};
  }
  // A UDP path through a SOCKS5 client program: one association for every datagram.
  static Path SocksUdp(std::string name, uint16_t socks) {
    auto udp = std::make_shared<test::Socks5Udp>(socks, 3s);
    return {std::move(name), true,
            [udp](const std::string& host, uint16_t port) {
              udp->SendTo(host, port, "probe");
              if (!IsEcho(host)) return std::string();
              auto d = udp->Receive();
              return d ? d->payload : std::string();
            },
            false};
  }

  // `v2ray` with an outbound of `protocol` to the node for the user object `user`; its SOCKS5 port.
  uint16_t StartV2ray(const std::string& protocol, const std::string& user, bool mux, bool tls) {
    auto client = test::StartV2rayClient(
        dir_, R"({"protocol":")" + protocol + R"(","settings":{"vnext":[{"address":"127.0.0.1","port":)" +
                  std::to_string(port_) + R"(,"users":[)" + user + R"(]}]},"mux":{"enabled":)" +
                  (mux ? "true" : "false") + R"(,"concurrency":8},"streamSettings":)" +
                  test::V2rayStreamSettings("tcp", tls, "/") + "}");
    clients_.push_back(std::move(client.process));
    return client.socks;
  }

  // Both paths of a SOCKS5 client program.
  void WalkSocks(const std::string& kind, uint16_t socks) {
    Walk(SocksTcp(kind + " tcp", socks));
    Walk(SocksUdp(kind + " udp", socks));
  }

  std::string dnsIp_;
  std::unique_ptr<test::FakeDnsServer> dns_;
  test::TcpEchoTarget echo_;
  test::UdpEchoTarget udpEcho_;
  // On every address: whatever spelling of the node's own addresses got through would land here.
  test::TcpEchoTarget tcpSpy_{"::"};
  test::UdpEchoTarget udpSpy_{"::"};
  std::vector<std::unique_ptr<test::Process>> clients_;
};

TEST_F(DestinationTable, TrojanTcpAndUdp) {
  const uint16_t metrics = test::FreeTcpPort();
  ScriptPanel({{"type", "trojan"}, {"server", "127.0.0.1;port=" + std::to_string(port_)}},
              {test::SSPanelUser::Trojan(1, kTrojanPassword)});
  RunNode("trojan", NodeConf("metrics_listen=127.0.0.1:" + std::to_string(metrics) + "\n"),
          "Trojan start at 127.0.0.1:" + std::to_string(port_));
  const std::string auth = test::SSPanelUser::Trojan(1, kTrojanPassword).sha224uuid;

  auto open = std::make_shared<std::unique_ptr<test::TrojanTestClient>>();
  const uint16_t node = port_;
  Walk({"trojan tcp", false, [&, open, node](const std::string& host, uint16_t port) {
          *open = std::make_unique<test::TrojanTestClient>(node, "127.0.0.1", 3s);
          (*open)->Write(test::TrojanRequest(auth, 1, host, port) + "probe");
          return IsEcho(host) ? (*open)->ReadN(5) : std::string();
        }});

  test::TrojanTestClient assoc(port_, "127.0.0.1", 3s);
  ASSERT_TRUE(assoc.Write(test::TrojanRequest(auth, 3, "0.0.0.0", 0)));
  Walk({"trojan udp", true, [&](const std::string& host, uint16_t port) {
          assoc.Write(test::TrojanUdpFrame(host, port, "probe"));
          if (!IsEcho(host)) return std::string();
          const std::string frame = assoc.ReadN(11 + 5);
          return frame.size() == 16 ? frame.substr(11) : std::string();
        }});

  // The metrics endpoint, bound to 127.0.0.1 only, answers nobody through the proxy in any spelling.
  for (const char* host : {"127.0.0.1", "0.0.0.0", "::ffff:127.0.0.1", "localhost"}) {
    test::TrojanTestClient c(port_, "127.0.0.1", 2s);
    c.Write(test::TrojanRequest(auth, 1, host, metrics) + "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string got;
    EXPECT_TRUE(c.ClosedByServer(&got)) << host;
    EXPECT_EQ(got, "") << host;
  }
}

TEST_F(DestinationTable, VlessTcpUdpAndMux) {
  ScriptPanel({{"sort", 11}, {"server", "127.0.0.1;" + std::to_string(port_) + ";0;tcp;tls;path=/"}},
              {test::SSPanelUser::Uuid(1, kUuid)});
  RunNode("v2ray", NodeConf("vless=true\n"), "VLESS TCP+TLS start at 127.0.0.1:" + std::to_string(port_));
  for (bool mux : {false, true}) {
    WalkSocks(mux ? "vless mux" : "vless",
              StartV2ray("vless", R"({"id":")" + std::string(kUuid) + R"(","encryption":"none"})", mux, true));
  }
}

TEST_F(DestinationTable, VmessAeadAndMux) {
  ScriptPanel({{"sort", 11}, {"server", "127.0.0.1;" + std::to_string(port_) + ";0;tcp;;path=/"}},
              {test::SSPanelUser::Uuid(1, kUuid)});
  RunNode("v2ray", NodeConf("vmess_aead=true\n"), "VMess TCP start at 127.0.0.1:" + std::to_string(port_));
  const std::string user = R"({"id":")" + std::string(kUuid) + R"(","alterId":0,"security":"aes-128-gcm"})";
  for (bool mux : {false, true}) WalkSocks(mux ? "vmess mux" : "vmess aead", StartV2ray("vmess", user, mux, false));
  // The paths were the ones named.
  EXPECT_THAT(node_->Stderr(), ::testing::HasSubstr("VMess AEAD Auth success"));
  EXPECT_THAT(node_->Stderr(), ::testing::HasSubstr("Handle Mux New"));
}

TEST_F(DestinationTable, VmessLegacy) {
  ScriptPanel({{"sort", 11}, {"server", "127.0.0.1;" + std::to_string(port_) + ";2;tcp;;path=/"}},
              {test::SSPanelUser::Uuid(1, kUuid)});
  RunNode("v2ray", NodeConf(), "VMess TCP start at 127.0.0.1:" + std::to_string(port_));
  WalkSocks("vmess legacy",
            StartV2ray("vmess", R"({"id":")" + std::string(kUuid) + R"(","alterId":2,"security":"aes-128-gcm"})", false,
                       false));
  EXPECT_THAT(node_->Stderr(), ::testing::HasSubstr("VMess+MD5 Authed"));
  EXPECT_THAT(node_->Stderr(), ::testing::Not(::testing::HasSubstr("VMess AEAD Auth success")));
}

TEST_F(DestinationTable, ShadowsocksTcpAndUdp) {
  const uint16_t ssPort = test::FreePort();
  ScriptPanel({{"server", "shadowsocks node"}, {"sort", 0}},
              {test::SSPanelUser::Shadowsocks(1, "pw-ss", ssPort, "aes-256-gcm")});
  RunNode("ss", NodeConf(), "start ss port: " + std::to_string(ssPort));
  const uint16_t socks = test::FreePort();
  clients_.push_back(
      test::Process::Start({.path = "ss-local",
                            .args = {"-s", "127.0.0.1", "-p", std::to_string(ssPort), "-l", std::to_string(socks), "-b",
                                     "127.0.0.1", "-k", "pw-ss", "-m", "aes-256-gcm", "-u", "-t", "60"}}));
  ASSERT_TRUE(test::WaitForTcpPort(socks, 5s)) << clients_.back()->Stderr();
  WalkSocks("shadowsocks", socks);
}

}  // namespace
}  // namespace tarv
