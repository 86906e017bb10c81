// SSPanel-UIM database mode: the node reads and writes the panel's MySQL tables directly. Every statement goes
// through the shared pool with bound parameters; getters deliver the web API's reply records.
#include "panel/sspanel/sspanel_db.h"

#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "panel/sspanel/sspanel.h"
#include "panel/sspanel/sspanel_db_internal.h"
#include "util/clock.h"
#include "util/config/config.h"
#include "util/db_util/db_helpers.h"
#include "util/db_util/db_util.h"
#include "util/helpers.h"
#include "util/logger/logger.h"
#include "util/text_result.h"

namespace tarv::panel::sspanel {
namespace {

namespace db = util::db_util;
using db::Param;

// Whether the user table has been probed for a uuid column, and what was found; once per process.
std::mutex g_probeMu;
// Atomic so that UserTableHasUuid can read both without taking g_probeMu. g_userHasUuid means
// something only while g_userColumnsProbed is true.
std::atomic<bool> g_userColumnsProbed{false};
std::atomic<bool> g_userHasUuid{false};

template <class T>
util::TextResult<T> Fail(std::string error) {
  return util::TextResult<T>(boost::system::in_place_error, std::move(error));
}

int64_t NodeId() { return config::GetInt("node_id"); }

using db::InTransaction;
using db::kNoRows;
using db::QueryRow;
using db::TruncToInt64;

// Casting a NaN, negative or too large double to uint64_t is undefined or meaningless, so NaN and
// negatives become 0 and large values the maximum. The literal rounds to 2^64 as a double, which
// is why the test is >=. A fraction is cut off: 1.9 gives 1.
uint64_t TruncToUint64(double v) {
  if (std::isnan(v) || v <= 0) return 0;
  if (v >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}

// Whether the user table has a uuid column; asks information_schema once per process (after the first
// success). A column added later is seen only after a restart.
util::TextResult<bool> UserTableHasUuid(db::DB& pool) {
  if (g_userColumnsProbed.load()) {
    return g_userHasUuid.load();
  }
  std::lock_guard lock(g_probeMu);
  // Checked again under the lock, because another thread may have finished the probe while this
  // one waited; the getters can run at the same time.
  if (g_userColumnsProbed.load()) {
    return g_userHasUuid.load();
  }
  // The schema condition keeps out a `user` table that belongs to another database on the same
  // server.
  auto rows =
      pool.Query("select `COLUMN_NAME` from information_schema.COLUMNS where table_name = 'user' and table_schema = ?",
                 {config::GetString("db_name")});
  if (!rows) {
    // A failed probe leaves both flags untouched, so the next call asks again.
    return util::TextResult<bool>(boost::system::in_place_error, rows.error());
  }
  bool hasUuid = false;
  for (const auto& row : *rows) {
    auto name = row.NullString(0);
    if (!name) {
      return util::TextResult<bool>(boost::system::in_place_error, name.error());
    }
    if (name->value_or("") == "uuid") {
      hasUuid = true;
      break;
    }
  }
  g_userHasUuid.store(hasUuid);
  // Stored last: a thread that sees this flag without the lock must also find the final
  // g_userHasUuid.
  g_userColumnsProbed.store(true);
  return hasUuid;
}

}  // namespace

std::string trafficText(uint64_t count) { return util::ByteNumToStr(count); }

// Makes the next UserTableHasUuid query information_schema again, so one process can meet tables
// with and without the column.
void ResetUserColumnProbeForTest() {
  std::lock_guard lock(g_probeMu);
  g_userColumnsProbed.store(false);
  g_userHasUuid.store(false);
}

util::TextResult<NodeResult> GetDBNode() {
  auto pool = db::GetDB();
  if (!pool) return Fail<NodeResult>(pool.error());
  // A missing row comes back from QueryRow as an error, so an unknown node id fails here and does
  // not yield an empty node.
  auto row = QueryRow(**pool, "select server, node_speedlimit from ss_node where id = ?", {NodeId()});
  if (!row) return Fail<NodeResult>(row.error());
  auto server = row->NullString(0);
  if (!server) return Fail<NodeResult>(server.error());
  auto speed = row->Float64(1);
  if (!speed) return Fail<NodeResult>(speed.error());
  NodeResult out;
  // A NULL server becomes empty text; the string is parsed later, in createNodeBySSPanel.
  out.Data.Server = server->value_or("");
  out.Data.NodeSpeedlimit = *speed;
  return out;
}

// Sends the heartbeat, reads the node's limits, group and class, and then selects the users those
// admit. Just id, speed limit, connection limit, password and uuid are filled in; the record's
// other fields keep their defaults.
util::TextResult<std::vector<UserResult>> GetDBUsers() {
  using Users = std::vector<UserResult>;
  auto pool = db::GetDB();
  if (!pool) return Fail<Users>(pool.error());
  const uint32_t now = util::UnixNow();
  const int64_t nodeId = NodeId();

  // The heartbeat is fire-and-forget: nobody waits for it and its failure only gets a line.
  std::thread([pool = *pool, now, nodeId] {
    // Works on copies, since the detached thread may outlive the call and a reference to a local
    // would dangle. It starts before the checks below, so a node that is over its allowance still
    // sends its heartbeat.
    auto r = pool->Exec("update ss_node set node_heartbeat = ? where id = ?", {int64_t{now}, nodeId});
    if (!r) log::Println("node heart err:", r.error());
  }).detach();

  auto node =
      QueryRow(**pool, "select node_bandwidth_limit, node_bandwidth, node_group, node_class from ss_node where id = ?",
               {nodeId});
  // The empty errors are placeholders. The chain below assigns one result after another inside its
  // conditions and stops at the first failure, so once it passes without an error all four hold
  // values.
  util::TextResult<int64_t> bandwidthLimit = std::string(), bandwidth = std::string(), group = std::string(),
                            nodeClass = std::string();
  std::string readError;
  // Only a missing or broken row means the node does not exist; a connection or login failure says so itself.
  bool noSuchNode = true;
  if (!node) {
    readError = node.error();
    // The query can fail for other reasons than a missing row; the "not exist" line is kept for
    // kNoRows and for unreadable columns.
    noSuchNode = readError == kNoRows;
  } else if (!(bandwidthLimit = node->Int64(0))) {
    readError = bandwidthLimit.error();
  } else if (!(bandwidth = node->Int64(1))) {
    readError = bandwidth.error();
  } else if (!(group = node->Int64(2))) {
    readError = group.error();
  } else if (!(nodeClass = node->Int64(3))) {
    readError = nodeClass.error();
  }
  if (!readError.empty()) {
    if (noSuchNode) log::Println("node id:", nodeId, "not exist");
    return Fail<Users>(readError);
  }
  // A limit below 1 switches the check off. With a limit of 1000, a count of 999 still serves and
  // 1000 does not.
  if (*bandwidthLimit >= 1 && *bandwidth >= *bandwidthLimit) {
    // The node's traffic allowance is used up: it serves nobody until the panel raises or lifts the limit.
    log::Println("node bandwidthLimit");
    // An empty list rather than an error: the caller gets a successful reply with no users in it.
    return Users{};
  }

  auto hasUuid = UserTableHasUuid(**pool);
  if (!hasUuid) return Fail<Users>(hasUuid.error());

  // The column is named only when it exists, as MySQL rejects a statement with an unknown column.
  std::string sql = *hasUuid ? "select id, node_speedlimit, node_connector, passwd, uuid from user"
                             : "select id, node_speedlimit, node_connector, passwd from user";
  sql += " where enable = 1 and expire_in > ? and u + d < transfer_enable and ";
  // Parameters bind in the order of the question marks: the time for expire_in, then the class,
  // then the group if its condition is added.
  std::vector<Param> params = {util::GetFormatDateTime(), *nodeClass};
  // Group 0 means no group condition. For a node of class 2 and group 3, a user of class 2 and
  // group 4 matches, one of class 2 and group 1 does not.
  if (*group != 0) {
    // The outer brackets matter: is_admin replaces just the class and group conditions, so an
    // admin must still be enabled, unexpired and below the transfer limit.
    sql += "((class >= ? and node_group >= ?) or is_admin = 1)";
    params.emplace_back(*group);
  } else {
    sql += "(class >= ? or is_admin = 1)";
  }
  auto rows = (*pool)->Query(sql, params);
  if (!rows) return Fail<Users>(rows.error());

  Users users;
  users.reserve(rows->size());
  for (const auto& row : *rows) {
    auto id = row.NullInt64(0);
    // One unreadable column fails the whole call, so a partial list is not mistaken for the full
    // set of users.
    if (!id) return Fail<Users>(id.error());
    auto speed = row.NullFloat64(1);
    if (!speed) return Fail<Users>(speed.error());
    auto connector = row.NullInt64(2);
    if (!connector) return Fail<Users>(connector.error());
    auto passwd = row.NullString(3);
    if (!passwd) return Fail<Users>(passwd.error());
    std::optional<std::string> uuid;
    if (*hasUuid) {
      // Index 4 exists only in the select that names uuid.
      auto u = row.NullString(4);
      if (!u) return Fail<Users>(u.error());
      uuid = *u;
    }
    UserResult user;
    user.Id = id->value_or(0);
    user.NodeSpeedlimit = speed->value_or(0);
    user.NodeConnector = connector->value_or(0);
    user.Passwd = passwd->value_or("");
    // Left empty when the column is missing or NULL; createUserBySSPanel then derives a uuid from
    // id and password.
    user.Uuid = uuid.value_or("");
    users.push_back(std::move(user));
  }
  return users;
}

util::TextResult<std::vector<DetectRuleResult>> GetDBDetectRules() {
  using Rules = std::vector<DetectRuleResult>;
  auto pool = db::GetDB();
  if (!pool) return Fail<Rules>(pool.error());
  auto rows = (*pool)->Query("select id, regex, `type` from detect_list", {});
  if (!rows) return Fail<Rules>(rows.error());
  Rules rules;
  rules.reserve(rows->size());
  for (const auto& row : *rows) {
    auto id = row.NullInt64(0);
    if (!id) return Fail<Rules>(id.error());
    auto regex = row.NullString(1);
    if (!regex) return Fail<Rules>(regex.error());
    auto type = row.NullInt32(2);
    if (!type) return Fail<Rules>(type.error());
    // Filled by position, so the order must match both the select and the record. NULL columns
    // become 0 or empty text.
    rules.push_back({id->value_or(0), regex->value_or(""), type->value_or(0)});
  }
  return rules;
}

util::TextResult<std::vector<IpResult>> GetDBBlockIps() {
  using Ips = std::vector<IpResult>;
  auto pool = db::GetDB();
  if (!pool) return Fail<Ips>(pool.error());
  // Entries of the last 60 seconds.
  const int64_t since = int64_t{util::UnixNow()} - 60;
  // The bound is exclusive: at time 1000, `since` is 940, so a row stamped 940 is left out and one
  // stamped 941 is returned.
  auto rows = (*pool)->Query("select nodeid, ip from blockip where datetime > ?", {since});
  if (!rows) return Fail<Ips>(rows.error());
  Ips ips;
  ips.reserve(rows->size());
  for (const auto& row : *rows) {
    auto nodeId = row.NullInt64(0);
    if (!nodeId) return Fail<Ips>(nodeId.error());
    auto ip = row.NullString(1);
    if (!ip) return Fail<Ips>(ip.error());
    ips.push_back({nodeId->value_or(0), ip->value_or("")});
  }
  return ips;
}

bool SubmitDBNodeInfo() {
  auto pool = db::GetDB();
  if (!pool) {
    log::Println(pool.error());
    return false;
  }
  auto status = ReadNodeStatus();
  // ReadNodeStatus has already logged the reason.
  if (!status) return false;
  // `load` needs its backticks because LOAD is a reserved word in MySQL.
  auto r = (*pool)->Exec("insert into ss_node_info(node_id, uptime, `load`, log_time)values(?,?,?,?)",
                         {NodeId(), status->Uptime, status->Load, int64_t{util::UnixNow()}});
  if (!r) {
    log::Println(r.error());
    return false;
  }
  return true;
}

// Reads the node's traffic rate, runs four writes side by side, waits for them and returns what
// became of the users' counters. SubmitUserTraffic has already dealt with an empty list. A failure
// before the writes start is kNotSent, as nothing has been stored and the data can be sent again.
paneldata::ReportOutcome SubmitDBUserTraffic(const std::vector<paneldata::TrafficData>& data) {
  using Outcome = paneldata::ReportOutcome;
  auto pool = db::GetDB();
  if (!pool) {
    log::Println(pool.error());
    return {Outcome::kNotSent};
  }
  const int64_t nodeId = NodeId();
  const int64_t now = util::UnixNow();
  auto rateRow = QueryRow(**pool, "select traffic_rate from ss_node where id = ?", {nodeId});
  util::TextResult<std::optional<double>> readRate = std::string();
  if (rateRow) readRate = rateRow->NullFloat64(0);
  if (!rateRow || !readRate) {
    log::Println(!rateRow ? rateRow.error() : readRate.error());
    return {Outcome::kNotSent};
  }
  // A NULL rate charges traffic as it is, with factor 1.
  const double rate = readRate->value_or(1);
  db::DB& conn = **pool;

  // The four steps are independent and run at once; each one's outcome is collected as it finishes.
  std::mutex outcomesMu;
  std::vector<std::optional<std::string>> outcomes;
  outcomes.reserve(4);
  // Called from all four threads, hence the lock. nullopt stands for success and is skipped when
  // the outcomes are logged.
  auto report = [&](std::optional<std::string> outcome) {
    std::lock_guard lock(outcomesMu);
    outcomes.push_back(std::move(outcome));
  };
  // What the users' counters got decides the outcome: the other three steps are records, not billing.
  Outcome billed{Outcome::kSent};
  {
    // The jthreads join when this vector is destroyed at the end of the block. The tasks hold
    // references to locals declared before it, and `billed` and `outcomes` are read after it
    // without a lock, so the block must close first.
    std::vector<std::jthread> tasks;
    tasks.emplace_back([&] {
      bool uncertain = false;
      auto failed = InTransaction(
          conn,
          [&](db::Tx& tx) -> std::optional<std::string> {
            for (const auto& t : data) {
              // With a rate of 1.5, an upload of 1000 adds 1500 to u; upload and download are each
              // cut to whole bytes. The updates of all users share one transaction, so that a
              // failure does not leave some of them charged and a repeated report does not charge
              // those twice.
              auto r = tx.Exec("update `user` set t = ?, u = u + ?, d = d + ? where id = ?",
                               {now, TruncToInt64(static_cast<double>(t.U) * rate),
                                TruncToInt64(static_cast<double>(t.D) * rate), t.UserId});
              if (!r) return r.error();
            }
            return std::nullopt;
          },
          &uncertain);
      // An uncertain failure becomes kUnknown, because sending the data again could count it
      // twice. This must come before the next line, which moves `failed` away.
      if (failed) billed = Outcome{uncertain ? Outcome::kUnknown : Outcome::kNotSent};
      report(std::move(failed));
    });
    tasks.emplace_back([&] {
      report(InTransaction(conn, [&](db::Tx& tx) -> std::optional<std::string> {
        for (const auto& t : data) {
          // The log row keeps u and d unscaled, beside the rate and the charged sum as text: 1000
          // up and 500 down at rate 2 are logged as 1000, 500 and the text for 3000.
          const double charged = (static_cast<double>(t.U) + static_cast<double>(t.D)) * rate;
          auto r =
              tx.Exec("insert into user_traffic_log(user_id,u,d,node_id,rate,traffic,log_time) values(?,?,?,?,?,?,?)",
                      {t.UserId, t.U, t.D, nodeId, rate, trafficText(TruncToUint64(charged)), now});
          if (!r) return r.error();
        }
        return std::nullopt;
      }));
    });
    tasks.emplace_back([&] {
      int64_t total = 0;
      // The node's own count takes the plain bytes without the rate; GetDBUsers compares it with
      // node_bandwidth_limit.
      for (const auto& t : data) total += t.U + t.D;
      auto r = conn.Exec("update ss_node set node_bandwidth = node_bandwidth + ? where id = ?", {total, nodeId});
      report(r ? std::nullopt : std::optional<std::string>(r.error()));
    });
    tasks.emplace_back([&] {
      // The online figure is the number of entries in this report.
      auto r = conn.Exec("insert into ss_node_online_log(node_id,online_user,log_time) values(?,?,?)",
                         {nodeId, static_cast<int64_t>(data.size()), now});
      report(r ? std::nullopt : std::optional<std::string>(r.error()));
    });
  }  // joins all four

  // Logged after the join, from the calling thread, in the order in which the steps finished.
  for (const auto& outcome : outcomes) {
    if (outcome) log::Println(*outcome);
  }
  return billed;
}

namespace {

// Inserts `rows` with `sql` in one transaction: all of them or none. A pool error is logged as it stands and a
// failed begin quietly; a failing statement rolls the transaction back and goes to onError(error, false), a
// failed commit (nothing stored) to onError(error, true).
bool insertAll(std::string_view sql, const std::vector<std::vector<db::Param>>& rows,
               const std::function<void(const std::string&, bool)>& onError) {
  // An empty `rows` begins and commits a transaction without statements and succeeds; that happens
  // when no alive-IP entry holds an address.
  auto pool = db::GetDB();
  if (!pool) {
    log::Println(pool.error());
    return false;
  }
  auto tx = (*pool)->Begin();
  if (!tx) return false;
  for (const auto& row : rows) {
    if (auto r = (*tx)->Exec(sql, row); !r) {
      (void)(*tx)->Rollback();
      // Called after the rollback, since the handler may start a transaction of its own, as
      // submitDBDetectLogWithStatus does.
      onError(r.error(), false);
      return false;
    }
  }
  // A commit that fails stored nothing; say so rather than report success.
  if (auto committed = (*tx)->Commit(); !committed) {
    onError(committed.error(), true);
    return false;
  }
  return true;
}

// The flag is unused here; the parameter is there to fit insertAll's onError.
void logDetectError(const std::string& error, bool) { log::Println("submit detect log err:", error); }

}  // namespace

bool SubmitDBUserAliveIP(const std::vector<paneldata::AliveIpData>& data) {
  if (data.empty()) return true;
  const int64_t nodeId = NodeId();
  const int64_t now = util::UnixNow();
  std::vector<std::vector<db::Param>> rows;
  for (const auto& entry : data) {
    // One row for each pair of user and IP, stamped with the same time: two users with two IPs and
    // one IP give three rows.
    for (const auto& ip : entry.Ips) rows.push_back({nodeId, entry.UserId, ip, now});
  }
  return insertAll("insert into alive_ip(nodeid,userid,ip,datetime) values(?, ?, ?, ?)", rows,
                   [](const std::string& error, bool) { log::Println("submit alive ip err:", error); });
}

bool SubmitDBDetectLog(const std::vector<paneldata::DetectData>& data) {
  if (data.empty()) return true;
  const int64_t nodeId = NodeId();
  const int64_t now = util::UnixNow();
  std::vector<std::vector<db::Param>> rows;
  // Values must follow the statement's column order, which starts with the user here but with the
  // node in alive_ip.
  for (const auto& d : data) rows.push_back({d.UserId, d.DetectId, now, nodeId});
  return insertAll("insert into detect_log(user_id,list_id,datetime,node_id) values(?,?,?,?)", rows,
                   [&data](const std::string& error, bool commit) {
                     // When the commit is what failed, every insert had been accepted, so a
                     // missing status column is not the cause and a second attempt with it would
                     // not help.
                     if (commit) return logDetectError(error, commit);
                     // Some panels' detect_log has a status column that must be given.
                     (void)submitDBDetectLogWithStatus(data);
                   });
}

// Inserts the whole list again in a new transaction, with status 0 in each row. Its error handler
// just logs, so the fallback is tried once and cannot loop.
bool submitDBDetectLogWithStatus(const std::vector<paneldata::DetectData>& data) {
  const int64_t nodeId = NodeId();
  const int64_t now = util::UnixNow();
  std::vector<std::vector<db::Param>> rows;
  for (const auto& d : data) rows.push_back({d.UserId, d.DetectId, now, nodeId, int64_t{0}});
  return insertAll("insert into detect_log(user_id,list_id,datetime,node_id,status) values(?,?,?,?,?)", rows,
                   logDetectError);
}

}  // namespace tarv::panel::sspanel
