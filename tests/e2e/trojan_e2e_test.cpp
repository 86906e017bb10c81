// The real binary as a Trojan node of a (fake) SSPanel-UIM panel, driven by the real Trojan clients of Debian:
// the `trojan` program in client mode and `v2ray` with a Trojan outbound, each exposing SOCKS5 on loopback.
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "panel/paneldata/paneldata.h"
#include "support/eventually.h"
#include "support/loopback_targets.h"
#include "support/net_clients.h"
#include "support/process.h"
#include "support/socks5_client.h"
#include "support/sspanel_node.h"
#include "support/trojan_client.h"
#include "support/trojan_program.h"
#include "support/v2ray_program.h"

namespace tarv {
namespace {

using namespace std::chrono_literals;
using test::Echoes;
using test::Eventually;
using test::HttpReplyTarget;
using test::kTrojanHeaderIPv4;
using test::Socks5Stream;
using test::Socks5Udp;

struct PanelUser {
  int64_t id;
  std::string password;
  int64_t connector = 0;
};

// How long to wait for the node's reports and descriptors, and how often to look.
constexpr auto kWait = 15s;
constexpr auto kPoll = 50ms;

class TrojanNode : public test::SSPanelNodeTest {
 protected:
  TrojanNode() : SSPanelNodeTest("TROJAN_E2E_SHOW_LOG") {}

  void SetUp() override {
    ScriptPanel({{"type", "trojan"}, {"server", "127.0.0.1;port=" + std::to_string(port_) + "|host=node.test"}}, {});
    SetUsers({{1, "pw-one"}, {2, "pw-two", /*connector=*/1}, {3, "pw-three"}});
    RunNode("trojan", "auth_timeout=3\n", "Trojan start at 127.0.0.1:" + std::to_string(port_));
  }

  void SetUsers(const std::vector<PanelUser>& users) {
    std::vector<test::SSPanelUser> rows;
    for (const auto& u : users) rows.push_back(test::SSPanelUser::Trojan(u.id, u.password, u.connector));
    SetPanelUsers(rows);
  }

  // Waits until the node has fetched the users twice since now, so the current list is in force.
  void WaitForUsersApplied() {
    const size_t seen = panel_.Count("GET", "/mod_mu/users");
    ASSERT_TRUE(panel_.WaitFor("GET", "/mod_mu/users", 10s, seen + 2));
    std::this_thread::sleep_for(200ms);
  }

  // The `trojan` program as a client: SOCKS5 on a port of its own.
  uint16_t StartTrojanClient(const std::string& password) {
    auto client = test::StartTrojanClient(dir_, {.nodePort = port_, .password = password, .alpn = true});
    clients_.push_back(std::move(client.process));
    return client.socks;
  }

  // `v2ray` with a SOCKS5 inbound (UDP on) and a Trojan outbound sent from `source`.
  uint16_t StartV2ray(const std::string& password, const std::string& source = "127.0.0.1") {
    auto client = test::StartV2rayClient(dir_, R"({"protocol":"trojan","sendThrough":")" + source +
                                                   R"(","settings":{"servers":[{"address":"127.0.0.1","port":)" +
                                                   std::to_string(port_) + R"(,"password":")" + password +
                                                   R"("}]},"streamSettings":)" +
                                                   test::V2rayStreamSettings("tcp", true, "/") + "}");
    clients_.push_back(std::move(client.process));
    return client.socks;
  }

  // Upload and download per user id, summed over every traffic report so far.
  std::map<int64_t, std::pair<int64_t, int64_t>> ReportedTraffic() { return panel_.ReportedTraffic(); }

  test::TcpEchoTarget echo_;
  test::UdpEchoTarget udpEcho_;
  std::vector<std::unique_ptr<test::Process>> clients_;
};

TEST_F(TrojanNode, BothClientsRoundTripAndTrafficIsReportedPerUser) {
  const uint16_t trojan = StartTrojanClient("pw-one");
  const uint16_t v2ray = StartV2ray("pw-three");
  const std::string small = "hello through trojan";
  const std::string big(300000, 'z');
  {
    Socks5Stream a(trojan, echo_.ip(), echo_.port());
    ASSERT_TRUE(Echoes(a, small));
    ASSERT_TRUE(Echoes(a, big));
    Socks5Stream b(v2ray, echo_.ip(), echo_.port());
    ASSERT_TRUE(Echoes(b, big));
    // While both are open the node reports the users' client IPs.
    ASSERT_TRUE(panel_.WaitFor("POST", "/mod_mu/users/aliveip", 10s));
  }
  const int64_t one = int64_t(small.size() + big.size());
  const int64_t three = int64_t(big.size());
  ASSERT_TRUE(Eventually(
      [&] {
        auto t = ReportedTraffic();
        return t[1] == std::make_pair(kTrojanHeaderIPv4 + one, one) &&
               t[3] == std::make_pair(kTrojanHeaderIPv4 + three, three);
      },
      kWait, kPoll))
      << "reported: " << ReportedTraffic()[1].first << "/" << ReportedTraffic()[1].second << " and "
      << ReportedTraffic()[3].first << "/" << ReportedTraffic()[3].second;
  EXPECT_EQ(ReportedTraffic().count(2), 0u);
  auto alive = panel_.Requests("POST", "/mod_mu/users/aliveip");
  EXPECT_THAT(alive.front().Body, ::testing::HasSubstr(R"({"ip":"127.0.0.1","user_id":1})"));
}

TEST_F(TrojanNode, UdpRoundTripThroughV2raySocks) {
  const uint16_t v2ray = StartV2ray("pw-one");
  Socks5Udp udp(v2ray);
  for (const std::string& payload : std::vector<std::string>{"first datagram", "second", std::string(1400, 'u')}) {
    udp.SendTo(udpEcho_.ip(), udpEcho_.port(), payload);
    auto d = udp.Receive();
    ASSERT_TRUE(d) << payload.substr(0, 20);
    EXPECT_EQ(d->payload, payload);
    EXPECT_EQ(d->fromIp, udpEcho_.ip());
    EXPECT_EQ(d->fromPort, udpEcho_.port());
  }
}

TEST_F(TrojanNode, UnknownPasswordReachesTheFallbackThroughTheSameConnection) {
  const uint16_t trojan = StartTrojanClient("not-a-user");
  Socks5Stream s(trojan, echo_.ip(), echo_.port());
  ASSERT_TRUE(s.Write("GET / HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(s.ReadN(sizeof HttpReplyTarget::kReply - 1), HttpReplyTarget::kReply);
  ASSERT_EQ(fallback_.received().size(), 1u);
  // The fallback saw the client's bytes from the first: the credential it sent, then its request.
  EXPECT_EQ(fallback_.received()[0].substr(0, 56), panel::paneldata::PasswordToTrojanAuthStr("not-a-user"));
  EXPECT_EQ(echo_.accepted(), 0);
}

TEST_F(TrojanNode, RemovedUserKeepsItsOpenConnectionButCannotOpenNewOnes) {
  const uint16_t trojan = StartTrojanClient("pw-three");
  Socks5Stream open(trojan, echo_.ip(), echo_.port());
  ASSERT_TRUE(Echoes(open, "before"));

  SetUsers({{1, "pw-one"}, {2, "pw-two", 1}});
  WaitForUsersApplied();

  Socks5Stream fresh(trojan, echo_.ip(), echo_.port());
  ASSERT_TRUE(fresh.Write("new connection"));
  EXPECT_EQ(fresh.ReadN(sizeof HttpReplyTarget::kReply - 1), HttpReplyTarget::kReply)
      << "a removed user's credential goes to the fallback";
  EXPECT_TRUE(Echoes(open, "still relayed"));
}

TEST_F(TrojanNode, ConnLimitRefusesASecondClientIp) {
  const uint16_t first = StartV2ray("pw-two", "127.0.0.1");
  const uint16_t second = StartV2ray("pw-two", "127.0.0.5");
  auto held = std::make_unique<Socks5Stream>(first, echo_.ip(), echo_.port());
  ASSERT_TRUE(Echoes(*held, "first ip"));

  {
    Socks5Stream refused(second, echo_.ip(), echo_.port());
    refused.Write("second ip");
    std::string got;
    EXPECT_TRUE(refused.Ended(&got));
    EXPECT_EQ(got, "");
  }
  // Another connection from the IP already admitted is fine.
  Socks5Stream sameIp(first, echo_.ip(), echo_.port());
  EXPECT_TRUE(Echoes(sameIp, "first ip again"));

  held.reset();
  sameIp.Close();
  EXPECT_TRUE(Eventually(
      [&] {
        Socks5Stream later(second, echo_.ip(), echo_.port(), 1s);
        return Echoes(later, "second ip later");
      },
      kWait, kPoll));
}

TEST_F(TrojanNode, BadClientsLeaveNoDescriptorsBehind) {
  const uint16_t trojan = StartTrojanClient("pw-one");
  Socks5Stream bystander(trojan, echo_.ip(), echo_.port());
  ASSERT_TRUE(Echoes(bystander, "warm up"));
  // The sync loop's panel connections come and go on their own schedule: they are left out of the count.
  auto descriptors = [&] {
    return test::OpenDescriptorCount(node_->Pid()) - test::ConnectionsToPortCount(node_->Pid(), panel_.Port());
  };
  const int before = descriptors();

  const std::string auth = panel::paneldata::PasswordToTrojanAuthStr("pw-one");
  const std::vector<std::string> bad = {
      std::string(56, 'G') + "\r\n",                                  // 56 bytes, not hex: fallback
      auth + "\r\n\x01\x01",                                          // stops mid-header
      test::TrojanRequest(auth, 2, echo_.ip(), echo_.port()),         // unknown command
      test::TrojanRequest(auth, 3, udpEcho_.ip(), udpEcho_.port()) +  // UDP frame over 8192
          test::TrojanUdpFrame(udpEcho_.ip(), udpEcho_.port(), std::string(9000, 'o')),
  };
  for (int round = 0; round < 25; ++round) {
    for (const auto& bytes : bad) {
      test::TrojanTestClient c(port_);
      c.Write(bytes);
      c.Shutdown();
      EXPECT_TRUE(c.ClosedByServer());
    }
    test::TrojanTestClient midRelay(port_);
    midRelay.Write(test::TrojanRequest(auth, 1, echo_.ip(), echo_.port()) + std::string(20000, 'r'));
    midRelay.Abort();
  }
  EXPECT_TRUE(Echoes(bystander, "unaffected"));
  EXPECT_TRUE(node_->WaitForStderr(" cmd wrong: 2\n", 5s)) << node_->Stderr();
  EXPECT_TRUE(Eventually([&] { return descriptors() <= before; }, 5s, kPoll))
      << descriptors() << " descriptors, " << before << " before";
}

// `auth_timeout` bounds the unauthenticated phase of every connection (3 s here); an authenticated relay that
// idles longer is left alone.
// A visitor inside TLS goes to the fallback (a short start after a second's patience); one that never finishes
// its handshake is drained: kept open, unanswered, past auth_timeout, until it goes. Neither holds anything once
// its client has gone.
TEST_F(TrojanNode, ClientsThatNeverAuthenticateGoToTheFallbackOrAreDrained) {
  const uint16_t trojan = StartTrojanClient("pw-one");
  Socks5Stream relay(trojan, echo_.ip(), echo_.port());
  ASSERT_TRUE(Echoes(relay, "warm up"));
  // Only the connections accepted on the node's port are counted: the sync loop's panel connections come and
  // go on their own schedule.
  auto accepted = [&] { return test::AcceptedConnectionCount(node_->Pid(), port_); };
  const int before = accepted();
  ASSERT_GE(before, 1);  // the relay

  const std::string half = panel::paneldata::PasswordToTrojanAuthStr("pw-one").substr(0, 20);
  std::vector<std::unique_ptr<test::TrojanTestClient>> halfCredential;
  for (int i = 0; i < 20; ++i) {
    halfCredential.push_back(std::make_unique<test::TrojanTestClient>(port_, "127.0.0.1", 10s));
    halfCredential.back()->Write(half);
  }
  boost::asio::io_context ctx;
  std::vector<boost::asio::ip::tcp::socket> silent;
  for (int i = 0; i < 20; ++i) silent.push_back(test::ConnectLoopback(ctx, port_));
  EXPECT_TRUE(Eventually([&] { return accepted() >= before + 40; }, kWait, kPoll)) << accepted() << " accepted";
  EXPECT_TRUE(Eventually([&] { return fallback_.received().size() == 20; }, 5s, kPoll));
  for (const auto& got : fallback_.received()) EXPECT_EQ(got, half);
  std::this_thread::sleep_for(4s);  // past auth_timeout
  EXPECT_GE(accepted(), before + 40) << "a refused client was cut";
  halfCredential.clear();
  silent.clear();
  EXPECT_TRUE(Eventually([&] { return accepted() <= before; }, kWait, kPoll))
      << accepted() << " connections accepted, " << before << " before";

  // The relay has idled past the deadline, counted from its accept, by now.
  EXPECT_TRUE(Echoes(relay, "still served"));
}

}  // namespace
}  // namespace tarv
