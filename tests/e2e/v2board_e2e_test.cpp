// The real binary as a V2board node: a VMess node of the (fake) server API driven by Debian's `v2ray`, and a
// Trojan node reading the panel's tables in a throwaway MariaDB driven by Debian's `trojan`. Targets sit on
// 127.0.0.2; the node's clock source is a fake NTP server on loopback.
#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/eventually.h"
#include "support/fake_ntp.h"
#include "support/fake_v2board.h"
#include "support/loopback_targets.h"
#include "support/mariadb.h"
#include "support/process.h"
#include "support/socks5_client.h"
#include "support/tls_cert.h"
#include "support/trojan_client.h"
#include "support/trojan_program.h"
#include "support/v2ray_program.h"

namespace tarv {
namespace {

using namespace std::chrono_literals;
using test::Echoes;
using test::Eventually;
using test::kTrojanHeaderIPv4;
using test::Reaches;
using test::Socks5Stream;
using ::testing::HasSubstr;
using ::testing::Not;

// The fake panel and the node's configuration both take this value, and it must never show up in
// the node's output, which the tests check.
constexpr char kToken[] = "v2b-node-token";
// Panel user 1 has this UUID; SetUsers gives the other one to any other id.
constexpr char kUuidOne[] = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr char kUuidTwo[] = "0e4c6f35-5b4b-4b36-9cf5-2b9f1c2d4a7e";
// How long to wait for the node's reports and rows, and how often to look.
constexpr auto kWait = 20s;
constexpr auto kPoll = 100ms;

// Waits for the n-th "current user num: <count>" line after `from` in the node's log: a refresh was applied.
bool RefreshedTo(test::Process& node, size_t from, int count) {
  // The newline is part of the match, so waiting for 1 user is not satisfied by a line that says
  // 10 or 12.
  const std::string line = fmt::format("current user num: {}\n", count);
  // `from` is an offset into the captured stderr. Callers take it before they change the user
  // list, so lines logged by earlier refreshes cannot satisfy the wait.
  return node.WaitForStderr([&](const std::string& err) { return err.find(line, from) != std::string::npos; }, 20s);
}

// A NULL cell becomes -1, which keeps it apart from a stored 0.
int64_t Int(const test::MariaDb::Cell& c) { return c ? std::stoll(*c) : -1; }

// ---- web API, VMess ------------------------------------------------------------------------------------------

class V2boardWebNode : public ::testing::Test {
 protected:
  // Prepares the certificate, the port and the panel's replies but starts no node: some tests call
  // StartNode, others run the binary to its end with a configuration of their own.
  void SetUp() override {
    cert_ = test::MakeSelfSignedCert(dir_.path());
    port_ = test::FreeTcpPort();
    // Doubled braces are literal braces to fmt; the single {} takes port_. The node's own
    // configuration file names no listening port, so it has to come from this reply.
    v2b_.SetConfig(fmt::format(
        R"({{"log":{{"loglevel":"debug"}},"dns":{{"servers":["localhost"]}},)"
        R"("inbound":{{"port":{},"protocol":"vmess","settings":{{"clients":[]}},)"
        R"("streamSettings":{{"network":"tcp","security":"none"}},"tag":"proxy"}},)"
        R"("outbound":{{"protocol":"freedom","settings":{{}}}},)"
        R"("routing":{{"rules":[{{"type":"field","outboundTag":"block","domain":["domain:blocked.test"]}}]}}}})",
        port_));
    SetUsers({1, 2});
  }

  // Checks the whole log after each test that used StartNode. node_ stays null in tests that go
  // through test::Run, so those look for leaked secrets themselves.
  void TearDown() override {
    if (node_) {
      EXPECT_THAT(node_->Stderr(), Not(HasSubstr(kToken)));
      EXPECT_THAT(node_->Stderr(), Not(HasSubstr(kUuidOne)));
      EXPECT_THAT(node_->Stderr(), Not(HasSubstr("panic")));
    }
  }

  // Replaces the whole list the panel serves. The running node sees the change only at a later
  // refresh, so a test must wait for one before it relies on it. Two ids other than 1 in the same
  // list would share a UUID.
  void SetUsers(const std::vector<int>& ids) {
    boost::json::array users;
    for (int id : ids) {
      users.push_back(
          {{"id", id},
           {"t", 0},
           {"v2ray_user",
            {{"uuid", id == 1 ? kUuidOne : kUuidTwo}, {"email", "u@v2board.user"}, {"alter_id", 0}, {"level", 0}}}});
    }
    v2b_.SetUsers(boost::json::serialize(users));
  }

  std::string Conf(const std::string& extra = "") {
    return dir_.Write("tarv.conf", fmt::format("type=v2board\n"
                                               "server_type=v2ray\n"
                                               "vmess_aead=true\n"
                                               "webapi_url={}\n"
                                               "webapi_mukey={}\n"
                                               "node_id=4\n"
                                               "check_interval=1\n"
                                               "listen=127.0.0.1\nallowed_networks=127.0.0.2/31,127.0.0.4/32\n"
                                               "default_dns=127.0.0.1\n"
                                               "cert_file={}\n"
                                               "key_file={}\n{}",
                                               v2b_.BaseUrl(), kToken, cert_.certFile, cert_.keyFile, extra));
  }

  // Shared by StartNode and the tests that use test::Run, so both give the binary the same
  // arguments and the fake clock source. The block list is written empty; for dns.yml only a path
  // is passed.
  test::ProcessOptions NodeOptions(const std::string& conf) {
    return {.path = TARV_BINARY,
            .args = {"-c", conf, "-b", dir_.Write("blockList", ""), "-d", dir_ / "dns.yml"},
            .env = {{"TARV_NTP_SERVERS", "127.0.0.1:" + std::to_string(ntp_.Port())}}};
  }

  void StartNode() {
    node_ = test::Process::Start(NodeOptions(Conf()));
    // Clients may connect only after this line, since the node must first fetch its port from the
    // panel. On failure the node's log is printed.
    ASSERT_TRUE(node_->WaitForStderr("VMess TCP start at 127.0.0.1:" + std::to_string(port_), 30s)) << node_->Stderr();
  }

  // Returns the SOCKS5 port of a new v2ray process. alterId 0 selects VMess with AEAD headers,
  // which matches vmess_aead=true in Conf and alter_id 0 in SetUsers.
  uint16_t StartV2ray(const std::string& uuid) {
    auto client = test::StartV2rayClient(
        dir_, fmt::format(R"({{"protocol":"vmess","settings":{{"vnext":[{{"address":"127.0.0.1","port":{},)"
                          R"("users":[{{"id":"{}","alterId":0,"security":"aes-128-gcm"}}]}}]}}}})",
                          port_, uuid));
    // The fixture keeps the process so that it outlives this call; the returned port is of use
    // only while it runs.
    clients_.push_back(std::move(client.process));
    return client.socks;
  }

  // Members are destroyed in reverse order: the clients go first, then the node, and only then the
  // fake servers and the directory they use.
  test::TempDir dir_;
  test::TestCert cert_;
  test::FakeNtpServer ntp_;
  test::TcpEchoTarget echo_;
  // The kind, token and node id must agree with server_type, webapi_mukey and node_id in Conf.
  test::FakeV2board v2b_{"v2ray", kToken, 4};
  uint16_t port_ = 0;
  std::unique_ptr<test::Process> node_;
  std::vector<std::unique_ptr<test::Process>> clients_;
};

TEST_F(V2boardWebNode, RoundTripsAndEveryCountedByteReachesThePanelOnce) {
  StartNode();
  const uint16_t socks = StartV2ray(kUuidOne);
  {
    Socks5Stream s(socks, echo_.ip(), echo_.port());
    ASSERT_TRUE(Echoes(s, "hello through a v2board node")) << node_->Stderr();
    ASSERT_TRUE(Echoes(s, std::string(100000, 'v')));
  }
  // A lower bound, because the greeting adds 28 echoed bytes to the 100000 and the two may arrive
  // in different reports.
  ASSERT_TRUE(Eventually([&] { return v2b_.Traffic()[1].second >= 100000; }, kWait, kPoll)) << node_->Stderr();
  // Only the user that moved bytes, and the body is the bare list.
  EXPECT_EQ(v2b_.Traffic().count(2), 0u);
  // Goes through every report received so far. Each row must have exactly three fields, and the
  // token and node id travel in the query string, not in the body.
  for (const auto& req : v2b_.panel().Requests("POST", v2b_.Path("submit"))) {
    const auto body = boost::json::parse(req.Body);
    ASSERT_TRUE(body.is_array()) << req.Body;
    for (const auto& row : body.as_array()) EXPECT_EQ(row.as_object().size(), 3u) << req.Body;
    EXPECT_EQ(req.QueryValues.at("token").at(0), kToken);
    EXPECT_EQ(req.QueryValues.at("node_id").at(0), "4");
  }
  // The configuration is asked twice per refresh (node and rules), each time with the fixed local_port.
  auto configs = v2b_.panel().Requests("GET", v2b_.Path("config"));
  ASSERT_GE(configs.size(), 2u);
  EXPECT_EQ(configs[0].QueryValues.at("local_port").at(0), "12345");

  // A report the panel refuses is not lost: its counts go out with the next one.
  const auto before = v2b_.Traffic()[1];
  // Armed before the next bytes are sent, so that the refused report can be one that carries them.
  v2b_.FailNextSubmit(test::FakePanel::Json(R"({"message":"server is busy"})", 500));
  const size_t submitted = v2b_.panel().Count("POST", v2b_.Path("submit"));
  {
    Socks5Stream s(socks, echo_.ip(), echo_.port());
    ASSERT_TRUE(Echoes(s, std::string(50000, 'w')));
  }
  // Two more submissions are needed: the one answered with 500 and one after it.
  ASSERT_TRUE(v2b_.panel().WaitFor("POST", v2b_.Path("submit"), 20s, submitted + 2)) << node_->Stderr();
  EXPECT_THAT(node_->Stderr(), HasSubstr("statusCode: 500"));
  // Measured against the total taken before the refusal: if that was 100028, the panel must now
  // reach at least 150028.
  EXPECT_TRUE(Eventually([&] { return v2b_.Traffic()[1].second >= before.second + 50000; }, kWait, kPoll))
      << v2b_.Traffic()[1].second << "\n"
      << node_->Stderr();
}

TEST_F(V2boardWebNode, UserLeftOutOfTheListIsRefusedAfterTheNextRefresh) {
  StartNode();
  const uint16_t one = StartV2ray(kUuidOne);
  const uint16_t two = StartV2ray(kUuidTwo);
  ASSERT_TRUE(Reaches(one, echo_)) << node_->Stderr();
  ASSERT_TRUE(Reaches(two, echo_));

  // Taken before the list changes, so only refreshes logged from here on count.
  const size_t from = node_->Stderr().size();
  SetUsers({2});  // the panel dropped user 1 (transfer used up, banned or expired)
  ASSERT_TRUE(RefreshedTo(*node_, from, 1)) << node_->Stderr();
  // User 2 is tried right after user 1, which shows that the refusal concerns the one user and not
  // the whole server.
  EXPECT_FALSE(Reaches(one, echo_));
  EXPECT_TRUE(Reaches(two, echo_));

  // A users reply without a list changes nothing.
  v2b_.SetUsersReply(test::FakePanel::Json(R"({"msg":"fail"})"));
  // A fresh offset, so that the error waited for comes from the reply without a list and not from
  // an earlier refresh.
  const size_t failed = node_->Stderr().size();
  ASSERT_TRUE(node_->WaitForStderr(
      [&](const std::string& err) { return err.find("update error:", failed) != std::string::npos; }, 20s));
  EXPECT_TRUE(Reaches(two, echo_));

  // Neither does a configuration without an inbound: the server goes on where it is.
  SetUsers({2});
  // The user list was made valid again just before, which leaves the configuration as the only
  // thing wrong. With a null inbound the port reads as 0, hence the 0 in the expected message.
  v2b_.SetConfig(R"({"inbound":null,"routing":{"rules":[]}})");
  const size_t broken = node_->Stderr().size();
  ASSERT_TRUE(node_->WaitForStderr(
      [&](const std::string& err) {
        return err.find("update error: node configuration has no usable inbound.port: 0", broken) != std::string::npos;
      },
      20s))
      << node_->Stderr();
  EXPECT_TRUE(Reaches(two, echo_));
  // Only the log since the broken configuration is searched: the listener must not have been
  // closed, not even to be opened again.
  EXPECT_THAT(node_->Stderr().substr(broken), Not(HasSubstr("close VMess server")));
}

TEST_F(V2boardWebNode, StartFailuresAndRefusals) {
  struct Case {
    const char* name;
    std::string extra;
    int status;
    std::vector<std::string> lines;
  } cases[] = {
      {"wrong token", "webapi_mukey=not-the-token\n", 75, {"Get V2board node info failed", "HTTP status 500"}},
      {"db with ss",
       "api=db\nserver_type=ss\ndb_host=127.0.0.1\ndb_name=v2board\n",
       78,
       {"WARNING: Not Recommended DB Api For V2board", "Not support shadowsocks db"}},
      {"unknown kind", "server_type=vless\n", 78, {"Unknown server_type: vless"}},
  };
  for (const auto& c : cases) {
    auto r = test::Run(NodeOptions(Conf(c.extra)));
    ASSERT_FALSE(r.timedOut) << c.name << "\n" << r.err;
    EXPECT_EQ(r.status.code, c.status) << c.name << "\n" << r.err;
    for (const auto& line : c.lines) EXPECT_THAT(r.err, HasSubstr(line)) << c.name;
    EXPECT_THAT(r.err, Not(HasSubstr("not-the-token")));
    EXPECT_THAT(r.err, Not(HasSubstr(kToken)));
  }
}

TEST_F(V2boardWebNode, ConfigurationCheckAsksThePanelAndStartsNothing) {
  auto opts = NodeOptions(Conf());
  // Goes before "-c"; the other arguments stay as for a normal start, so the check reads the same
  // configuration.
  opts.args.insert(opts.args.begin(), "-test");
  auto r = test::Run(opts);
  ASSERT_FALSE(r.timedOut) << r.err;
  EXPECT_EQ(r.status.code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("ok: the panel answers for node 4\n"));
  EXPECT_FALSE(test::WaitForTcpPort(port_, 100ms));
  // Nothing may be submitted during a check, so every request the panel saw has to be a GET.
  for (const auto& req : v2b_.panel().Requests()) EXPECT_EQ(req.Method, "GET") << req.ToString();
  EXPECT_THAT(r.out + r.err, Not(HasSubstr(kToken)));
}

// ---- database, Trojan ----------------------------------------------------------------------------------------

constexpr int kNodeId = 6;

class V2boardDbNode : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.ExecFile((std::filesystem::path(TARV_SOURCE_DIR) / "tests" / "fixtures" / "v2board_schema.sql").string());
    port_ = test::FreeTcpPort();
    const int64_t now = std::time(nullptr);
    db_.Exec(
        fmt::format("INSERT INTO v2_server_trojan (id, group_id, name, rate, port, server_port) "
                    "VALUES ({0}, '[\"1\",\"2\"]', 'e2e', '2', {1}, {1});"
                    "INSERT INTO v2_user (id, uuid, group_id, u, d, transfer_enable, banned, expired_at) VALUES "
                    "(7, 'pass-seven', 1, 0, 0, 1073741824, 0, NULL),"
                    "(8, 'pass-eight', 2, 0, 0, 1073741824, 0, {2}),"
                    "(9, 'pass-nine', 1, 0, 0, 1073741824, 0, NULL),"
                    "(10, 'pass-ten', 1, 0, 0, 1073741824, 0, NULL),"
                    "(11, 'pass-other', 3, 0, 0, 1073741824, 0, NULL);",
                    kNodeId, port_, now + 3600));
    cert_ = test::MakeSelfSignedCert(dir_.path());
    const std::string conf =
        dir_.Write("tarv.conf", fmt::format("type=v2board\napi=db\nserver_type=trojan\nnode_id={}\n"
                                            "db_host=127.0.0.1\ndb_port={}\ndb_name={}\ndb_user={}\ndb_password={}\n"
                                            "cert_file={}\nkey_file={}\nlisten=127.0.0.1\nallowed_networks=127.0.0.2/"
                                            "31,127.0.0.4/32\ncheck_interval=1\n"
                                            "default_dns=127.0.0.1\n",
                                            kNodeId, db_.Port(), db_.Database(), db_.User(), db_.Password(),
                                            cert_.certFile, cert_.keyFile));
    node_ = test::Process::Start({.path = TARV_BINARY,
                                  .args = {"-c", conf, "-b", dir_.Write("blockList", ""), "-d", dir_ / "dns.yml"},
                                  .env = {{"TARV_NTP_SERVERS", "127.0.0.1:" + std::to_string(ntp_.Port())}}});
    ASSERT_TRUE(node_->WaitForStderr("Trojan start at 127.0.0.1:" + std::to_string(port_), 30s)) << node_->Stderr();
    ASSERT_THAT(node_->Stderr(), HasSubstr("WARNING: Not Recommended DB Api For V2board"));
  }

  // The log may contain neither the database password nor a user's credential, whatever the test
  // did.
  void TearDown() override {
    if (node_) {
      EXPECT_THAT(node_->Stderr(), Not(HasSubstr(db_.Password())));
      EXPECT_THAT(node_->Stderr(), Not(HasSubstr("pass-seven")));
      EXPECT_THAT(node_->Stderr(), Not(HasSubstr("panic")));
    }
  }

  // Debian's trojan client with `password`; SOCKS5 on a port of its own.
  uint16_t StartTrojanClient(const std::string& password) {
    // The node's certificate is self-signed, so the client is given that same certificate as its
    // CA file.
    auto client = test::StartTrojanClient(dir_, {.nodePort = port_, .password = password, .caFile = cert_.certFile});
    clients_.push_back(std::move(client.process));
    return client.socks;
  }

  // Throws if the user has no row; a NULL column comes back as -1.
  std::pair<int64_t, int64_t> UserUD(int64_t id) {
    auto r = db_.Query(fmt::format("SELECT u, d FROM v2_user WHERE id = {}", id)).at(0);
    return {Int(r[0]), Int(r[1])};
  }
  // Summed bytes of the hour rows of a user at one rate.
  std::pair<int64_t, int64_t> Logged(int64_t id, const char* rate) {
    int64_t u = 0, d = 0;
    // Rows are added up because the bytes of one connection may be spread over several reports.
    // They hold raw byte counts, while v2_user holds counts already multiplied by the rate. No
    // matching row gives {0, 0}.
    for (const auto& r : db_.Query(fmt::format("SELECT u, d, method, server_id FROM v2_server_log "
                                               "WHERE user_id = {} AND rate = {}",
                                               id, rate))) {
      EXPECT_EQ(*r[2], "trojan");
      EXPECT_EQ(Int(r[3]), kNodeId);
      u += Int(r[0]);
      d += Int(r[1]);
    }
    return {u, d};
  }

  // Declared first and so destroyed last: the node is gone before its database.
  test::MariaDb db_;
  test::TempDir dir_;
  test::TestCert cert_;
  test::FakeNtpServer ntp_;
  test::TcpEchoTarget echo_;
  uint16_t port_ = 0;
  std::unique_ptr<test::Process> node_;
  std::vector<std::unique_ptr<test::Process>> clients_;
};

TEST_F(V2boardDbNode, TrafficRowsTakeTheRateAndARateChange) {
  // Five users were inserted, but one belongs to a group outside the node's list.
  ASSERT_THAT(node_->Stderr(), HasSubstr("current user num: 4"));
  const uint16_t socks = StartTrojanClient("pass-seven");
  const std::string payload(300001, 'p');
  {
    Socks5Stream s(socks, echo_.ip(), echo_.port());
    ASSERT_TRUE(Echoes(s, payload)) << node_->Stderr();
  }
  // Upload includes the Trojan request header, which the client sends ahead of the payload;
  // replies have no header, so download is the payload alone.
  const int64_t up = kTrojanHeaderIPv4 + int64_t(payload.size()), down = int64_t(payload.size());
  ASSERT_TRUE(Eventually(
      [&] {
        return Logged(7, "2") == std::pair{up, down};
      },
      kWait, kPoll))
      << Logged(7, "2").first << "/" << Logged(7, "2").second << "\n"
      << node_->Stderr();
  // The user's row is updated in a transaction of its own, which may commit after the log rows'.
  Eventually([&] { return UserUD(7) == std::pair{2 * up, 2 * down}; }, kWait, kPoll);
  // The wait's result is not used; this comparison decides, and prints both pairs if they differ.
  // Download, for example, must be 2 * 300001 = 600002.
  EXPECT_EQ(UserUD(7), (std::pair{2 * up, 2 * down}));
  EXPECT_EQ(UserUD(9), (std::pair<int64_t, int64_t>{0, 0}));

  // The panel changes the node's rate: the next report bills at the new one, in rows of their own.
  db_.Exec(fmt::format("UPDATE v2_server_trojan SET rate = '3' WHERE id = {}", kNodeId));
  std::this_thread::sleep_for(1500ms);  // at least one report reads the new rate before the bytes below
  {
    Socks5Stream s(socks, echo_.ip(), echo_.port());
    ASSERT_TRUE(Echoes(s, "x"));
  }
  // Download is the single echoed byte, upload that byte plus the header of the new connection.
  const int64_t up2 = kTrojanHeaderIPv4 + 1, down2 = 1;
  ASSERT_TRUE(Eventually([&] { return Logged(7, "3") == std::pair{up2, down2}; }, kWait, kPoll)) << node_->Stderr();
  // Bytes already billed keep their old rate. Download comes to 2 * 300001 + 3 * 1 = 600005;
  // billing everything at 3 would give 900006.
  const std::pair billed{2 * up + 3 * up2, 2 * down + 3 * down2};
  Eventually([&] { return UserUD(7) == billed; }, kWait, kPoll);
  EXPECT_EQ(UserUD(7), billed);
}

TEST_F(V2boardDbNode, BannedExpiredAndUsedUpUsersDropOutAtTheNextRefresh) {
  // All clients start before the rows change, so the same processes are tried before and after it.
  const uint16_t seven = StartTrojanClient("pass-seven");
  const uint16_t eight = StartTrojanClient("pass-eight");
  const uint16_t nine = StartTrojanClient("pass-nine");
  const uint16_t ten = StartTrojanClient("pass-ten");
  const uint16_t other = StartTrojanClient("pass-other");
  for (uint16_t socks : {seven, eight, nine, ten}) ASSERT_TRUE(Reaches(socks, echo_)) << socks << node_->Stderr();
  EXPECT_FALSE(Reaches(other, echo_));  // a group the node does not serve

  const size_t from = node_->Stderr().size();
  // Each statement removes one user for a different reason: a ban, an expiry one second in the
  // past, and an upload count that has reached the quota.
  db_.Exec(
      fmt::format("UPDATE v2_user SET banned = 1 WHERE id = 8;"
                  "UPDATE v2_user SET expired_at = {} WHERE id = 9;"
                  "UPDATE v2_user SET u = transfer_enable WHERE id = 10;",
                  std::time(nullptr) - 1));
  // A refresh may run between the statements and log 3 or 2 users; waiting for 1 means all three
  // changes are in force.
  ASSERT_TRUE(RefreshedTo(*node_, from, 1)) << node_->Stderr();
  EXPECT_TRUE(Reaches(seven, echo_));
  for (uint16_t socks : {eight, nine, ten}) EXPECT_FALSE(Reaches(socks, echo_)) << socks;
}

TEST_F(V2boardDbNode, DatabaseGoneMidRunLosesNoBilledByte) {
  const uint16_t socks = StartTrojanClient("pass-seven");
  Socks5Stream s(socks, echo_.ip(), echo_.port());
  ASSERT_TRUE(Echoes(s, "before"));
  // Billing must have worked once before the outage, so a later shortfall cannot come from a node
  // that never reported.
  ASSERT_TRUE(Eventually([&] { return UserUD(7).second > 0; }, kWait, kPoll)) << node_->Stderr();

  db_.Stop(/*abrupt=*/true);
  // Taken after the stop, so both errors awaited below belong to the outage.
  const size_t from = node_->Stderr().size();
  ASSERT_TRUE(node_->WaitForStderr(
      [&](const std::string& err) { return err.find("update error:", from) != std::string::npos; }, 20s))
      << node_->Stderr();
  const std::string during(70001, 'd');
  // Uses the stream opened before the outage, so these bytes are counted while no report can be
  // stored.
  ASSERT_TRUE(Echoes(s, during));  // the server keeps its users
  // At least one report has to fail before the database returns; otherwise the test could pass
  // without the node ever having to keep counts back.
  ASSERT_TRUE(node_->WaitForStderr(
      [&](const std::string& err) { return err.find("submit traffic data failed:", from) != std::string::npos; }, 20s));

  db_.Start();
  // What was counted while the database was away arrives once it is back, at the node's rate.
  const int64_t down = 6 + int64_t(during.size());
  // Equality catches bytes billed twice as well as lost ones. The 6 are those of "before": 2 * (6
  // + 70001) = 140014, a total that also needs the rows from before the stop to survive the
  // restart.
  EXPECT_TRUE(Eventually([&] { return UserUD(7).second == 2 * down; }, kWait, kPoll))
      << UserUD(7).second << " != " << 2 * down << "\n"
      << node_->Stderr();
  // A zero wait only asks whether the process has ended; it must have lived through the outage.
  EXPECT_FALSE(node_->Wait(0ms)) << "the node ended:\n" << node_->Stderr();
}

}  // namespace
}  // namespace tarv
