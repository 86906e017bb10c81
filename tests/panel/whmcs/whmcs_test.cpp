// The WHMCS database client against a real MariaDB holding the product's user table.
#include "panel/whmcs/whmcs.h"

#include <chrono>
#include <filesystem>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "panel/panel.h"
#include "support/mariadb.h"
#include "util/clock.h"
#include "util/config/config.h"
#include "util/db_util/db_util.h"

namespace tarv::panel::whmcs {
namespace {

using test::MariaDb;
using ::testing::HasSubstr;
using Outcome = paneldata::ReportOutcome;

template <class F>
std::string CaptureLog(F&& f) {
  ::testing::internal::CaptureStderr();
  f();
  return ::testing::internal::GetCapturedStderr();
}

// NULL becomes -1, which keeps it apart from a stored 0.
int64_t Int(const MariaDb::Cell& c) { return c ? std::stoll(*c) : -1; }

// One database server serves the whole suite, while the table and the configuration are made anew
// for each test. Tests may therefore change rows freely, but must not rely on rows from another
// test.
class WhmcsDb : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new MariaDb(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    // Dropping the table also drops its triggers, so the one that refuses updates for user 3
    // cannot reach a later test.
    server_->Exec("DROP TABLE IF EXISTS `user`;");
    server_->ExecFile((std::filesystem::path(TARV_SOURCE_DIR) / "tests" / "fixtures" / "whmcs_schema.sql").string());
    config::ResetForTest();
    config::IsWhmcs = true;
    config::IsDbApi = true;
    config::Set("type", "whmcs");
    config::Set("api", "db");
    // Must follow the configuration reset, which would otherwise wipe the database settings. The
    // database client is reset last, so that it starts from these settings.
    server_->Configure();
    util::db_util::ResetForTest();
  }
  void TearDown() override {
    util::db_util::ResetForTest();
    config::ResetForTest();
  }
  // Reads the counters straight from the table, in the order u, d, t. A missing user makes at(0)
  // throw.
  std::vector<int64_t> UDT(int64_t id) {
    auto r = server_->Query(fmt::format("SELECT u, d, t FROM `user` WHERE id = {}", id)).at(0);
    return {Int(r[0]), Int(r[1]), Int(r[2])};
  }
  static MariaDb* server_;
};
MariaDb* WhmcsDb::server_ = nullptr;

TEST_F(WhmcsDb, NodeComesFromTheKeys) {
  auto node = panel::GetNode();
  ASSERT_TRUE(node);
  EXPECT_EQ((*node)->Port, 80);
  EXPECT_EQ((*node)->StreamType, "tcp");
  EXPECT_FALSE((*node)->IsTls);
  EXPECT_EQ((*node)->AlterId, 2);
  EXPECT_EQ((*node)->Path, "/");
  EXPECT_TRUE((*node)->OriginServer.empty());  // never counts as changed

  // The settings are given as text and take effect on the next GetNode, without any reset in
  // between. A speed limit of -1 comes out as 0.
  for (auto [key, value] : {std::pair{"whmcs_port", "8443"},
                            {"whmcs_net", "ws"},
                            {"whmcs_tls", "true"},
                            {"whmcs_alter_id", "0"},
                            {"whmcs_ws_path", "/v2"},
                            {"node_speed_limit", "-1"}}) {
    config::Set(key, value);
  }
  node = panel::GetNode();
  EXPECT_EQ((*node)->Port, 8443);
  EXPECT_EQ((*node)->StreamType, "ws");
  EXPECT_TRUE((*node)->IsTls);
  EXPECT_EQ((*node)->AlterId, 0);
  EXPECT_EQ((*node)->Path, "/v2");
  EXPECT_EQ((*node)->SpeedLimit, 0);
  // This panel offers no detection rules, so the call reports failure and not an empty list.
  EXPECT_FALSE(panel::GetDetectRules());
}

TEST_F(WhmcsDb, EnabledUsersWithTransferLeftAndAnId) {
  server_->Exec(
      "INSERT INTO `user` (id, uuid, u, d, transfer_enable, enable) VALUES "
      "(1, 'uuid-1', 10, 20, 1000, 1),"
      "(2, NULL, 0, 0, 1000, 1),"           // no id: not a user
      "(3, '', 0, 0, 1000, 1),"             // no id: not a user
      "(4, 'uuid-4', 0, 0, 1000, 0),"       // disabled
      "(5, 'uuid-5', 500, 500, 1000, 1)");  // used up
  // The limits come from the configuration and not from the user's row. The connection limit of -2
  // comes out as 0.
  config::Set("user_speed_limit", "1.5");
  config::Set("user_conn_limit", "-2");
  auto users = panel::GetUsers();
  ASSERT_TRUE(users) << users.error();
  // Only user 1 remains. User 5 shows the boundary: 500 + 500 equals the allowance of 1000, and
  // the sum must be below it.
  ASSERT_EQ(users->size(), 1u);
  const auto& u = (*users)[0];
  EXPECT_EQ(u.Id, 1);
  EXPECT_EQ(u.Uuid, "uuid-1");
  EXPECT_EQ(u.U, 10);
  EXPECT_EQ(u.D, 20);
  EXPECT_EQ(u.AlterId, -1);  // the node's count applies
  EXPECT_EQ(u.SpeedLimit, 1.5);
  EXPECT_EQ(u.ConnLimit, 0);

  // A NULL count leaves u + d < transfer_enable unknown: the row is not served (and so cannot break the fetch).
  server_->Exec("INSERT INTO `user` (id, uuid, u, d, transfer_enable, enable) VALUES (6, 'uuid-6', NULL, 0, 1000, 1)");
  users = panel::GetUsers();
  ASSERT_TRUE(users) << users.error();
  EXPECT_EQ(users->size(), 1u);
}

// The rate is applied to both counts and the result is cut to whole bytes: 1000 * 0.5 gives 500,
// and 3 * 0.5 gives 1. An empty report counts as sent.
TEST_F(WhmcsDb, TrafficTakesTheRateInOneTransaction) {
  server_->Exec(
      "INSERT INTO `user` (id, uuid, transfer_enable) VALUES (1, 'a', 10000), (2, 'b', 10000), (3, 'c', 10000)");
  config::Set("whmcs_rate", "0.5");
  const int64_t now = util::UnixNow();
  EXPECT_EQ(SubmitDBTraffic({}), Outcome{Outcome::kSent});
  EXPECT_EQ(SubmitDBTraffic({{1, 1000, 3}}), Outcome{Outcome::kSent});
  auto row = UDT(1);
  EXPECT_EQ(row[0], 500);
  EXPECT_EQ(row[1], 1);  // 1.5 truncated
  EXPECT_NEAR(row[2], now, 2);

  // The third update fails: the first two are undone, and the counts may go out again.
  server_->Exec(
      "CREATE TRIGGER refuse_three BEFORE UPDATE ON `user` FOR EACH ROW "
      "IF NEW.id = 3 THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused'; END IF");
  std::string log = CaptureLog([&] {
    EXPECT_EQ(SubmitDBTraffic({{1, 100, 0}, {2, 100, 0}, {3, 100, 0}}), Outcome{Outcome::kNotSent});
  });
  EXPECT_THAT(log, HasSubstr("update user traffic db failed"));
  // Still 500 and not 550: the update for user 1 had been made before user 3 was refused, and was
  // rolled back with it.
  EXPECT_EQ(UDT(1)[0], 500);
  EXPECT_EQ(UDT(2)[0], 0);
}

TEST_F(WhmcsDb, UnreachableDatabaseFailsTheFetchAndTheReport) {
  // Nothing is expected to listen on port 1. The reset that follows makes the client use the new
  // port instead of an earlier connection.
  config::Set("db_port", "1");
  util::db_util::ResetForTest();
  std::string log = CaptureLog([&] {
    EXPECT_FALSE(panel::GetUsers());
    EXPECT_EQ(SubmitDBTraffic({{1, 1, 1}}), Outcome{Outcome::kNotSent});
  });
  // Connection errors are logged, but the database password must not appear in them.
  EXPECT_THAT(log, ::testing::Not(HasSubstr(server_->Password())));
}

}  // namespace
}  // namespace tarv::panel::whmcs
