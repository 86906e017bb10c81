/*
 * Runs the connection pool, its statements, transactions and typed reads against a real MariaDB
 * server. One server object serves the whole suite, and the tests that create tables use different
 * names for them. A test gets its pool either from GetDB, which takes the connection settings from
 * the config store and shares one pool, or from DB::Open when it needs its own options or its own
 * connection counts. SetUp resets the store and the shared pool, so that each test's first GetDB
 * opens a new one.
 */
#include "util/db_util/db_util.h"

#include <atomic>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/mariadb.h"
#include "util/config/config.h"

namespace tarv::util::db_util {
namespace {

using namespace std::chrono_literals;
using test::MariaDb;
using ::testing::HasSubstr;
using ::testing::Not;

class DbUtilTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new MariaDb(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    config::ResetForTest();
    ResetForTest();
    // This has to follow config::ResetForTest, which would otherwise wipe the server's settings
    // from the store again.
    server_->Configure();
  }
  void TearDown() override { ResetForTest(); }

  // What is not set here, such as MaxIdleTime, keeps the default of Options.
  static Options ServerOptions() {
    Options o;
    o.Host = "127.0.0.1";
    o.Port = server_->Port();
    o.Database = server_->Database();
    o.User = server_->User();
    o.Password = server_->Password();
    return o;
  }

  static MariaDb* server_;
};
MariaDb* DbUtilTest::server_ = nullptr;

TEST_F(DbUtilTest, BoundParametersAndTypedReads) {
  server_->Exec(
      "CREATE TABLE t (id BIGINT, name VARCHAR(64), rate FLOAT, price DECIMAL(10,2), big BIGINT UNSIGNED, "
      "n INT, word VARCHAR(8));"
      "INSERT INTO t VALUES (1, 'one', 0.5, 12.25, 18446744073709551615, NULL, '42'),"
      "(2, NULL, NULL, NULL, NULL, 7, 'abc');");
  auto db = GetDB();
  ASSERT_TRUE(db) << db.error();

  // A value that looks like SQL is stored as text, never run.
  const std::string hostile = "x'); DROP TABLE t; --";
  auto ins = (*db)->Exec("insert into t(id, name) values(?, ?)", {int64_t{3}, hostile});
  ASSERT_TRUE(ins) << ins.error();
  EXPECT_EQ(ins->RowsAffected, 1u);

  auto rows = (*db)->Query("select id, name, rate, price, big, n, word from t where id <= ? order by id", {int64_t{3}});
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 3u);
  // Reads have two layers. The outer one is false when the value cannot be converted; the inner
  // one, in the Null variants, is false when the column is NULL. So *one.NullInt64(5) is a
  // successful read of NULL, **one.NullString(1) is the text itself, and a false one.Int64(4) is
  // an error.
  const Row& one = (*rows)[0];
  EXPECT_EQ(*one.Int64(0), 1);
  EXPECT_EQ(**one.NullString(1), "one");
  EXPECT_DOUBLE_EQ(*one.Float64(2), 0.5);
  EXPECT_DOUBLE_EQ(*one.Float64(3), 12.25);  // DECIMAL arrives as text
  EXPECT_FALSE(one.Int64(4));                // 2^64-1 does not fit an int64
  EXPECT_FALSE(*one.NullInt64(5));           // NULL
  EXPECT_EQ(**one.NullInt32(6), 42);         // numeric text reads as a number
  const Row& two = (*rows)[1];
  EXPECT_FALSE(*two.NullString(1));
  EXPECT_FALSE(*two.NullFloat64(2));
  // A read without the Null variant turns NULL into an error that names the column, with the index
  // counted from 0: id 0, name 1, rate 2.
  auto nullRate = two.Float64(2);
  ASSERT_FALSE(nullRate);
  EXPECT_EQ(nullRate.error(),
            "sql: Scan error on column index 2, name \"rate\": converting NULL to float64 is unsupported");
  auto word = two.NullInt64(6);
  ASSERT_FALSE(word);
  EXPECT_THAT(word.error(), HasSubstr("converting \"abc\" to an int64: invalid syntax"));
  EXPECT_EQ(**(*rows)[2].NullString(1), hostile);

  // The number of arguments must equal the number of placeholders, here 1 against 0.
  auto wrongCount = (*db)->Query("select id from t where id = ?", {});
  ASSERT_FALSE(wrongCount);
  EXPECT_EQ(wrongCount.error(), "sql: expected 1 arguments, got 0");
  auto badSql = (*db)->Exec("update nosuchtable set x = ?", {int64_t{1}});
  ASSERT_FALSE(badSql);
  EXPECT_THAT(badSql.error(), HasSubstr("Error 1146 (42S02)"));
}

TEST_F(DbUtilTest, TransactionsCommitOrRollBack) {
  // InnoDB is named because rolling back needs a transactional engine; with one that is not, the
  // rows 2 and 4 would stay.
  server_->Exec("CREATE TABLE tx (v INT) ENGINE=InnoDB;");
  auto db = GetDB();
  ASSERT_TRUE(db) << db.error();
  {
    // The transaction lives in its own block, so it is destroyed and has given back its connection
    // before the counts are compared at the end.
    auto tx = (*db)->Begin();
    ASSERT_TRUE(tx) << tx.error();
    ASSERT_TRUE((*tx)->Exec("insert into tx values(?)", {int64_t{1}}));
    ASSERT_TRUE((*tx)->Commit());
  }
  {
    auto tx = (*db)->Begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE((*tx)->Exec("insert into tx values(?)", {int64_t{2}}));
    ASSERT_TRUE((*tx)->Rollback());
    EXPECT_FALSE((*tx)->Exec("insert into tx values(?)", {int64_t{3}}));  // finished
  }
  {
    auto tx = (*db)->Begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE((*tx)->Exec("insert into tx values(?)", {int64_t{4}}));
    // dropped without commit: rolled back
  }
  // Of the values 1 to 4 only the committed one is left: 2 was rolled back, 3 was refused and 4
  // was dropped with its transaction.
  EXPECT_EQ(server_->Query("SELECT GROUP_CONCAT(v ORDER BY v) FROM tx")[0][0], "1");
  EXPECT_EQ((*db)->OpenConnections(), (*db)->IdleConnections());  // every connection came back
}

TEST_F(DbUtilTest, PoolKeepsAtMostEightOpen) {
  // The pool is private to this test, so its counts start at zero and are not mixed with those of
  // the shared one.
  auto opened = DB::Open(ServerOptions());
  ASSERT_TRUE(opened);
  auto db = *opened;
  std::atomic<size_t> maxOpen{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  // Twelve queries of 0.3 seconds each ask for more than the 8 connections allowed. The surplus
  // ones must wait for a free connection and then succeed, not fail.
  for (int i = 0; i < 12; ++i) {
    threads.emplace_back([&] {
      auto r = db->Query("select sleep(?)", {0.3});
      if (!r) ++failures;
      size_t open = db->OpenConnections();
      size_t seen = maxOpen.load();
      // When the exchange fails, seen receives the current maximum, so the loop ends as soon as
      // another thread has stored a value at least as large.
      while (open > seen && !maxOpen.compare_exchange_weak(seen, open)) {}
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(maxOpen.load(), 8u);
  EXPECT_EQ(db->OpenConnections(), 8u);
  EXPECT_EQ(db->IdleConnections(), 8u);
}

TEST_F(DbUtilTest, IdleConnectionsAreClosedAfterTheirIdleTime) {
  Options o = ServerOptions();
  o.MaxIdleTime = 200ms;
  auto db = *DB::Open(o);
  // The server gives each connection its own id, so equal ids show that a connection was reused
  // and different ids show a new one.
  auto first = db->Query("select connection_id()", {});
  ASSERT_TRUE(first);
  auto again = db->Query("select connection_id()", {});
  EXPECT_EQ(*(*again)[0].Int64(0), *(*first)[0].Int64(0));  // reused while fresh
  // 300 ms is longer than the 200 ms of idle time allowed, so the next query may not use the old
  // connection.
  std::this_thread::sleep_for(300ms);
  auto later = db->Query("select connection_id()", {});
  ASSERT_TRUE(later);
  EXPECT_NE(*(*later)[0].Int64(0), *(*first)[0].Int64(0));
  // The expired connection was closed and not merely passed over, or there would be 2.
  EXPECT_EQ(db->OpenConnections(), 1u);
}

TEST_F(DbUtilTest, GetDBOpensOnceAndRetriesAFailedOpening) {
  // Ports end at 65535, so opening fails before any connection is tried. The failure is not
  // remembered: once Configure has restored the port, the next GetDB opens the pool.
  config::Set("db_port", "70000");
  auto bad = GetDB();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid db_port: 70000");
  server_->Configure();
  std::vector<std::shared_ptr<DB>> seen(6);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    // Each thread writes its own element of a vector that does not grow, so no lock is needed, and
    // the elements are read after the join.
    threads.emplace_back([&, i] { seen[i] = *GetDB(); });
  }
  for (auto& t : threads) t.join();
  for (const auto& p : seen) EXPECT_EQ(p, seen[0]);
  config::Set("db_port", "1");  // read only when the pool is opened
  EXPECT_EQ(*GetDB(), seen[0]);
}

TEST_F(DbUtilTest, UnreachableOrRefusingServerIsAnErrorWithoutCredentials) {
  Options down = ServerOptions();
  down.Port = 1;  // nothing listens there
  // Opening makes no connection yet, so it succeeds although the server cannot be reached; the
  // error comes with the first statement.
  auto db = *DB::Open(down);
  auto r = db->Query("select 1", {});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), HasSubstr("Error 2002"));
  EXPECT_THAT(r.error(), HasSubstr(fmt::format("(MySQL server {}:1)", down.Host)));  // a wrong port shows
  EXPECT_EQ(db->OpenConnections(), 0u);

  Options wrong = ServerOptions();
  wrong.Password = "not-the-password-secret";
  auto denied = (*DB::Open(wrong))->Exec("select 1", {});
  ASSERT_FALSE(denied);
  EXPECT_THAT(denied.error(), HasSubstr("Error 1045"));
  EXPECT_THAT(denied.error(), HasSubstr(fmt::format("(MySQL server {}:{})", wrong.Host, wrong.Port)));
  // MySQL's own text for error 1045 names the user, so it must not be passed on unchanged.
  EXPECT_THAT(denied.error(), Not(HasSubstr(wrong.User)));
  EXPECT_THAT(denied.error(), Not(HasSubstr(wrong.Password)));
}

TEST_F(DbUtilTest, ServerGoingAwayFailsStatementsUntilItIsBack) {
  auto db = GetDB();
  ASSERT_TRUE(db);
  ASSERT_TRUE((*db)->Query("select 1", {}));
  // One idle connection is in the pool now, so stopping the server breaks a connection that the
  // pool already holds.
  ASSERT_EQ((*db)->IdleConnections(), 1u);

  server_->Stop(/*abrupt=*/true);
  auto during = (*db)->Query("select 1", {});
  ASSERT_FALSE(during);
  // The prefix covers the client errors that may occur here, such as 2002 (cannot connect), 2006
  // (server has gone away) and 2013 (connection lost).
  EXPECT_THAT(during.error(), HasSubstr("Error 20"));  // a client-side connection error
  EXPECT_FALSE((*db)->Begin());
  EXPECT_EQ((*db)->OpenConnections(), 0u);  // broken connections are not kept

  server_->Start();
  auto after = (*db)->Query("select ?", {int64_t{5}});
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(*(*after)[0].Int64(0), 5);

  // A pooled connection the server dropped while idle is replaced without the caller noticing.
  server_->Stop();
  server_->Start();
  auto reused = (*db)->Query("select ?", {int64_t{6}});
  ASSERT_TRUE(reused) << reused.error();
}

}  // namespace
}  // namespace tarv::util::db_util
