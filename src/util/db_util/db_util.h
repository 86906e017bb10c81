// The process-wide MySQL/MariaDB pool shared by every database panel client.
//
// Every statement is a server-side prepared statement with bound parameters; no value is ever spliced into SQL
// text. Blocking calls, control plane only. Any thread may use the pool at once; a Tx belongs to one thread.
// Error texts never carry the configured password or user name.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/system/result.hpp>

#include "util/text_result.h"

struct st_mysql;  // MYSQL of Connector/C

namespace tarv::util::db_util {

// A value bound to one "?" placeholder.
using Param = std::variant<std::nullptr_t, int64_t, uint64_t, double, std::string>;

// One column of one row as the server sent it; monostate is NULL. Integer columns arrive as int64 (or uint64
// when unsigned), FLOAT/DOUBLE as double, everything else (DECIMAL, text, dates) as text.
using Cell = std::variant<std::monostate, int64_t, uint64_t, double, std::string>;

// A fetched row with typed readers. The plain readers fail on NULL; the Null… readers give nullopt. A value
// that cannot be converted (text "abc" read as a number, 1.5 read as an integer) is a read error.
class Row {
 public:
  Row(std::shared_ptr<const std::vector<std::string>> names, std::vector<Cell> cells)
      : names_(std::move(names)), cells_(std::move(cells)) {}

  size_t size() const { return cells_.size(); }
  const Cell& cell(size_t col) const { return cells_.at(col); }

  util::TextResult<int64_t> Int64(size_t col) const;
  util::TextResult<double> Float64(size_t col) const;
  util::TextResult<std::optional<int64_t>> NullInt64(size_t col) const;
  util::TextResult<std::optional<int32_t>> NullInt32(size_t col) const;
  util::TextResult<std::optional<double>> NullFloat64(size_t col) const;
  util::TextResult<std::optional<std::string>> NullString(size_t col) const;

 private:
  std::string ScanError(size_t col, const std::string& why) const;

  std::shared_ptr<const std::vector<std::string>> names_;
  std::vector<Cell> cells_;
};

struct ExecResult {
  uint64_t RowsAffected = 0;
  uint64_t LastInsertId = 0;
};

struct Options {
  std::string Host;
  int64_t Port = 3306;
  std::string Database;
  std::string User;
  std::string Password;
  size_t MaxOpen = 8;
  size_t MaxIdle = 8;
  std::chrono::milliseconds MaxIdleTime = std::chrono::hours(8);
};

class DB;
struct Conn;  // one open connection, private to the pool

// One transaction on one connection. Rolled back on destruction unless committed or rolled back before.
class Tx {
 public:
  ~Tx();
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  util::TextResult<ExecResult> Exec(std::string_view sql, const std::vector<Param>& params);
  util::TextResult<void> Commit();
  util::TextResult<void> Rollback();

 private:
  friend class DB;
  Tx(std::shared_ptr<DB> db, Conn* conn) : db_(std::move(db)), conn_(conn) {}
  void Finish(bool broken);

  std::shared_ptr<DB> db_;
  Conn* conn_;
};

class DB : public std::enable_shared_from_this<DB> {
 public:
  // Checks the options; connections are made on demand, so an unreachable server shows up at the first
  // statement.
  static util::TextResult<std::shared_ptr<DB>> Open(Options options);
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Runs a statement that returns rows and reads them all.
  util::TextResult<std::vector<Row>> Query(std::string_view sql, const std::vector<Param>& params);
  // Runs a statement that returns no rows.
  util::TextResult<ExecResult> Exec(std::string_view sql, const std::vector<Param>& params);
  util::TextResult<std::unique_ptr<Tx>> Begin();

  size_t OpenConnections();
  size_t IdleConnections();

 private:
  friend class Tx;
  struct Idle {
    Conn* conn;
    std::chrono::steady_clock::time_point since;
  };

  explicit DB(Options options);
  // A connection for the next statement: an idle one unless fresh is asked for, else a new one while fewer
  // than MaxOpen are open, else the next one released. `reused` tells which.
  util::TextResult<Conn*> Acquire(bool fresh, bool& reused);
  void Release(Conn* conn, bool broken);
  util::TextResult<Conn*> Connect();
  std::string Scrub(std::string text) const;
  template <class T, class F>
  util::TextResult<T> WithRetry(F&& run);

  const Options options_;
  std::mutex mu_;
  std::condition_variable freed_;
  std::vector<Idle> idle_;
  size_t open_ = 0;
};

// The shared pool, opened on first use from db_host, db_port, db_name, db_user and db_password under one lock
// (checked again after the lock is taken). A failed opening leaves no pool; the next call tries again.
util::TextResult<std::shared_ptr<DB>> GetDB();

// Forgets the shared pool so the next GetDB opens one from the current settings (tests).
// Drops the shared pool: the next GetDB opens one with the settings then in force (a reload changed them).
// Statements running on the old pool finish on it.
void ResetPool();
void ResetForTest();

}  // namespace tarv::util::db_util
