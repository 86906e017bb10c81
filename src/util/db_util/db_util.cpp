#include "util/db_util/db_util.h"

#include <errmsg.h>
#include <mysql.h>

#include <atomic>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "util/config/config.h"
#include "util/helpers.h"
#include "util/text_result.h"

namespace tarv::util::db_util {

struct Conn {
  MYSQL* mysql = nullptr;
};

namespace {

using Clock = std::chrono::steady_clock;

// How long one network read or write may take before the statement fails; keeps a hung server from holding
// the control plane for ever.
constexpr unsigned kConnectTimeoutSeconds = 10;
constexpr unsigned kReadWriteTimeoutSeconds = 60;

std::string Error(unsigned code, const char* state, const char* message) {
  return fmt::format("Error {} ({}): {}", code, state, message);
}

// Client-side errors (lost connection, protocol out of sync, …) leave the connection unusable.
bool IsConnectionError(unsigned code) { return code >= CR_MIN_ERROR && code <= CR_MAX_ERROR; }

struct Failure {
  std::string text;
  bool broken = false;  // the connection must not be used again
};

Failure ConnFailure(MYSQL* m) {
  return {Error(mysql_errno(m), mysql_sqlstate(m), mysql_error(m)), IsConnectionError(mysql_errno(m))};
}

Failure StmtFailure(MYSQL_STMT* s) {
  return {Error(mysql_stmt_errno(s), mysql_stmt_sqlstate(s), mysql_stmt_error(s)),
          IsConnectionError(mysql_stmt_errno(s))};
}

struct StmtCloser {
  void operator()(MYSQL_STMT* s) const { mysql_stmt_close(s); }
};
struct ResCloser {
  void operator()(MYSQL_RES* r) const { mysql_free_result(r); }
};

// Storage behind one result column's binding.
struct Column {
  enum_field_types type = MYSQL_TYPE_STRING;
  bool isUnsigned = false;
  long long i = 0;
  double d = 0;
  std::vector<char> text;
  unsigned long length = 0;
  my_bool isNull = 0;
  my_bool error = 0;
};

enum_field_types BindTypeFor(const MYSQL_FIELD& f) {
  switch (f.type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR:
      return MYSQL_TYPE_LONGLONG;
    case MYSQL_TYPE_FLOAT:
    case MYSQL_TYPE_DOUBLE:
      return MYSQL_TYPE_DOUBLE;
    default:
      return MYSQL_TYPE_STRING;
  }
}

struct Outcome {
  bool hasRows = false;
  std::vector<Row> rows;
  ExecResult exec;
};

// Runs one prepared statement. `sent` becomes true once the server may have executed it (a retry after that
// could run it twice); a failure before that point had no effect.
boost::system::result<Outcome, Failure> RunStatement(MYSQL* m, std::string_view sql, const std::vector<Param>& params,
                                                     bool& sent) {
  sent = false;
  std::unique_ptr<MYSQL_STMT, StmtCloser> stmt(mysql_stmt_init(m));
  if (!stmt) {
    return ConnFailure(m);
  }
  if (mysql_stmt_prepare(stmt.get(), sql.data(), sql.size()) != 0) {
    return StmtFailure(stmt.get());
  }
  const unsigned long expected = mysql_stmt_param_count(stmt.get());
  if (expected != params.size()) {
    return Failure{fmt::format("sql: expected {} arguments, got {}", expected, params.size()), false};
  }

  std::vector<MYSQL_BIND> in(params.size());
  std::vector<unsigned long> inLength(params.size());
  for (size_t i = 0; i < params.size(); ++i) {
    MYSQL_BIND& b = in[i];
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::nullptr_t>) {
            b.buffer_type = MYSQL_TYPE_NULL;
          } else if constexpr (std::is_same_v<V, int64_t> || std::is_same_v<V, uint64_t>) {
            b.buffer_type = MYSQL_TYPE_LONGLONG;
            b.buffer = const_cast<V*>(&v);
            b.is_unsigned = std::is_same_v<V, uint64_t>;
          } else if constexpr (std::is_same_v<V, double>) {
            b.buffer_type = MYSQL_TYPE_DOUBLE;
            b.buffer = const_cast<double*>(&v);
          } else {
            b.buffer_type = MYSQL_TYPE_STRING;
            b.buffer = const_cast<char*>(v.data());
            b.buffer_length = v.size();
            inLength[i] = v.size();
            b.length = &inLength[i];
          }
        },
        params[i]);
  }
  if (!in.empty() && mysql_stmt_bind_param(stmt.get(), in.data()) != 0) {
    return StmtFailure(stmt.get());
  }
  sent = true;
  if (mysql_stmt_execute(stmt.get()) != 0) {
    return StmtFailure(stmt.get());
  }

  Outcome out;
  std::unique_ptr<MYSQL_RES, ResCloser> meta(mysql_stmt_result_metadata(stmt.get()));
  if (!meta) {
    if (mysql_stmt_errno(stmt.get()) != 0) {
      return StmtFailure(stmt.get());
    }
    out.exec.RowsAffected = mysql_stmt_affected_rows(stmt.get());
    out.exec.LastInsertId = mysql_stmt_insert_id(stmt.get());
    return out;
  }

  out.hasRows = true;
  my_bool updateMaxLength = 1;
  mysql_stmt_attr_set(stmt.get(), STMT_ATTR_UPDATE_MAX_LENGTH, &updateMaxLength);
  if (mysql_stmt_store_result(stmt.get()) != 0) {
    return StmtFailure(stmt.get());
  }
  const unsigned n = mysql_num_fields(meta.get());
  const MYSQL_FIELD* fields = mysql_fetch_fields(meta.get());
  auto names = std::make_shared<std::vector<std::string>>();
  std::vector<Column> cols(n);
  std::vector<MYSQL_BIND> outBind(n);
  for (unsigned i = 0; i < n; ++i) {
    names->emplace_back(fields[i].name, fields[i].name_length);
    Column& c = cols[i];
    c.type = BindTypeFor(fields[i]);
    c.isUnsigned = (fields[i].flags & UNSIGNED_FLAG) != 0;
    MYSQL_BIND& b = outBind[i];
    b.buffer_type = c.type;
    b.is_null = &c.isNull;
    b.error = &c.error;
    b.length = &c.length;
    if (c.type == MYSQL_TYPE_LONGLONG) {
      b.buffer = &c.i;
      b.is_unsigned = c.isUnsigned;
    } else if (c.type == MYSQL_TYPE_DOUBLE) {
      b.buffer = &c.d;
    } else {
      c.text.resize(std::max<size_t>(fields[i].max_length, 64) + 1);
      b.buffer = c.text.data();
      b.buffer_length = c.text.size();
    }
  }
  if (n > 0 && mysql_stmt_bind_result(stmt.get(), outBind.data()) != 0) {
    return StmtFailure(stmt.get());
  }
  for (;;) {
    const int rc = mysql_stmt_fetch(stmt.get());
    if (rc == MYSQL_NO_DATA) {
      break;
    }
    if (rc != 0 && rc != MYSQL_DATA_TRUNCATED) {
      return StmtFailure(stmt.get());
    }
    std::vector<Cell> cells(n);
    for (unsigned i = 0; i < n; ++i) {
      Column& c = cols[i];
      if (c.isNull) {
        continue;  // monostate
      }
      if (c.type == MYSQL_TYPE_LONGLONG) {
        cells[i] = c.isUnsigned ? Cell(static_cast<uint64_t>(c.i)) : Cell(static_cast<int64_t>(c.i));
      } else if (c.type == MYSQL_TYPE_DOUBLE) {
        cells[i] = c.d;
      } else if (c.length <= c.text.size()) {
        cells[i] = std::string(c.text.data(), c.length);
      } else {
        // Longer than max_length promised: fetch this column again into a buffer of its real size.
        std::string whole(c.length, '\0');
        MYSQL_BIND again{};
        again.buffer_type = MYSQL_TYPE_STRING;
        again.buffer = whole.data();
        again.buffer_length = whole.size();
        unsigned long got = 0;
        again.length = &got;
        if (mysql_stmt_fetch_column(stmt.get(), &again, i, 0) != 0) {
          return StmtFailure(stmt.get());
        }
        cells[i] = std::move(whole);
      }
    }
    out.rows.emplace_back(names, std::move(cells));
  }
  mysql_stmt_free_result(stmt.get());
  return out;
}

std::string Describe(const Cell& c) {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::monostate>) {
          return "NULL";
        } else if constexpr (std::is_same_v<V, std::string>) {
          return fmt::format("\"{}\"", v);
        } else {
          return fmt::format("{}", v);
        }
      },
      c);
}

template <class T>
std::optional<T> ParseNumber(const std::string& s) {
  T v{};
  const char* end = s.data() + s.size();
  auto [p, ec] = std::from_chars(s.data(), end, v);
  if (ec != std::errc() || p != end) {
    return std::nullopt;
  }
  return v;
}

// Cell to a 64-bit integer; nullopt text says why not.
util::TextResult<int64_t> ToInt64(const Cell& c) {
  if (auto* v = std::get_if<int64_t>(&c)) {
    return *v;
  }
  if (auto* v = std::get_if<uint64_t>(&c)) {
    if (*v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return std::string("value out of range");
    }
    return static_cast<int64_t>(*v);
  }
  if (auto* v = std::get_if<double>(&c)) {
    if (std::trunc(*v) != *v || std::fabs(*v) >= 9.2e18) {
      return std::string("invalid syntax");
    }
    return static_cast<int64_t>(*v);
  }
  if (auto* v = std::get_if<std::string>(&c)) {
    if (auto n = ParseNumber<int64_t>(*v)) {
      return *n;
    }
    return std::string("invalid syntax");
  }
  return std::string("NULL");
}

util::TextResult<double> ToFloat64(const Cell& c) {
  if (auto* v = std::get_if<double>(&c)) {
    return *v;
  }
  if (auto* v = std::get_if<int64_t>(&c)) {
    return static_cast<double>(*v);
  }
  if (auto* v = std::get_if<uint64_t>(&c)) {
    return static_cast<double>(*v);
  }
  if (auto* v = std::get_if<std::string>(&c)) {
    if (auto n = ParseNumber<double>(*v)) {
      return *n;
    }
    return std::string("invalid syntax");
  }
  return std::string("NULL");
}

std::string ToText(const Cell& c) {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::monostate>) {
          return "";
        } else if constexpr (std::is_same_v<V, std::string>) {
          return v;
        } else {
          return fmt::format("{}", v);
        }
      },
      c);
}

void ReplaceAll(std::string& text, const std::string& what, const std::string& with) {
  if (what.empty()) {
    return;
  }
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + with.size())) {
    text.replace(pos, what.size(), with);
  }
}

std::once_flag g_libraryOnce;
bool g_libraryReady = false;

std::mutex g_poolMu;
std::atomic<std::shared_ptr<DB>> g_pool;

}  // namespace

// ---- Row ----

std::string Row::ScanError(size_t col, const std::string& why) const {
  const std::string name = names_ && col < names_->size() ? (*names_)[col] : "";
  return fmt::format("sql: Scan error on column index {}, name \"{}\": {}", col, name, why);
}

util::TextResult<int64_t> Row::Int64(size_t col) const {
  if (col >= cells_.size()) {
    return ScanError(col, "no such column");
  }
  auto v = ToInt64(cells_[col]);
  if (!v) {
    return ScanError(col, v.error() == "NULL"
                              ? "converting NULL to int64 is unsupported"
                              : fmt::format("converting {} to an int64: {}", Describe(cells_[col]), v.error()));
  }
  return *v;
}

util::TextResult<double> Row::Float64(size_t col) const {
  if (col >= cells_.size()) {
    return ScanError(col, "no such column");
  }
  auto v = ToFloat64(cells_[col]);
  if (!v) {
    return ScanError(col, v.error() == "NULL"
                              ? "converting NULL to float64 is unsupported"
                              : fmt::format("converting {} to a float64: {}", Describe(cells_[col]), v.error()));
  }
  return *v;
}

util::TextResult<std::optional<int64_t>> Row::NullInt64(size_t col) const {
  if (col < cells_.size() && std::holds_alternative<std::monostate>(cells_[col])) {
    return std::optional<int64_t>();
  }
  auto v = Int64(col);
  if (!v) {
    return v.error();
  }
  return std::optional<int64_t>(*v);
}

util::TextResult<std::optional<int32_t>> Row::NullInt32(size_t col) const {
  auto v = NullInt64(col);
  if (!v) {
    return v.error();
  }
  if (!*v) {
    return std::optional<int32_t>();
  }
  if (**v < std::numeric_limits<int32_t>::min() || **v > std::numeric_limits<int32_t>::max()) {
    return ScanError(col, fmt::format("converting {} to an int32: value out of range", **v));
  }
  return std::optional<int32_t>(static_cast<int32_t>(**v));
}

util::TextResult<std::optional<double>> Row::NullFloat64(size_t col) const {
  if (col < cells_.size() && std::holds_alternative<std::monostate>(cells_[col])) {
    return std::optional<double>();
  }
  auto v = Float64(col);
  if (!v) {
    return v.error();
  }
  return std::optional<double>(*v);
}

util::TextResult<std::optional<std::string>> Row::NullString(size_t col) const {
  if (col >= cells_.size()) {
    return util::TextResult<std::optional<std::string>>(boost::system::in_place_error,
                                                        ScanError(col, "no such column"));
  }
  if (std::holds_alternative<std::monostate>(cells_[col])) {
    return std::optional<std::string>();
  }
  return std::optional<std::string>(ToText(cells_[col]));
}

// ---- DB ----

DB::DB(Options options) : options_(std::move(options)) {}

DB::~DB() {
  for (auto& idle : idle_) {
    mysql_close(idle.conn->mysql);
    delete idle.conn;
  }
}

util::TextResult<std::shared_ptr<DB>> DB::Open(Options options) {
  std::call_once(g_libraryOnce, [] { g_libraryReady = mysql_library_init(0, nullptr, nullptr) == 0; });
  if (!g_libraryReady) {
    return std::string("could not initialise the MySQL client library");
  }
  if (options.Port < 1 || options.Port > 65535) {
    return fmt::format("invalid db_port: {}", options.Port);
  }
  if (options.MaxOpen == 0) {
    return std::string("the pool needs at least one connection");
  }
  return std::shared_ptr<DB>(new DB(std::move(options)));
}

std::string DB::Scrub(std::string text) const {
  // The server names the user in "Access denied for user 'x'@'host'"; the password never should appear,
  // but a text that carries it must not reach a log.
  ReplaceAll(text, "'" + options_.User + "'@", "'***'@");
  if (options_.Password.size() >= 4) {
    ReplaceAll(text, options_.Password, "***");
  }
  return text;
}

util::TextResult<Conn*> DB::Connect() {
  MYSQL* m = mysql_init(nullptr);
  if (m == nullptr) {
    return std::string("out of memory for a MySQL connection");
  }
  const unsigned connectTimeout = kConnectTimeoutSeconds;
  const unsigned ioTimeout = kReadWriteTimeoutSeconds;
  const unsigned protocol = MYSQL_PROTOCOL_TCP;  // "localhost" would otherwise mean the local socket
  mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &connectTimeout);
  mysql_options(m, MYSQL_OPT_READ_TIMEOUT, &ioTimeout);
  mysql_options(m, MYSQL_OPT_WRITE_TIMEOUT, &ioTimeout);
  mysql_options(m, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_options(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  const char* db = options_.Database.empty() ? nullptr : options_.Database.c_str();
  if (mysql_real_connect(m, options_.Host.c_str(), options_.User.c_str(), options_.Password.c_str(), db,
                         static_cast<unsigned>(options_.Port), nullptr, 0) == nullptr) {
    // The server's text rarely names the port, and a wrong port is a common mistake: name both.
    std::string text = fmt::format("{} (MySQL server {})", Scrub(ConnFailure(m).text),
                                   JoinHostPort(options_.Host, static_cast<uint16_t>(options_.Port)));
    mysql_close(m);
    return text;
  }
  return new Conn{m};
}

util::TextResult<Conn*> DB::Acquire(bool fresh, bool& reused) {
  std::vector<Conn*> expired;
  util::TextResult<Conn*> out = std::string();
  bool mustConnect = false;
  {
    std::unique_lock lock(mu_);
    for (;;) {
      const auto now = Clock::now();
      std::erase_if(idle_, [&](const Idle& idle) {
        if (now - idle.since < options_.MaxIdleTime) {
          return false;
        }
        expired.push_back(idle.conn);
        --open_;
        return true;
      });
      if (!fresh && !idle_.empty()) {
        out = idle_.back().conn;
        idle_.pop_back();
        reused = true;
        break;
      }
      if (fresh && !idle_.empty() && open_ >= options_.MaxOpen) {
        // Make room for the new connection by closing the oldest idle one.
        expired.push_back(idle_.front().conn);
        idle_.erase(idle_.begin());
        --open_;
      }
      if (open_ < options_.MaxOpen) {
        ++open_;
        mustConnect = true;
        reused = false;
        break;
      }
      freed_.wait(lock);
    }
  }
  for (Conn* c : expired) {
    mysql_close(c->mysql);
    delete c;
  }
  if (!mustConnect) {
    return out;
  }
  auto conn = Connect();
  if (!conn) {
    std::lock_guard lock(mu_);
    --open_;
    freed_.notify_one();
  }
  return conn;
}

void DB::Release(Conn* conn, bool broken) {
  {
    std::lock_guard lock(mu_);
    if (!broken && idle_.size() < options_.MaxIdle) {
      idle_.push_back({conn, Clock::now()});
      freed_.notify_one();
      return;
    }
    --open_;
    freed_.notify_one();
  }
  mysql_close(conn->mysql);
  delete conn;
}

size_t DB::OpenConnections() {
  std::lock_guard lock(mu_);
  return open_;
}

size_t DB::IdleConnections() {
  std::lock_guard lock(mu_);
  return idle_.size();
}

template <class T, class F>
util::TextResult<T> DB::WithRetry(F&& run) {
  // An idle connection the server has dropped meanwhile fails before anything ran; such a call is tried again,
  // the third time on a new connection.
  constexpr int kAttempts = 3;
  for (int attempt = 1;; ++attempt) {
    bool reused = false;
    auto conn = Acquire(attempt == kAttempts, reused);
    if (!conn) {
      return conn.error();
    }
    bool sent = false;
    auto r = run(*conn, sent);
    if (r) {
      return std::move(*r);
    }
    Release(*conn, r.error().broken);
    if (!r.error().broken || sent || !reused || attempt == kAttempts) {
      return Scrub(r.error().text);
    }
  }
}

util::TextResult<std::vector<Row>> DB::Query(std::string_view sql, const std::vector<Param>& params) {
  return WithRetry<std::vector<Row>>([&](Conn* conn, bool& sent) -> boost::system::result<std::vector<Row>, Failure> {
    auto r = RunStatement(conn->mysql, sql, params, sent);
    if (!r) {
      return r.error();
    }
    if (!r->hasRows) {
      return Failure{"sql: the statement returned no rows", false};
    }
    Release(conn, false);
    return std::move(r->rows);
  });
}

util::TextResult<ExecResult> DB::Exec(std::string_view sql, const std::vector<Param>& params) {
  return WithRetry<ExecResult>([&](Conn* conn, bool& sent) -> boost::system::result<ExecResult, Failure> {
    auto r = RunStatement(conn->mysql, sql, params, sent);
    if (!r) {
      return r.error();
    }
    Release(conn, false);
    return r->exec;
  });
}

util::TextResult<std::unique_ptr<Tx>> DB::Begin() {
  auto self = shared_from_this();
  return WithRetry<std::unique_ptr<Tx>>(
      [&](Conn* conn, bool& sent) -> boost::system::result<std::unique_ptr<Tx>, Failure> {
        sent = false;  // starting a transaction changes nothing, so it may always be tried again
        static constexpr std::string_view kBegin = "START TRANSACTION";
        if (mysql_real_query(conn->mysql, kBegin.data(), kBegin.size()) != 0) {
          return ConnFailure(conn->mysql);
        }
        return std::unique_ptr<Tx>(new Tx(self, conn));
      });
}

// ---- Tx ----

Tx::~Tx() {
  if (conn_ != nullptr) {
    Finish(mysql_rollback(conn_->mysql) != 0);
  }
}

void Tx::Finish(bool broken) {
  Conn* conn = conn_;
  conn_ = nullptr;
  db_->Release(conn, broken);
}

util::TextResult<ExecResult> Tx::Exec(std::string_view sql, const std::vector<Param>& params) {
  if (conn_ == nullptr) {
    return std::string("sql: transaction has already been committed or rolled back");
  }
  bool sent = false;
  auto r = RunStatement(conn_->mysql, sql, params, sent);
  if (!r) {
    if (r.error().broken) {
      Finish(true);
    }
    return db_->Scrub(r.error().text);
  }
  if (r->hasRows) {
    return ExecResult{};
  }
  return r->exec;
}

util::TextResult<void> Tx::Commit() {
  if (conn_ == nullptr) {
    return std::string("sql: transaction has already been committed or rolled back");
  }
  if (mysql_commit(conn_->mysql) != 0) {
    Failure f = ConnFailure(conn_->mysql);
    // Whatever the server did, this connection's transaction state is unknown now.
    Finish(true);
    return db_->Scrub(f.text);
  }
  Finish(false);
  return {};
}

util::TextResult<void> Tx::Rollback() {
  if (conn_ == nullptr) {
    return std::string("sql: transaction has already been committed or rolled back");
  }
  if (mysql_rollback(conn_->mysql) != 0) {
    Failure f = ConnFailure(conn_->mysql);
    Finish(true);
    return db_->Scrub(f.text);
  }
  Finish(false);
  return {};
}

// ---- the shared pool ----

util::TextResult<std::shared_ptr<DB>> GetDB() {
  if (auto pool = g_pool.load()) {
    return pool;
  }
  std::lock_guard lock(g_poolMu);
  if (auto pool = g_pool.load()) {
    return pool;  // another thread opened it while we waited
  }
  Options options;
  options.Host = config::GetString("db_host");
  options.Port = config::GetInt("db_port");
  options.Database = config::GetString("db_name");
  options.User = config::GetString("db_user");
  options.Password = config::GetString("db_password");
  auto opened = DB::Open(std::move(options));
  if (!opened) {
    return opened.error();
  }
  g_pool.store(*opened);
  return *opened;
}

void ResetPool() { ResetForTest(); }

void ResetForTest() {
  std::lock_guard lock(g_poolMu);
  g_pool.store(nullptr);
}

}  // namespace tarv::util::db_util
