// The V2board database mode against a real MariaDB holding the panel's tables.
#include "panel/v2board/v2board_db.h"

#include <chrono>
#include <filesystem>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "panel/panel.h"
#include "panel/v2board/v2board.h"
#include "panel/v2board/v2board_convert.h"
#include "support/mariadb.h"
#include "util/clock.h"
#include "util/config/config.h"
#include "util/db_util/db_util.h"

namespace tarv::panel::v2board {
namespace {

using namespace std::chrono_literals;
using test::MariaDb;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using Outcome = paneldata::ReportOutcome;

constexpr int64_t kNodeId = 5;

// Returns what f wrote to stderr while it ran. GoogleTest permits one stderr capture at a time, so
// calls must not be nested.
template <class F>
std::string CaptureLog(F&& f) {
  ::testing::internal::CaptureStderr();
  f();
  return ::testing::internal::GetCapturedStderr();
}

std::string SchemaPath() {
  return (std::filesystem::path(TARV_SOURCE_DIR) / "tests" / "fixtures" / "v2board_schema.sql").string();
}

// Test text inside single quotes of test SQL.
std::string Quoted(std::string text) {
  // The step of 2 jumps over both the inserted quote and the one that was found; a smaller step
  // would find the same quote again and never end. With a'b the hit is at 1, the text becomes a''b
  // and the search goes on at 3.
  for (size_t at = 0; (at = text.find('\'', at)) != std::string::npos; at += 2) text.insert(at, 1, '\'');
  return text;
}

// A cell without a value gives -1, so that a NULL column can't pass for a stored 0.
int64_t Int(const MariaDb::Cell& c) { return c ? std::stoll(*c) : -1; }

// The tests share one database server, but SetUp rebuilds the tables, the settings and the clock
// offset for each of them. A test must therefore insert its own node and users, and can count on
// finding no rows of an earlier test.
class V2boardDb : public ::testing::Test {
 protected:
  // GoogleTest makes a new fixture object per test, so the server has to live in a static member.
  // The suite owns it: created before the first test, deleted after the last.
  static void SetUpTestSuite() { server_ = new MariaDb(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    // Dropping a table drops its triggers too. TheThreeWritesStandOrFallAlone relies on this: it
    // leaves its no_billing trigger on v2_user, which would otherwise make later traffic updates
    // fail.
    server_->Exec("DROP TABLE IF EXISTS v2_server, v2_server_trojan, v2_user, v2_server_log;");
    server_->ExecFile(SchemaPath());
    config::ResetForTest();
    config::IsV2board = true;
    config::IsDbApi = true;
    config::Set("type", "v2board");
    config::Set("api", "db");
    config::Set("server_type", "v2ray");
    server_->Configure();
    config::Set("node_id", std::to_string(kNodeId));
    util::db_util::ResetForTest();
    util::SetClockOffsetForTest(0ns);
  }
  void TearDown() override {
    util::db_util::ResetForTest();
    util::SetClockOffsetForTest(0ns);
    config::ResetForTest();
  }

  // Inserts the v2ray node with the id kNodeId. The three settings arguments are pasted in as SQL
  // expressions, so a caller passes either NULL or a literal with its own single quotes; groups is
  // plain text and is quoted here.
  void V2rayNode(const std::string& groups, const std::string& network = "ws",
                 const char* networkSettings = R"('{"path":"/v2"}')", const char* ruleSettings = "NULL",
                 const char* dnsSettings = "NULL", const char* rate = "1.5") {
    // Doubled braces are literal ones to fmt, so tlsSettings receives {"serverName":"a"}. The tls
    // column is fixed at 1; a test that needs another value updates the row afterwards.
    server_->Exec(fmt::format(
        "INSERT INTO v2_server (id, group_id, name, server_port, tls, rate, network, networkSettings, tlsSettings, "
        "ruleSettings, dnsSettings) VALUES ({}, '{}', 'node', 10086, 1, '{}', '{}', {}, '{{\"serverName\":\"a\"}}', "
        "{}, {})",
        kNodeId, Quoted(groups), rate, network, networkSettings, ruleSettings, dnsSettings));
  }

  static MariaDb* server_;
};
MariaDb* V2boardDb::server_ = nullptr;

TEST_F(V2boardDb, V2rayNodeFromItsRowThroughTheDispatch) {
  V2rayNode(R"(["1"])", "ws", R"('{"path":"/v2"}')",
            R"('{"domain":["geosite:category-ads","domain:example.test"],"protocol":["bittorrent"]}')",
            R"('{"servers":[{"address":"1.1.1.1","port":53,"domains":["geosite:netflix"]}]}')");
  auto node = panel::GetNode();
  ASSERT_TRUE(node) << node.error();
  EXPECT_EQ((*node)->Port, 10086);
  EXPECT_TRUE((*node)->IsTls);
  EXPECT_EQ((*node)->StreamType, "ws");
  EXPECT_EQ((*node)->Path, "/v2");
  ASSERT_EQ((*node)->DnsServers.size(), 1u);
  EXPECT_EQ((*node)->DnsServers[0].Address, "1.1.1.1");
  EXPECT_THAT(*(*node)->DnsServers[0].Rules, ElementsAre("geosite:netflix"));

  auto rules = panel::GetDetectRules();
  ASSERT_TRUE(rules) << rules.error();
  // Three entries went in, two domains and one protocol, but just the domains become rules. Ids
  // count from 1 in list order.
  ASSERT_EQ(rules->size(), 2u);
  EXPECT_EQ((*rules)[0].Id, 1);
  EXPECT_EQ((*rules)[1].Rule, "domain:example.test");
}

TEST_F(V2boardDb, PlainTcpNodeIgnoresNetworkSettingsAndHasNoRules) {
  V2rayNode(R"(["1"])", "tcp", R"('{"path":"/unused"}')", R"('{"domain":[],"protocol":[]}')");
  // V2rayNode always writes tls = 1, so plain TCP needs this second statement.
  server_->Exec(fmt::format("UPDATE v2_server SET tls = 0 WHERE id = {}", kNodeId));
  auto reply = GetNode();
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->In.Stream.Security, "none");
  // The row does hold a path, "/unused"; with the network "tcp" it must not reach the stream
  // settings.
  EXPECT_EQ(reply->In.Stream.WsPath, "");
  EXPECT_TRUE(reply->Rules.empty());
  EXPECT_TRUE(reply->DnsServers.empty());
}

TEST_F(V2boardDb, TrojanNodeListensOnItsPortWithTls) {
  config::Set("server_type", "trojan");
  // No v2_server row exists here, so the port can come from the Trojan table alone. The insert
  // names no TLS column either, yet the node must report TLS.
  server_->Exec(fmt::format("INSERT INTO v2_server_trojan (id, group_id, rate, port) VALUES ({}, '[\"1\"]', '1', 8443)",
                            kNodeId));
  auto node = panel::GetNode();
  ASSERT_TRUE(node) << node.error();
  EXPECT_EQ((*node)->Port, 8443);
  EXPECT_TRUE((*node)->IsTls);
}

TEST_F(V2boardDb, NodeWithoutAUsablePortIsAFailedFetch) {
  V2rayNode(R"(["1"])");
  // The row is found and readable; port 0 alone must turn the fetch into an error, instead of
  // handing out a node with nothing to listen on.
  server_->Exec(fmt::format("UPDATE v2_server SET server_port = 0 WHERE id = {}", kNodeId));
  auto node = GetNode();
  ASSERT_FALSE(node);
  EXPECT_THAT(node.error(), HasSubstr("no usable inbound.port: 0"));
}

// No node row is inserted, so both fetches fail on the lookup. The users' fetch depends on the
// node as well, since its groups select the users.
TEST_F(V2boardDb, MissingNodeIsNamedInTheLog) {
  std::string log = CaptureLog([&] {
    EXPECT_FALSE(GetDBNode());
    EXPECT_FALSE(GetDBUsers());
  });
  EXPECT_THAT(log, HasSubstr("node id: 5 not exist"));
}

// Broken JSON and well-formed JSON of the wrong shape must both fail, for example a path of 7 or a
// rule list that is a bare string. Falling back to empty settings would hide a damaged row.
TEST_F(V2boardDb, SettingsColumnsThatAreNotTheirJsonFailTheFetch) {
  struct Case {
    const char* column;
    const char* value;
  } cases[] = {{"networkSettings", "'{\"path\":'"},
               {"networkSettings", "'{\"path\":7}'"},
               {"ruleSettings", "'[1,2]'"},
               {"ruleSettings", "'{\"domain\":\"a.test\"}'"},
               {"dnsSettings", "'{\"servers\":[{\"port\":\"53\"}]}'"},
               {"dnsSettings", "'not json'"}};
  V2rayNode(R"(["1"])");
  for (const auto& c : cases) {
    // The column under test is assigned twice in one statement: first NULL with the others, then
    // its bad value. MariaDB takes the assignments from left to right, so the bad value stays and
    // nothing is left of the previous case.
    server_->Exec(
        fmt::format("UPDATE v2_server SET networkSettings = NULL, ruleSettings = NULL, dnsSettings = NULL, "
                    "{} = {} WHERE id = {}",
                    c.column, c.value, kNodeId));
    auto reply = GetDBNode();
    ASSERT_FALSE(reply) << c.column << " " << c.value;
    // The error has to name the column, which tells an operator which of the three settings is
    // damaged.
    EXPECT_THAT(reply.error(), HasSubstr(c.column));
  }
}

TEST_F(V2boardDb, UsersOfTheNodesGroupsWithTransferLeftNotBannedNotExpired) {
  V2rayNode(R"(["1","3"])");
  // The expiry times are set relative to the same clock helper the other tests shift. User 2 has 5
  // seconds left, so the fetch must run within that time.
  const int64_t now = util::UnixNow();
  // User 4 sits on the boundary: 600 + 400 equals the allowance of 1000, and equal already counts
  // as used up. User 2 has used 10 + 10 = 20 and is served. A NULL expired_at means no expiry.
  server_->Exec(fmt::format(
      "INSERT INTO v2_user (id, uuid, v2ray_alter_id, group_id, u, d, transfer_enable, banned, expired_at) VALUES "
      "(1, 'uuid-1', 0, 1, 0, 0, 1000, 0, NULL),"      // served
      "(2, 'uuid-2', 4, 3, 10, 10, 1000, 0, {0}),"     // served: expires in 5 seconds
      "(3, 'uuid-3', 0, 2, 0, 0, 1000, 0, NULL),"      // another group
      "(4, 'uuid-4', 0, 1, 600, 400, 1000, 0, NULL),"  // transfer used up
      "(5, 'uuid-5', 0, 1, 0, 0, 1000, 1, NULL),"      // banned
      "(6, 'uuid-6', 0, 1, 0, 0, 1000, 0, {1})",       // expired
      now + 5, now - 10));
  auto users = panel::GetUsers();
  ASSERT_TRUE(users) << users.error();
  ASSERT_EQ(users->size(), 2u);
  EXPECT_EQ((*users)[0].Id, 1);
  EXPECT_EQ((*users)[0].Uuid, "uuid-1");
  EXPECT_EQ((*users)[0].AlterId, 0);
  EXPECT_EQ((*users)[1].Id, 2);
  EXPECT_EQ((*users)[1].AlterId, 4);

  // The Trojan node takes the same rows, the uuid as password.
  config::Set("server_type", "trojan");
  // This node lists group 3 alone, so of the two users served above just user 2 remains.
  server_->Exec(
      fmt::format("INSERT INTO v2_server_trojan (id, group_id, rate, port) VALUES ({}, '[\"3\"]', '1', 1)", kNodeId));
  auto trojan = GetDBUsers();
  ASSERT_TRUE(trojan) << trojan.error();
  ASSERT_EQ(trojan->size(), 1u);
  EXPECT_EQ((*trojan)[0].TrojanPassword, "uuid-2");
}

TEST_F(V2boardDb, GroupListsThatCannotWork) {
  struct Case {
    const char* groups;
    // Text the error must contain; nullptr marks a list that is accepted but matches no user.
    const char* error;
  } cases[] = {{"", "belongs to no group"},
               {"[]", "belongs to no group"},
               {"[1,2]", "expected string"},
               {"1,2", "invalid JSON"},
               // A group id is a value, never statement text.
               {R"(["x' or '1'='1"])", nullptr}};
  server_->Exec("INSERT INTO v2_user (id, uuid, group_id, transfer_enable) VALUES (1, 'uuid-1', 1, 1000)");
  for (const auto& c : cases) {
    // V2rayNode inserts the same id on each pass, so the row of the previous case has to go first.
    server_->Exec("DELETE FROM v2_server");
    V2rayNode(c.groups);
    auto users = GetDBUsers();
    if (c.error) {
      ASSERT_FALSE(users) << c.groups;
      EXPECT_THAT(users.error(), HasSubstr(c.error)) << c.groups;
    } else {
      ASSERT_TRUE(users) << users.error();
      // User 1 is there to be found: pasted into the statement, the quote would close the literal
      // and '1'='1' would match that user. An empty list shows that the text was compared as a
      // whole.
      EXPECT_TRUE(users->empty());
    }
  }
}

struct LogRow {
  int64_t u, d, logAt;
};

// Returns a user's log rows, oldest first, and checks on the way the columns that are the same in
// all these tests. The node's rate of 1.5 reads back as "1.50". A failed check is reported in the
// test that called, and the row is still returned.
std::vector<LogRow> Logs(MariaDb& db, int64_t userId) {
  std::vector<LogRow> out;
  for (const auto& r : db.Query(fmt::format(
           "SELECT u, d, log_at, rate, method, server_id FROM v2_server_log WHERE user_id = {} ORDER BY id", userId))) {
    EXPECT_EQ(*r[3], "1.50");
    EXPECT_EQ(*r[4], "vmess");
    EXPECT_EQ(Int(r[5]), kNodeId);
    out.push_back({Int(r[0]), Int(r[1]), Int(r[2])});
  }
  return out;
}

TEST_F(V2boardDb, TrafficTakesTheRateAndTheHourlyLogTheBytes) {
  V2rayNode(R"(["1"])");
  server_->Exec(
      "INSERT INTO v2_user (id, uuid, group_id, transfer_enable) VALUES (1, 'uuid-1', 1, 100000), "
      "(2, 'uuid-2', 1, 100000)");
  // Half past an hour, so that the two first reports fall into the same hour.
  const int64_t real = util::UnixNow();
  // Rounds down to the full hour and adds 30 minutes: a real time of 7300 gives 7300 - 100 + 1800
  // = 9000. Without the shift, a run shortly before a full hour could spread the first two reports
  // over two log rows.
  const int64_t base = real - real % 3600 + 1800;
  util::SetClockOffsetForTest(std::chrono::seconds(base - real));

  // The entries are user id, upload and download. The user is billed 1000 * 1.5 = 1500, while the
  // log row keeps the raw 1000 and 3 and carries the rate in its own column.
  EXPECT_EQ(SubmitTrafficData({{1, 1000, 3}}), Outcome{Outcome::kSent});
  auto user = server_->Query("SELECT u, d, t FROM v2_user WHERE id = 1").at(0);
  EXPECT_EQ(Int(user[0]), 1500);
  EXPECT_EQ(Int(user[1]), 4);  // 4.5 truncated
  // The offset shifts the clock but doesn't stop it, hence the tolerance of 2 seconds.
  EXPECT_NEAR(Int(user[2]), base, 2);
  auto logs = Logs(*server_, 1);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].u, 1000);
  EXPECT_EQ(logs[0].d, 3);
  // log_at is the start of the hour, not the time of the report.
  EXPECT_EQ(logs[0].logAt, base - 1800);

  // Same hour: the row grows; a new user gets a row of its own.
  EXPECT_EQ(SubmitTrafficData({{1, 10, 20}, {2, 7, 0}}), Outcome{Outcome::kSent});
  logs = Logs(*server_, 1);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].u, 1010);
  EXPECT_EQ(logs[0].d, 23);
  ASSERT_EQ(Logs(*server_, 2).size(), 1u);

  // The next hour starts new rows.
  util::SetClockOffsetForTest(std::chrono::seconds(base - real + 3600));
  EXPECT_EQ(SubmitTrafficData({{1, 1, 1}}), Outcome{Outcome::kSent});
  logs = Logs(*server_, 1);
  ASSERT_EQ(logs.size(), 2u);
  // The clock now stands at base + 3600, half past the next hour, and that hour began at base +
  // 1800.
  EXPECT_EQ(logs[1].logAt, base + 1800);
  EXPECT_EQ(logs[1].u, 1);
}

TEST_F(V2boardDb, TheThreeWritesStandOrFallAlone) {
  V2rayNode(R"(["1"])");
  server_->Exec("INSERT INTO v2_user (id, uuid, group_id, transfer_enable) VALUES (1, 'uuid-1', 1, 100000)");
  // The log table refuses rows: the users are billed all the same, and the report counts as sent.
  server_->Exec(
      "CREATE TRIGGER no_logs BEFORE INSERT ON v2_server_log FOR EACH ROW "
      "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'log refused'");
  // The outcome follows the billing, not the log. Were a refused log row to make it kNotSent, the
  // same 100 bytes would go out again and be billed twice.
  std::string log = CaptureLog([&] { EXPECT_EQ(SubmitDBTrafficData({{1, 100, 0}}), Outcome{Outcome::kSent}); });
  EXPECT_THAT(log, HasSubstr("insert server_log db failed"));
  EXPECT_EQ(Int(server_->Query("SELECT u FROM v2_user WHERE id = 1").at(0)[0]), 150);
  server_->Exec("DROP TRIGGER no_logs");

  // The users' update fails: nothing billed, so the counts may go out again; the log row stands on its own.
  server_->Exec(
      "CREATE TRIGGER no_billing BEFORE UPDATE ON v2_user FOR EACH ROW "
      "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'billing refused'");
  log = CaptureLog([&] { EXPECT_EQ(SubmitDBTrafficData({{1, 100, 0}}), Outcome{Outcome::kNotSent}); });
  EXPECT_THAT(log, HasSubstr("update user traffic db failed"));
  EXPECT_THAT(log, HasSubstr("submit traffic data failed: "));
  EXPECT_THAT(log, HasSubstr("billing refused"));
  // Still the 150 of the first report (100 * 1.5); a second billing would have made it 300.
  EXPECT_EQ(Int(server_->Query("SELECT u FROM v2_user WHERE id = 1").at(0)[0]), 150);
  // The first report's log row was refused by its trigger and the second one's was stored although
  // the billing failed, which leaves exactly one.
  EXPECT_EQ(Logs(*server_, 1).size(), 1u);
}

TEST_F(V2boardDb, UnreachableDatabaseIsNotSentAndKeepsThePasswordOutOfTheLog) {
  // Just the port changes; the other connection settings, the password among them, stay as SetUp
  // made them, so the last check has a real password to look for.
  config::Set("db_port", "1");
  // Comes after the new port, as in SetUp, where the reset also follows the settings.
  util::db_util::ResetForTest();
  std::string log = CaptureLog([&] {
    EXPECT_FALSE(GetDBNode());
    EXPECT_EQ(SubmitDBTrafficData({{1, 1, 1}}), Outcome{Outcome::kNotSent});
  });
  EXPECT_THAT(log, Not(HasSubstr("not exist")));  // a server that cannot be reached is no missing node
  EXPECT_THAT(log, Not(HasSubstr(server_->Password())));
}

}  // namespace
}  // namespace tarv::panel::v2board
