// The real binary as a Trojan node of an SSPanel-UIM panel in database mode: a throwaway MariaDB holds the node
// and its users, Debian's trojan client moves bytes through the node to a target on 127.0.0.2, and the rows the
// node writes back are checked, also across a database that goes away and comes back.
#include <chrono>
#include <cmath>
#include <ctime>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/eventually.h"
#include "support/loopback_targets.h"
#include "support/mariadb.h"
#include "support/process.h"
#include "support/socks5_client.h"
#include "support/tls_cert.h"
#include "support/trojan_client.h"
#include "support/trojan_program.h"
#include "util/helpers.h"

namespace tarv {
namespace {

using namespace std::chrono_literals;
using test::Echoes;
using test::Eventually;
using test::kTrojanHeaderIPv4;
using test::Socks5Stream;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr int kNodeId = 3;
constexpr int kUserId = 7;
constexpr int kIdleUserId = 8;
constexpr char kUserPasswd[] = "s3cret-pass";
// The name UUID (version 3, DNS namespace) of "7|s3cret-pass", worked out independently of the node: the user
// row has no uuid, so this is the Trojan password the node derives for it.
constexpr char kDerivedUuid[] = "e5b86c67-e657-3a26-832b-61db9ae63375";

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

// How long to wait for the node's reports and rows, and how often to look.
constexpr auto kWait = 20s;
constexpr auto kPoll = 100ms;

int64_t Int(const test::MariaDb::Cell& c) { return c ? std::stoll(*c) : -1; }

class DbTrojanNode : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.ExecFile(test::SSPanelSchemaPath());
    port_ = test::FreeTcpPort();
    db_.Exec(fmt::format(
        "INSERT INTO ss_node (id, name, type, server, traffic_rate, node_class, node_speedlimit, node_group, "
        "node_bandwidth, node_bandwidth_limit) VALUES ({0}, 'e2e', 14, '127.0.0.1;port={1}', 0.5, 0, 0, 0, 0, 0);"
        "INSERT INTO user (id, passwd, uuid, transfer_enable, class, node_group, node_speedlimit, node_connector) "
        "VALUES ({2}, '{3}', NULL, 1073741824, 0, 0, 0, 0), ({4}, 'idle-pass', NULL, 1073741824, 0, 0, 0, 0);",
        kNodeId, port_, kUserId, kUserPasswd, kIdleUserId));
    cert_ = test::MakeSelfSignedCert(dir_.path());
    started_ = Now();
    const std::string conf =
        dir_.Write("tarv.conf", fmt::format("type=sspanel-uim\n"
                                            "api=db\n"
                                            "server_type=trojan\n"
                                            "node_id={}\n"
                                            "db_host=127.0.0.1\n"
                                            "db_port={}\n"
                                            "db_name={}\n"
                                            "db_user={}\n"
                                            "db_password={}\n"
                                            "cert_file={}\n"
                                            "key_file={}\n"
                                            "listen=127.0.0.1\nallowed_networks=127.0.0.2/31,127.0.0.4/32\n"
                                            "check_interval=2\n"
                                            "default_dns=127.0.0.1\n",  // no DNS query leaves the machine
                                            kNodeId, db_.Port(), db_.Database(), db_.User(), db_.Password(),
                                            cert_.certFile, cert_.keyFile));
    node_ = test::Process::Start(
        {.path = TARV_BINARY, .args = {"-c", conf, "-b", dir_.Write("blockList", ""), "-d", dir_ / "dns.yml"}});
    ASSERT_TRUE(node_->WaitForStderr("Trojan start at 127.0.0.1:" + std::to_string(port_), 30s)) << node_->Stderr();
  }

  void TearDown() override {
    if (node_) {
      // Credentials never reach the log.
      EXPECT_THAT(node_->Stderr(), Not(HasSubstr(db_.Password())));
      EXPECT_THAT(node_->Stderr(), Not(HasSubstr(kUserPasswd)));
    }
  }

  // Debian's trojan client with the derived UUID as its password; SOCKS5 on a port of its own.
  uint16_t StartTrojanClient() {
    auto client =
        test::StartTrojanClient(dir_, {.nodePort = port_, .password = kDerivedUuid, .caFile = cert_.certFile});
    client_ = std::move(client.process);
    return client.socks;
  }

  struct TrafficLog {
    int64_t u = 0, d = 0, charged = 0, rows = 0, lastTime = 0;
  };
  // user_traffic_log of the user, summed; `charged` is what the rate lets through to the user's u + d.
  TrafficLog Logged(int64_t userId) {
    TrafficLog sum;
    for (const auto& r : db_.Query(fmt::format(
             "SELECT u, d, node_id, rate, traffic, log_time FROM user_traffic_log WHERE user_id = {}", userId))) {
      const int64_t u = Int(r[0]), d = Int(r[1]);
      EXPECT_EQ(Int(r[2]), kNodeId);
      EXPECT_EQ(std::stod(*r[3]), 0.5);
      EXPECT_EQ(*r[4], util::ByteNumToStr(static_cast<uint64_t>(double(u + d) * 0.5)));
      sum.u += u;
      sum.d += d;
      sum.charged += static_cast<int64_t>(double(u) * 0.5) + static_cast<int64_t>(double(d) * 0.5);
      sum.rows += 1;
      sum.lastTime = std::max(sum.lastTime, Int(r[5]));
    }
    return sum;
  }

  std::vector<int64_t> UserUDT(int64_t id) {
    auto rows = db_.Query(fmt::format("SELECT u, d, t FROM user WHERE id = {}", id));
    return {Int(rows.at(0)[0]), Int(rows.at(0)[1]), Int(rows.at(0)[2])};
  }
  int64_t NodeColumn(const char* column) {
    return Int(db_.Query(fmt::format("SELECT {} FROM ss_node WHERE id = {}", column, kNodeId)).at(0)[0]);
  }

  test::MariaDb db_;
  test::TempDir dir_;
  test::TestCert cert_;
  test::TcpEchoTarget echo_{"127.0.0.2"};
  uint16_t port_ = 0;
  int64_t started_ = 0;
  std::unique_ptr<test::Process> node_;
  std::unique_ptr<test::Process> client_;
};

TEST_F(DbTrojanNode, TrafficOnlineIpsStatusAndHeartbeatReachTheTables) {
  const uint16_t socks = StartTrojanClient();
  const std::string payload(300001, 'p');  // odd, so the 0.5 rate truncates
  {
    Socks5Stream s(socks, echo_.ip(), echo_.port());
    ASSERT_TRUE(Echoes(s, payload));
    // While the connection is open, a report carries the client's IP.
    ASSERT_TRUE(Eventually(
        [&] {
          return !db_.Query(fmt::format("SELECT 1 FROM alive_ip WHERE nodeid = {} AND userid = {} AND ip = '127.0.0.1'",
                                        kNodeId, kUserId))
                      .empty();
        },
        kWait, kPoll))
        << node_->Stderr();
  }

  const int64_t up = kTrojanHeaderIPv4 + int64_t(payload.size()), down = int64_t(payload.size());
  ASSERT_TRUE(Eventually(
      [&] {
        auto log = Logged(kUserId);
        return log.u == up && log.d == down;
      },
      kWait, kPoll))
      << "logged " << Logged(kUserId).u << "/" << Logged(kUserId).d << "\n"
      << node_->Stderr();
  const TrafficLog log = Logged(kUserId);

  // The user's counters take the node's rate, row by row; t is the time of the last report.
  const auto user = UserUDT(kUserId);
  EXPECT_EQ(user[0] + user[1], log.charged);
  if (log.rows == 1) {
    EXPECT_EQ(user[0], (up * 5) / 10);  // 150034.5 truncated
    EXPECT_EQ(user[1], (down * 5) / 10);
  }
  EXPECT_EQ(user[2], log.lastTime);
  EXPECT_GE(log.lastTime, started_);
  EXPECT_LE(log.lastTime, Now());
  // A user that moved nothing is in no report.
  EXPECT_EQ(Logged(kIdleUserId).rows, 0);
  EXPECT_EQ(UserUDT(kIdleUserId), (std::vector<int64_t>{0, 0, 0}));

  // The node's bandwidth takes the bytes without the rate.
  EXPECT_EQ(NodeColumn("node_bandwidth"), up + down);

  // One online-count row per traffic report, each counting the one user that moved bytes.
  auto online = db_.Query(
      fmt::format("SELECT online_user, log_time FROM ss_node_online_log WHERE node_id = {} ORDER BY id", kNodeId));
  EXPECT_EQ(int64_t(online.size()), log.rows);
  for (const auto& r : online) {
    EXPECT_EQ(Int(r[0]), 1);
    EXPECT_GE(Int(r[1]), started_);
  }

  // Node status: at start and after every interval.
  auto info = db_.Query(fmt::format("SELECT uptime, `load`, log_time FROM ss_node_info WHERE node_id = {}", kNodeId));
  ASSERT_GE(info.size(), 2u);
  static const std::regex load(R"(\d+\.\d\d \d+\.\d\d \d+\.\d\d)");
  for (const auto& r : info) {
    EXPECT_GT(std::stod(*r[0]), 0);
    EXPECT_TRUE(std::regex_match(*r[1], load)) << *r[1];
    EXPECT_GE(Int(r[2]), started_);
  }

  // The heartbeat moves on with every refresh.
  const int64_t beat = NodeColumn("node_heartbeat");
  EXPECT_GE(beat, started_);
  EXPECT_TRUE(Eventually([&] { return NodeColumn("node_heartbeat") > beat; }, 10s, kPoll));
}

TEST_F(DbTrojanNode, DatabaseGoneMidRunKeepsServingAndReportsResumeWhenItReturns) {
  const uint16_t socks = StartTrojanClient();
  Socks5Stream s(socks, echo_.ip(), echo_.port());
  ASSERT_TRUE(Echoes(s, "before the outage"));
  ASSERT_TRUE(Eventually([&] { return Logged(kUserId).rows > 0; }, kWait, kPoll)) << node_->Stderr();

  db_.Stop(/*abrupt=*/true);
  const size_t logged = node_->Stderr().size();
  ASSERT_TRUE(node_->WaitForStderr(
      [&](const std::string& err) { return err.find("update error:", logged) != std::string::npos; }, 15s))
      << node_->Stderr();
  // The node keeps its users: the open connection and a new one still relay.
  EXPECT_TRUE(Echoes(s, "during the outage"));
  {
    Socks5Stream fresh(socks, echo_.ip(), echo_.port());
    EXPECT_TRUE(Echoes(fresh, "new connection during the outage"));
  }

  db_.Start();
  const int64_t back = Now();
  const int64_t before = Logged(kUserId).d;
  const std::string after(5000, 'a');
  EXPECT_TRUE(Echoes(s, after));
  // Reports go through again: the heartbeat moves and the bytes sent from now on arrive.
  EXPECT_TRUE(Eventually([&] { return NodeColumn("node_heartbeat") >= back; }, kWait, kPoll)) << node_->Stderr();
  EXPECT_TRUE(Eventually([&] { return Logged(kUserId).d >= before + int64_t(after.size()); }, kWait, kPoll))
      << node_->Stderr();
  EXPECT_FALSE(node_->Wait(0ms)) << "the node ended:\n" << node_->Stderr();
}

}  // namespace
}  // namespace tarv
