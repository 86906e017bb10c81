// The SSPanel-UIM database mode against a real MariaDB holding the panel's tables.
#include "panel/sspanel/sspanel_db.h"

#include <chrono>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "panel/panel.h"
#include "panel/sspanel/sspanel_db_internal.h"
#include "support/mariadb.h"
#include "util/clock.h"
#include "util/config/config.h"
#include "util/db_util/db_util.h"
#include "util/text_result.h"

namespace tarv::panel::sspanel {
namespace {

using namespace std::chrono_literals;
using test::MariaDb;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// SetUp puts this id into the configuration, and the tests use it as the key of their ss_node row.
// The detect log test spells the 3 out in its expected text, so changing the value means changing
// "5/11/3" and "6/12/3" as well.
constexpr int64_t kNodeId = 3;

// Returns what the process writes to stderr while f runs, from whichever thread. gtest allows one
// stderr capture at a time, so calls must not be nested. A failing ASSERT inside f leaves only the
// lambda; the code after the capture still runs.
template <class F>
std::string CaptureLog(F&& f) {
  ::testing::internal::CaptureStderr();
  f();
  return ::testing::internal::GetCapturedStderr();
}

// One MariaDB server serves the whole suite because starting it is the slow part, while tables,
// configuration, connection pool, column probe and clock offset are put back for each test. Tests
// may therefore drop columns or tables freely, but a test that stops the server has to start it
// again.
class SSPanelDb : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so server_ is valid in every SetUp.
  static void SetUpTestSuite() { server_ = new MariaDb(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  // Also called by hand from the traffic rate test to get fresh tables for its second case, so it
  // must work when run repeatedly within one test. The configuration is cleared before the server
  // writes its connection settings into it, and the pool is reset after that so that it cannot
  // keep using earlier settings.
  void SetUp() override {
    // Tests alter and drop these tables, so they are rebuilt rather than emptied. IF EXISTS covers
    // the first run and tables that a test has already removed.
    server_->Exec(
        "DROP TABLE IF EXISTS ss_node, `user`, detect_list, blockip, ss_node_info, user_traffic_log, "
        "ss_node_online_log, alive_ip, detect_log;");
    server_->ExecFile(test::SSPanelSchemaPath());
    config::ResetForTest();
    server_->Configure();
    config::Set("node_id", std::to_string(kNodeId));
    util::db_util::ResetForTest();
    // Whether the user table has a uuid column is remembered for the life of the process. Without
    // this reset, the test that drops the column would decide what later tests read.
    ResetUserColumnProbeForTest();
    util::SetClockOffsetForTest(0ns);
  }
  // Leaves no pooled connection, shifted clock or changed setting behind for tests outside this
  // fixture.
  void TearDown() override {
    util::db_util::ResetForTest();
    util::SetClockOffsetForTest(0ns);
    config::ResetForTest();
  }

  // The values of one column over the rows of a query, "NULL" for NULL.
  static std::vector<std::string> Column(const std::string& sql, size_t col = 0) {
    std::vector<std::string> out;
    // at() throws for a column the query did not select, so a wrong index stops the test instead
    // of reading past the row.
    for (const auto& row : server_->Query(sql)) out.push_back(row.at(col).value_or("NULL"));
    return out;
  }
  // First column of the first row. The "<no row>" text keeps an empty result apart from a NULL
  // value when an expectation fails.
  static std::string Value(const std::string& sql) {
    auto rows = server_->Query(sql);
    return rows.empty() ? "<no row>" : rows[0].at(0).value_or("NULL");
  }
  // Keeps the order of the result, so ElementsAre on these ids checks the order of the users as
  // well as the selection.
  static std::vector<int64_t> UserIds(const std::vector<UserResult>& users) {
    std::vector<int64_t> ids;
    for (const auto& u : users) ids.push_back(u.Id);
    return ids;
  }

  // Static because gtest builds a new fixture object for each test, while the server has to
  // outlive them all.
  static MariaDb* server_;
};
MariaDb* SSPanelDb::server_ = nullptr;

// The getter looks up the configured node id on each call, so the test moves between rows just by
// changing that setting. A NULL server is tolerated, whereas a NULL speed limit is an error.
TEST_F(SSPanelDb, NodeReadsServerAndSpeedLimitWithNulls) {
  // Row 4 has a NULL server, row 5 a NULL speed limit, and no row 99 exists: one id for each
  // outcome checked below.
  server_->Exec(
      fmt::format("INSERT INTO ss_node(id, server, node_speedlimit) VALUES ({}, 'a.test;port=443', 12.5),"
                  "(4, NULL, 0), (5, 'b.test', NULL);",
                  kNodeId));
  auto node = GetDBNode();
  ASSERT_TRUE(node) << node.error();
  EXPECT_EQ(node->Data.Server, "a.test;port=443");
  EXPECT_DOUBLE_EQ(node->Data.NodeSpeedlimit, 12.5);
  EXPECT_EQ(node->Data.TrafficRate, 0);

  config::Set("node_id", "4");
  ASSERT_TRUE(GetDBNode());
  EXPECT_EQ(GetDBNode()->Data.Server, "");  // NULL server reads as empty

  std::string logged = CaptureLog([] {
    config::Set("node_id", "5");
    auto nullSpeed = GetDBNode();
    ASSERT_FALSE(nullSpeed);
    EXPECT_THAT(nullSpeed.error(), HasSubstr("converting NULL to float64"));
    config::Set("node_id", "99");
    auto missing = GetDBNode();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "sql: no rows in result set");
  });
  EXPECT_EQ(logged, "");  // the node getter's errors are returned, not logged

  // A panel column of the wrong type is a read error, not a crash.
  server_->Exec("ALTER TABLE ss_node MODIFY node_speedlimit VARCHAR(16); UPDATE ss_node SET node_speedlimit = 'fast';");
  config::Set("node_id", std::to_string(kNodeId));
  // The column is text now, so the value 'fast' reaches the conversion to a number and its text is
  // quoted in the error.
  auto wrongType = GetDBNode();
  ASSERT_FALSE(wrongType);
  EXPECT_THAT(wrongType.error(), HasSubstr("converting \"fast\" to a float64"));
}

// A limit of 0 means unlimited; otherwise users are served only while the used bandwidth is below
// the limit. Reaching the limit gives a successful but empty list plus a log line, and the
// heartbeat is written in both situations.
TEST_F(SSPanelDb, BandwidthLimitAndHeartbeat) {
  server_->Exec("INSERT INTO `user`(id, passwd, uuid, transfer_enable, class) VALUES (1, 'p', 'uuid-1', 1000, 0);");
  struct Case {
    int64_t limit, used;
    bool served;
  };
  // 5000 used against limit 0 is served, 99 of 100 is served, and 100 of 100 is already refused,
  // so the boundary belongs to the refused side.
  for (const Case c : {Case{0, 5000, true}, Case{100, 100, false}, Case{100, 101, false}, Case{100, 99, true}}) {
    // A fresh row with heartbeat 0 per case makes this round's update visible; the previous
    // round's timestamp would satisfy the check at once.
    server_->Exec("DELETE FROM ss_node;");
    server_->Exec(fmt::format(
        "INSERT INTO ss_node(id, node_bandwidth_limit, node_bandwidth, node_heartbeat) VALUES ({}, {}, {}, 0);",
        kNodeId, c.limit, c.used));
    std::string logged;
    // A placeholder that the lambda overwrites; the result has to outlive the capture so that it
    // can be checked afterwards.
    util::TextResult<std::vector<UserResult>> users = std::string();
    logged = CaptureLog([&] { users = GetDBUsers(); });
    ASSERT_TRUE(users) << users.error();
    const std::string name = fmt::format("limit {} used {}", c.limit, c.used);
    if (c.served) {
      EXPECT_THAT(UserIds(*users), ElementsAre(1)) << name;
      EXPECT_THAT(logged, Not(HasSubstr("node bandwidthLimit"))) << name;
    } else {
      EXPECT_THAT(*users, IsEmpty()) << name;
      EXPECT_THAT(logged, HasSubstr("node bandwidthLimit")) << name;
    }
    // The heartbeat runs on its own; wait for it (bounded).
    std::string beat;
    // Up to 100 polls of 20 ms, about two seconds. The wait also ends this round's update before
    // the next round replaces the row, so that a late heartbeat cannot land on the new one. On a
    // timeout beat is still "0" and the comparison below fails.
    for (int i = 0; i < 100 && (beat = Value("SELECT node_heartbeat FROM ss_node")) == "0"; ++i) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_NEAR(std::stod(beat), static_cast<double>(util::UnixNow()), 3) << name;
  }

  // No row has id 42. Here the lookup succeeds and finds nothing, which is the one situation that
  // earns the "not exist" line; a lost connection must not produce it.
  config::Set("node_id", "42");
  std::string logged = CaptureLog([] { EXPECT_FALSE(GetDBUsers()); });
  EXPECT_THAT(logged, HasSubstr("node id: 42 not exist"));
}

// Each user differs from a served one in one respect, so a condition missing from the query shows
// up as an extra id. Users 7 and 8 mark the traffic boundary: 60 + 40 = 100 uses up the allowance
// of 100, while 60 + 39 = 99 is still served.
TEST_F(SSPanelDb, UserSelectionByNodeGroupAndClass) {
  // id, class, node_group, is_admin, enable, expire_in, u, d, transfer_enable
  server_->Exec(
      "INSERT INTO `user`(id, passwd, uuid, class, node_group, is_admin, enable, expire_in, u, d, transfer_enable) "
      "VALUES "
      "(1, 'p1', 'u1', 1, 0, 0, 1, '2099-01-01 00:00:00', 0, 0, 100),"    // class 1, group 0
      "(2, 'p2', 'u2', 1, 2, 0, 1, '2099-01-01 00:00:00', 0, 0, 100),"    // class 1, group 2
      "(3, 'p3', 'u3', 0, 3, 0, 1, '2099-01-01 00:00:00', 0, 0, 100),"    // class too low
      "(4, 'p4', 'u4', 0, 0, 1, 1, '2099-01-01 00:00:00', 0, 0, 100),"    // admin
      "(5, 'p5', 'u5', 5, 5, 0, 0, '2099-01-01 00:00:00', 0, 0, 100),"    // disabled
      "(6, 'p6', 'u6', 5, 5, 0, 1, '2000-01-01 00:00:00', 0, 0, 100),"    // expired
      "(7, 'p7', 'u7', 5, 5, 0, 1, '2099-01-01 00:00:00', 60, 40, 100),"  // out of traffic
      "(8, 'p8', 'u8', 2, 3, 0, 1, '2099-01-01 00:00:00', 60, 39, 100);"  // class 2, group 3, 1 byte left
  );
  // Node group 0 accepts users of every group, so users 1, 2 and 8 pass on class alone. User 3 has
  // class 0, below the node's 1, and user 4 has the same class but passes as an admin.
  server_->Exec(fmt::format("INSERT INTO ss_node(id, node_group, node_class) VALUES ({}, 0, 1);", kNodeId));
  auto byClass = GetDBUsers();
  ASSERT_TRUE(byClass) << byClass.error();
  EXPECT_THAT(UserIds(*byClass), ElementsAre(1, 2, 4, 8));

  // With group 2 on the node, user 1 in group 0 drops out and user 2 matches. User 8 stays
  // although its group is 3, so the rule is not plain equality of groups. The admin is again
  // exempt.
  server_->Exec("UPDATE ss_node SET node_group = 2;");
  auto byGroup = GetDBUsers();
  ASSERT_TRUE(byGroup) << byGroup.error();
  EXPECT_THAT(UserIds(*byGroup), ElementsAre(2, 4, 8));

  // Expiry is compared with the local date and time: a user expiring a minute from now is still served.
  server_->Exec(
      "INSERT INTO `user`(id, passwd, class, node_group, expire_in, transfer_enable) "
      "VALUES (9, 'p9', 9, 9, NOW() + INTERVAL 1 MINUTE, 1), (10, 'p10', 9, 9, NOW() - INTERVAL 1 MINUTE, 1);");
  // The node still has group 2. Users 9 and 10 differ only in their expiry, one minute on either
  // side of now, so the extra 9 comes from the time comparison alone.
  EXPECT_THAT(UserIds(*GetDBUsers()), ElementsAre(2, 4, 8, 9));
}

// NULL text columns read as empty and NULL numbers as 0, unlike the node's speed limit, where NULL
// is an error. User 1 has a value in each of these columns to show that they are read at all.
TEST_F(SSPanelDb, UserColumnsWithNullsAndOnlyTheseFields) {
  // The user getter reads the node first, so a row must exist even where the test is only about
  // user columns.
  server_->Exec(fmt::format("INSERT INTO ss_node(id) VALUES ({});", kNodeId));
  server_->Exec(
      "INSERT INTO `user`(id, passwd, uuid, node_speedlimit, node_connector, u, d, transfer_enable) VALUES "
      "(1, 'pw', 'a-uuid', 2.5, 3, 10, 20, 1000), (2, NULL, NULL, NULL, NULL, 0, 0, 1000);");
  auto users = GetDBUsers();
  ASSERT_TRUE(users) << users.error();
  ASSERT_EQ(users->size(), 2u);
  const auto& one = (*users)[0];
  EXPECT_EQ(one.Passwd, "pw");
  EXPECT_EQ(one.Uuid, "a-uuid");
  EXPECT_DOUBLE_EQ(one.NodeSpeedlimit, 2.5);
  EXPECT_EQ(one.NodeConnector, 3);
  EXPECT_EQ(one.U, 0);  // u and d are not read in database mode
  EXPECT_EQ(one.D, 0);
  // The hash and the port stay at their zero values in this getter; the trojan hash is filled in
  // by the conversion behind panel::GetUsers, as the next test shows.
  EXPECT_EQ(one.Sha224Uuid, "");
  EXPECT_EQ(one.Port, 0);
  const auto& two = (*users)[1];
  EXPECT_EQ(two.Passwd, "");
  EXPECT_EQ(two.Uuid, "");
  EXPECT_EQ(two.NodeSpeedlimit, 0);
  EXPECT_EQ(two.NodeConnector, 0);
}

// Without a uuid column the getter must still work, and the conversions supply a uuid instead. The
// derived value has to be the same on every fetch, since otherwise users would change identity
// with each sync.
TEST_F(SSPanelDb, UserTableWithoutUuidIsProbedOnce) {
  server_->Exec(fmt::format("INSERT INTO ss_node(id) VALUES ({});", kNodeId));
  server_->Exec(
      "ALTER TABLE `user` DROP COLUMN uuid;"
      "INSERT INTO `user`(id, passwd, transfer_enable) VALUES (7, 'secret', 1000);");
  // Through the web client's hand-off and the SSPanel conversions, as the sync loop sees it.
  config::IsSSPanel = true;
  // Together with IsSSPanel this sends panel::GetUsers to the database instead of the web API.
  config::IsDbApi = true;
  // The trojan server type makes the conversion fill Sha224Uuid, which is then compared with the
  // hash of the derived uuid.
  config::Set("server_type", "trojan");
  auto users = panel::GetUsers();
  ASSERT_TRUE(users) << users.error();
  ASSERT_EQ(users->size(), 1u);
  const std::string derived = (*users)[0].Uuid;
  // The usual text form of a UUID: 32 hex digits and 4 hyphens.
  EXPECT_EQ(derived.size(), 36u);
  EXPECT_EQ((*users)[0].Sha224Uuid, paneldata::PasswordToTrojanAuthStr(derived));

  // The probe is not repeated: a uuid column added now is not read until the process restarts.
  server_->Exec("ALTER TABLE `user` ADD COLUMN uuid VARCHAR(255); UPDATE `user` SET uuid = 'from-the-panel';");
  auto again = panel::GetUsers();
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)[0].Uuid, derived);
  // Stands in for a process restart: the next fetch probes again, finds the column and prefers the
  // panel's value to a derived one.
  ResetUserColumnProbeForTest();
  EXPECT_EQ((*panel::GetUsers())[0].Uuid, "from-the-panel");
}

TEST_F(SSPanelDb, DetectRulesAndRecentBlockIps) {
  // The backslash is escaped twice, once for C++ and once for SQL: four in this source become two
  // in the statement and one in the stored regex. Row 2 shows that NULL reads as an empty regex
  // and type 0.
  server_->Exec("INSERT INTO detect_list(id, regex, `type`) VALUES (1, '(.*)\\\\.bad\\\\.test', 1), (2, NULL, NULL);");
  auto rules = GetDBDetectRules();
  ASSERT_TRUE(rules) << rules.error();
  ASSERT_EQ(rules->size(), 2u);
  EXPECT_EQ((*rules)[0].Regex, "(.*)\\.bad\\.test");
  EXPECT_EQ((*rules)[0].Type, 1);
  EXPECT_EQ((*rules)[1].Regex, "");
  EXPECT_EQ((*rules)[1].Type, 0);

  // "now" is the corrected clock: with the host 1000 s slow, rows are judged by the NTP time.
  util::SetClockOffsetForTest(1000s);
  // Taken after the offset is set, so the rows lie around the corrected time. The window reaches
  // back about a minute: 59 s old is kept, 61 s old is not. The last row, 1000 s old, equals the
  // host's own time, so judging by the uncorrected clock would let it and the 61 s row through.
  const int64_t now = util::UnixNow();
  server_->Exec(
      fmt::format("INSERT INTO blockip(nodeid, ip, datetime) VALUES (1, '192.0.2.1', {}), (2, '192.0.2.2', {}), "
                  "(NULL, NULL, {}), (3, '192.0.2.3', {});",
                  now - 61, now - 59, now, now - 1000));
  auto ips = GetDBBlockIps();
  ASSERT_TRUE(ips) << ips.error();
  ASSERT_EQ(ips->size(), 2u);
  EXPECT_EQ((*ips)[0].Ip, "192.0.2.2");
  EXPECT_EQ((*ips)[0].NodeId, 2);
  EXPECT_EQ((*ips)[1].Ip, "");
  EXPECT_EQ((*ips)[1].NodeId, 0);
}

// The node's rate scales what users are charged, while the log's u and d columns and the node's
// bandwidth keep the reported bytes. A NULL rate counts as 1.
TEST_F(SSPanelDb, TrafficReportAppliesTheNodeRateToUsersOnly) {
  struct Case {
    const char* rate;  // SQL literal
    double factor;
  };
  for (const Case c : {Case{"NULL", 1.0}, Case{"0.5", 0.5}}) {
    // The first case has already written to every table involved, so the second one needs them
    // rebuilt.
    SetUp();
    server_->Exec(
        fmt::format("INSERT INTO ss_node(id, traffic_rate, node_bandwidth) VALUES ({}, {}, 1000);", kNodeId, c.rate));
    // User 1 starts at 100 bytes each way, to show that the report adds to the counters instead of
    // replacing them.
    server_->Exec(
        "INSERT INTO `user`(id, u, d, t, transfer_enable) VALUES (1, 100, 100, 0, 1<<40), "
        "(2, 0, 0, 0, 1<<40);");
    // Each entry is user id, upload, download.
    const std::vector<paneldata::TrafficData> report = {{1, 2048, 1024}, {2, 1, 3}};
    std::string logged = CaptureLog([&] { EXPECT_TRUE(SubmitDBUserTraffic(report)); });
    EXPECT_EQ(logged, "") << c.rate;
    const int64_t now = util::UnixNow();

    // Truncates toward zero, like the stored result. At rate 0.5, user 2's 1 byte up becomes 0 and
    // its 3 bytes down become 1.
    const auto scaled = [&](int64_t v) { return std::to_string(static_cast<int64_t>(v * c.factor)); };
    // The 100 bytes already stored must not be scaled, so they are divided by the factor first to
    // cancel the multiplication. At rate 0.5 that is (2048 + 200) * 0.5 = 1124, which is 100 +
    // 1024.
    EXPECT_THAT(Column("SELECT u FROM `user` ORDER BY id"), ElementsAre(scaled(2048 + 100 / c.factor), scaled(1)))
        << c.rate;
    EXPECT_THAT(Column("SELECT d FROM `user` ORDER BY id"), ElementsAre(scaled(1024 + 100 / c.factor), scaled(3)))
        << c.rate;
    EXPECT_NEAR(std::stod(Value("SELECT t FROM `user` WHERE id = 2")), static_cast<double>(now), 2);

    // The log keeps the bytes as reported, with the rate and the charged amount as text.
    const auto log = server_->Query(
        "SELECT user_id, u, d, node_id, rate, traffic, log_time FROM user_traffic_log "
        "ORDER BY id");
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0][0], "1");
    EXPECT_EQ(log[0][1], "2048");
    EXPECT_EQ(log[0][2], "1024");
    EXPECT_EQ(log[0][3], std::to_string(kNodeId));
    EXPECT_EQ(std::stod(*log[0][4]), c.factor);
    // The rate applies to the sum of both directions: 3072 bytes give 3.00KB or, halved, 1536
    // bytes and 1.50KB. For user 2 that is 4B or 2B.
    EXPECT_EQ(log[0][5], c.factor == 1.0 ? "3.00KB" : "1.50KB");
    EXPECT_EQ(log[1][5], c.factor == 1.0 ? "4B" : "2B");
    EXPECT_NEAR(std::stod(*log[0][6]), static_cast<double>(now), 2);

    // 1000 + 3076 = 4076 in both cases, because the rate does not touch the node's own counter.
    EXPECT_EQ(Value("SELECT node_bandwidth FROM ss_node"), std::to_string(1000 + 2048 + 1024 + 1 + 3)) << c.rate;
    const auto online = server_->Query("SELECT node_id, online_user FROM ss_node_online_log");
    ASSERT_EQ(online.size(), 1u);
    EXPECT_EQ(online[0][0], std::to_string(kNodeId));
    // The online count is the number of users in the report.
    EXPECT_EQ(online[0][1], "2");
  }
}

// The outcome depends on whether the users were billed, not on whether every step worked. The
// caller may repeat a kNotSent report, so that value is allowed only while no user has been
// charged; anything else would bill the same bytes twice.
TEST_F(SSPanelDb, TrafficReportStepsFailIndependently) {
  server_->Exec(fmt::format("INSERT INTO ss_node(id, traffic_rate) VALUES ({}, 1);", kNodeId));
  server_->Exec("INSERT INTO `user`(id, transfer_enable) VALUES (1, 1000);");
  // Makes the log step fail while the tables of the other steps stay usable.
  server_->Exec("DROP TABLE user_traffic_log;");
  using Outcome = paneldata::ReportOutcome;
  // The users were billed, so the report must not be sent again: the failed log is only logged.
  std::string logged = CaptureLog([] { EXPECT_EQ(SubmitDBUserTraffic({{1, 10, 20}}).kind, Outcome::kSent); });
  EXPECT_THAT(logged, HasSubstr("user_traffic_log' doesn't exist"));
  EXPECT_EQ(Value("SELECT u + d FROM `user`"), "30");  // the other three were stored
  EXPECT_EQ(Value("SELECT node_bandwidth FROM ss_node"), "30");
  EXPECT_EQ(Value("SELECT online_user FROM ss_node_online_log"), "1");

  // A users update that fails is rolled back: nothing was billed and the counts may go again.
  server_->Exec("ALTER TABLE `user` DROP COLUMN t;");
  // The users update writes t, so dropping that column makes the whole update fail. The sum below
  // stays at the 30 of the first report.
  logged = CaptureLog([] { EXPECT_EQ(SubmitDBUserTraffic({{1, 10, 20}}).kind, Outcome::kNotSent); });
  EXPECT_THAT(logged, HasSubstr("Unknown column 't'"));
  EXPECT_EQ(Value("SELECT u + d FROM `user`"), "30");

  // A node row that is gone stops the report before anything is written.
  config::Set("node_id", "77");
  // The rate comes from the node row, so without that row there is nothing to charge by and the
  // report ends early.
  logged = CaptureLog([] { EXPECT_EQ(SubmitDBUserTraffic({{1, 10, 20}}).kind, Outcome::kNotSent); });
  EXPECT_THAT(logged, HasSubstr("sql: no rows in result set"));
  EXPECT_EQ(Value("SELECT u + d FROM `user`"), "30");
}

// Each IP becomes its own insert, all in one transaction. The first two inserts succeed before the
// third fails, so the count of 0 proves that they were rolled back.
TEST_F(SSPanelDb, AliveIpReportIsAllOrNothing) {
  const std::string tooLong(300, '9');  // longer than the ip column: the third insert fails
  std::string logged = CaptureLog([&] {
    EXPECT_FALSE(SubmitDBUserAliveIP({{1, {"192.0.2.1", "192.0.2.2"}}, {2, {tooLong, "192.0.2.4"}}}));
  });
  EXPECT_THAT(logged, HasSubstr("submit alive ip err: Error 1406"));
  EXPECT_EQ(Value("SELECT COUNT(*) FROM alive_ip"), "0");

  // An empty report counts as success and adds no rows; the three rows below all come from the
  // next call.
  EXPECT_TRUE(SubmitDBUserAliveIP({}));
  EXPECT_TRUE(SubmitDBUserAliveIP({{1, {"192.0.2.1", "2001:db8::1"}}, {2, {"192.0.2.9"}}}));
  const auto rows = server_->Query("SELECT nodeid, userid, ip, datetime FROM alive_ip ORDER BY id");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0][0], std::to_string(kNodeId));
  EXPECT_EQ(rows[1][1], "1");
  EXPECT_EQ(rows[1][2], "2001:db8::1");
  EXPECT_EQ(rows[2][1], "2");
  EXPECT_NEAR(std::stod(*rows[2][3]), static_cast<double>(util::UnixNow()), 2);
}

// Panels differ in their detect_log table, so the insert is tried without a status column first
// and then repeated with status 0.
TEST_F(SSPanelDb, DetectLogFallsBackToTheStatusColumn) {
  const std::vector<paneldata::DetectData> hits = {{5, 11}, {6, 12}};
  EXPECT_TRUE(SubmitDBDetectLog(hits));
  EXPECT_THAT(Column("SELECT CONCAT(user_id, '/', list_id, '/', node_id) FROM detect_log ORDER BY id"),
              ElementsAre("5/11/3", "6/12/3"));

  // A panel whose detect_log needs a status: the four-column insert is refused, the same rows arrive with 0.
  server_->Exec("DELETE FROM detect_log; ALTER TABLE detect_log ADD COLUMN status INT NOT NULL;");
  // The call returns false although the fallback stored both rows, and it logs nothing. A false
  // result alone therefore does not tell a caller that the rows are missing.
  std::string logged = CaptureLog([&] { EXPECT_FALSE(SubmitDBDetectLog(hits)); });
  EXPECT_EQ(logged, "");
  EXPECT_THAT(Column("SELECT CONCAT(user_id, '/', list_id, '/', status) FROM detect_log ORDER BY id"),
              ElementsAre("5/11/0", "6/12/0"));

  // Both forms refused: nothing stored and the fallback's error is logged.
  server_->Exec("DELETE FROM detect_log; ALTER TABLE detect_log MODIFY list_id VARCHAR(1) NOT NULL;");
  // The status column is still there and refuses the first form; list id 11 does not fit into one
  // character, which refuses the second.
  logged = CaptureLog([] { EXPECT_FALSE(SubmitDBDetectLog({{5, 11}})); });
  EXPECT_THAT(logged, HasSubstr("submit detect log err: Error 1406"));
  EXPECT_EQ(Value("SELECT COUNT(*) FROM detect_log"), "0");
  EXPECT_TRUE(SubmitDBDetectLog({}));
}

// No ss_node row is inserted here: the report takes the node id from the configuration. Load is
// stored as one text of three numbers with two decimals each, and uptime is positive.
TEST_F(SSPanelDb, NodeInfoRow) {
  EXPECT_TRUE(SubmitDBNodeInfo());
  const auto rows = server_->Query("SELECT node_id, uptime, `load`, log_time FROM ss_node_info");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], std::to_string(kNodeId));
  EXPECT_GT(std::stod(*rows[0][1]), 0);
  EXPECT_TRUE(std::regex_match(*rows[0][2], std::regex(R"(\d+\.\d\d \d+\.\d\d \d+\.\d\d)"))) << *rows[0][2];
  EXPECT_NEAR(std::stod(*rows[0][3]), static_cast<double>(util::UnixNow()), 2);
}

// Every getter and reporter has to fail cleanly when the server cannot be reached, and the
// password must not appear in any of the messages. The second half checks recovery after an
// outage.
TEST_F(SSPanelDb, DatabaseDownGivesErrorsAndNoCredentials) {
  config::Set("db_port", "1");  // nothing listens there
  config::Set("db_password", "a-long-secret-password");
  std::string logged = CaptureLog([] {
    auto node = GetDBNode();
    ASSERT_FALSE(node);
    // 2002 is the client library's code for a failed connection, as opposed to an error sent by
    // the server.
    EXPECT_THAT(node.error(), HasSubstr("Error 2002"));
    EXPECT_FALSE(GetDBUsers());
    EXPECT_FALSE(GetDBDetectRules());
    EXPECT_FALSE(GetDBBlockIps());
    EXPECT_FALSE(SubmitDBNodeInfo());
    EXPECT_FALSE(SubmitDBUserTraffic({{1, 1, 1}}));
    EXPECT_FALSE(SubmitDBUserAliveIP({{1, {"192.0.2.1"}}}));
    EXPECT_FALSE(SubmitDBDetectLog({{1, 1}}));
  });
  // The cause is the connection, not the node: no false "not exist" line.
  EXPECT_THAT(logged, Not(HasSubstr("not exist")));
  EXPECT_THAT(logged, HasSubstr("Error 2002"));
  EXPECT_THAT(logged, Not(HasSubstr("a-long-secret-password")));

  // A server that goes away mid-run: errors while it is gone, the same pool works again once it is back.
  server_->Configure();
  // The pool has to be opened again with the restored port and password; the one from above still
  // points at port 1.
  util::db_util::ResetForTest();
  server_->Exec(fmt::format("INSERT INTO ss_node(id, server, node_speedlimit) VALUES ({}, 's', 1);", kNodeId));
  // Also opens a connection that the stop below breaks, so the later calls meet a stale pooled
  // connection and not just an empty pool.
  ASSERT_TRUE(GetDBNode());
  server_->Stop(/*abrupt=*/true);
  logged = CaptureLog([] {
    EXPECT_FALSE(GetDBNode());
    EXPECT_FALSE(GetDBUsers());
    EXPECT_FALSE(SubmitDBUserTraffic({{1, 1, 1}}));
  });
  EXPECT_THAT(logged, Not(HasSubstr("not exist")));
  // Needed beyond this test too, because the next SetUp uses the same server. The pool is
  // deliberately not reset here, so the calls below must replace the broken connection themselves.
  server_->Start();
  EXPECT_TRUE(GetDBNode());
  // The user table is empty in this test, so an update that matches no row still counts as a sent
  // report.
  EXPECT_TRUE(SubmitDBUserTraffic({{1, 1, 1}}));
}

// Units step by 1024. Plain bytes have no decimals and larger units have two, so 1536 gives
// 1.50KB. The unit is chosen before rounding, which is why 1048575, one byte short of a megabyte,
// reads 1024.00KB and not 1.00MB.
TEST(SSPanelDbText, TrafficTextUnits) {
  const std::vector<std::pair<uint64_t, std::string>> cases = {
      {0, "0B"},           {1023, "1023B"},        {1024, "1.00KB"},          {1536, "1.50KB"}, {1048575, "1024.00KB"},
      {1048576, "1.00MB"}, {1073741824, "1.00GB"}, {1099511627776, "1.00TB"},
  };
  for (const auto& [n, text] : cases) EXPECT_EQ(trafficText(n), text) << n;
}

}  // namespace
}  // namespace tarv::panel::sspanel
