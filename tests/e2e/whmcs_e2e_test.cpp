// The real binary as a WHMCS node: users in the product's user table of a throwaway MariaDB, the node's own
// settings from the whmcs_* keys, Debian's `v2ray` as the VMess client, targets on 127.0.0.2.
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/eventually.h"
#include "support/fake_ntp.h"
#include "support/loopback_targets.h"
#include "support/mariadb.h"
#include "support/process.h"
#include "support/socks5_client.h"
#include "support/tls_cert.h"
#include "support/v2ray_program.h"

namespace tarv {
namespace {

using namespace std::chrono_literals;
using test::Echoes;
using test::Eventually;
using test::Reaches;
using test::Socks5Stream;
using ::testing::HasSubstr;
using ::testing::Not;

// TearDown looks for this value in the node's log, so a line that prints the first user's id fails
// the test that caused it.
constexpr char kUuidOne[] = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr char kUuidTwo[] = "0e4c6f35-5b4b-4b36-9cf5-2b9f1c2d4a7e";

// How long to wait for the node's rows, and how often to look.
constexpr auto kWait = 20s;
constexpr auto kPoll = 100ms;

// A NULL cell gives -1, which no traffic counter should hold, so it can't pass for a real zero.
// Text that is not a number makes std::stoll throw and fails the test.
int64_t Int(const test::MariaDb::Cell& c) { return c ? std::stoll(*c) : -1; }

class WhmcsNode : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.ExecFile((std::filesystem::path(TARV_SOURCE_DIR) / "tests" / "fixtures" / "whmcs_schema.sql").string());
    // The quota of 1073741824 bytes is 1 GiB, far above the 200000 bytes a test moves, so users
    // one and two drop out only when a test changes their rows.
    db_.Exec(
        fmt::format("INSERT INTO `user` (id, uuid, u, d, transfer_enable, enable) VALUES "
                    "(1, '{}', 0, 0, 1073741824, 1), (2, '{}', 0, 0, 1073741824, 1), (3, NULL, 0, 0, 100, 1)",
                    kUuidOne, kUuidTwo));
    cert_ = test::MakeSelfSignedCert(dir_.path());
    // The port must be chosen before Conf and StartV2ray run, because both write this number into
    // their configuration and have to agree on it.
    port_ = test::FreeTcpPort();
  }
  void TearDown() override {
    // Tests that use test::Run leave node_ null, so these log checks do not cover them.
    if (node_) {
      EXPECT_THAT(node_->Stderr(), Not(HasSubstr(db_.Password())));
      EXPECT_THAT(node_->Stderr(), Not(HasSubstr(kUuidOne)));
      EXPECT_THAT(node_->Stderr(), Not(HasSubstr("panic")));
    }
  }

  std::string Conf(const std::string& extra) {
    return dir_.Write("tarv.conf", fmt::format("type=whmcs\nserver_type=v2ray\nvmess_aead=true\n"
                                               "whmcs_port={}\nwhmcs_net=ws\nwhmcs_ws_path=/wh\nwhmcs_rate=0.5\n"
                                               "db_host=127.0.0.1\ndb_port={}\ndb_name={}\ndb_user={}\ndb_password={}\n"
                                               "cert_file={}\nkey_file={}\nlisten=127.0.0.1\nallowed_networks=127.0.0."
                                               "2/31,127.0.0.4/32\ncheck_interval=1\n"
                                               "default_dns=127.0.0.1\n{}",
                                               port_, db_.Port(), db_.Database(), db_.User(), db_.Password(),
                                               cert_.certFile, cert_.keyFile, extra));
  }
  test::ProcessOptions Options(const std::string& conf) {
    return {.path = TARV_BINARY,
            .args = {"-c", conf, "-b", dir_.Write("blockList", ""), "-d", dir_ / "dns.yml"},
            .env = {{"TARV_NTP_SERVERS", "127.0.0.1:" + std::to_string(ntp_.Port())}}};
  }

  // Returns the local SOCKS port of a new client that speaks VMess over WebSocket to port_. The
  // path /wh must match whmcs_ws_path in Conf. Doubled braces are fmt escapes for single ones in
  // the JSON.
  uint16_t StartV2ray(const std::string& uuid, int alterId = 0) {
    auto client = test::StartV2rayClient(
        dir_, fmt::format(R"({{"protocol":"vmess","settings":{{"vnext":[{{"address":"127.0.0.1","port":{},)"
                          R"("users":[{{"id":"{}","alterId":{},"security":"chacha20-poly1305"}}]}}]}},)"
                          R"("streamSettings":{}}})",
                          port_, uuid, alterId, test::V2rayStreamSettings("ws", false, "/wh")));
    // The handle moves into the fixture so that it outlives this call; the caller keeps only the
    // port number.
    clients_.push_back(std::move(client.process));
    return client.socks;
  }

  // Gives the upload counter first and the download counter second. A missing row makes at(0)
  // throw instead of reading as zero traffic.
  std::pair<int64_t, int64_t> UD(int64_t id) {
    auto r = db_.Query(fmt::format("SELECT u, d FROM `user` WHERE id = {}", id)).at(0);
    return {Int(r[0]), Int(r[1])};
  }

  test::MariaDb db_;
  test::TempDir dir_;
  test::TestCert cert_;
  test::FakeNtpServer ntp_;
  test::TcpEchoTarget echo_;
  uint16_t port_ = 0;
  std::unique_ptr<test::Process> node_;
  std::vector<std::unique_ptr<test::Process>> clients_;
};

// With whmcs_rate=0.5 the 200000 byte payload must be booked as at least 100000 bytes each way,
// since the echo sends it all back.
TEST_F(WhmcsNode, ServesVMessAndWritesHalfTheTrafficBack) {
  node_ = test::Process::Start(Options(Conf("api=db\nwhmcs_alter_id=0\n")));
  ASSERT_TRUE(node_->WaitForStderr("VMess WS start at 127.0.0.1:" + std::to_string(port_), 30s)) << node_->Stderr();
  EXPECT_THAT(node_->Stderr(), HasSubstr("current user num: 2"));  // the row without a uuid is no user

  const uint16_t one = StartV2ray(kUuidOne);
  const uint16_t two = StartV2ray(kUuidTwo);
  const std::string payload(200000, 'w');
  {
    // The inner block closes the stream before the counters are read, so no more payload can move
    // while they settle.
    Socks5Stream s(one, echo_.ip(), echo_.port());
    ASSERT_TRUE(Echoes(s, payload)) << node_->Stderr();
  }
  // Half of what moved, stream overhead included: at least half the payload, not much more.
  ASSERT_TRUE(Eventually([&] { return UD(1).second >= int64_t(payload.size()) / 2; }, kWait, kPoll)) << node_->Stderr();
  std::this_thread::sleep_for(1500ms);  // a report after the last byte
  const auto [u, d] = UD(1);
  // The bounds come to 100000 and 110000 bytes, which leaves ten percent for overhead. The wait
  // above watched only the download, so the lower bound of the upload is checked here.
  EXPECT_GE(u, int64_t(payload.size()) / 2);
  EXPECT_LE(u, int64_t(payload.size()) * 11 / 20);
  EXPECT_LE(d, int64_t(payload.size()) * 11 / 20);
  // The second client runs but has carried nothing yet, so any count here would be traffic booked
  // to the wrong user.
  EXPECT_EQ(UD(2), (std::pair<int64_t, int64_t>{0, 0}));

  // Disabled and used-up users drop out at the next refresh.
  ASSERT_TRUE(Reaches(two, echo_));
  // The log length is taken before the update, so the search covers just what is written
  // afterwards and cannot miss a refresh that comes at once.
  const size_t from = node_->Stderr().size();
  // User one is switched off and user two has its upload set equal to its quota, so the count must
  // fall from 2 to 0 through two different conditions.
  db_.Exec("UPDATE `user` SET enable = 0 WHERE id = 1; UPDATE `user` SET u = transfer_enable WHERE id = 2");
  ASSERT_TRUE(node_->WaitForStderr(
      [&](const std::string& err) { return err.find("current user num: 0", from) != std::string::npos; }, 20s))
      << node_->Stderr();
  EXPECT_FALSE(Reaches(one, echo_));
  EXPECT_FALSE(Reaches(two, echo_));
}

// Every user gets the node's alter-id count from whmcs_alter_id (2 by default): the legacy authentication.
TEST_F(WhmcsNode, UsersTakeTheNodesAlterIdCount) {
  node_ = test::Process::Start(Options(Conf("api=db\n")));
  ASSERT_TRUE(node_->WaitForStderr("VMess WS start at 127.0.0.1:" + std::to_string(port_), 30s)) << node_->Stderr();
  EXPECT_TRUE(Reaches(StartV2ray(kUuidOne, 2), echo_)) << node_->Stderr();
}

// The first case lacks api=db and the second names another server type. Both must make the process
// exit by itself, so the timeout is ruled out before the exit code is read.
TEST_F(WhmcsNode, RefusedConfigurations) {
  struct Case {
    const char* extra;
    const char* line;
  } cases[] = {{"", "not support webapi for whmcs"}, {"api=db\nserver_type=trojan\n", "whmcs only support v2ray"}};
  for (const auto& c : cases) {
    auto r = test::Run(Options(Conf(c.extra)));
    ASSERT_FALSE(r.timedOut) << r.err;
    EXPECT_EQ(r.status.code, 78) << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.line));
  }
}

TEST_F(WhmcsNode, ConfigurationCheckAsksTheUserTable) {
  auto opts = Options(Conf("api=db\n"));
  // The flag goes in front of the existing arguments, and the same options serve both runs, so the
  // dropped table is the one difference between exit code 0 and 1.
  opts.args.insert(opts.args.begin(), "-test");
  auto r = test::Run(opts);
  ASSERT_FALSE(r.timedOut) << r.err;
  EXPECT_EQ(r.status.code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("ok: the panel database answers\n"));

  db_.Exec("DROP TABLE `user`");
  r = test::Run(opts);
  EXPECT_EQ(r.status.code, 1) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("error: panel database: no users from it: "));
  // The password is looked for in both streams here because node_ is null and TearDown skips its
  // own check.
  EXPECT_THAT(r.out + r.err, Not(HasSubstr(db_.Password())));
}

}  // namespace
}  // namespace tarv
