/*
 * Serves the V2board operations straight from the panel's database. GetDBNode and GetDBUsers read
 * the node's row, decode its JSON text columns and build the same records the web API would
 * deliver. SubmitDBTrafficData reads the node's rate and passes it to serverLog, which charges the
 * users and keeps hourly log rows in three parallel transactions. `server_type` picks the table,
 * v2_server or v2_server_trojan. Outcomes are chosen so that a caller can tell traffic that was
 * not counted from traffic that may have been.
 */
#include "panel/v2board/v2board_db.h"

#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "util/clock.h"
#include "util/config/config.h"
#include "util/db_util/db_helpers.h"
#include "util/db_util/db_util.h"
#include "util/logger/logger.h"

namespace tarv::panel::v2board {
namespace {

namespace db = util::db_util;
using db::Param;

template <class T>
util::TextResult<T> Fail(std::string error) {
  return util::TextResult<T>(boost::system::in_place_error, std::move(error));
}

int64_t NodeId() { return config::GetInt("node_id"); }
bool IsV2rayKind() { return config::GetString("server_type") == "v2ray"; }

// A text column that must not be NULL.
util::TextResult<std::string> Text(const db::Row& row, size_t col) {
  // Two layers are unwrapped: the result says whether the column could be read, the optional
  // inside it whether it was NULL.
  auto v = row.NullString(col);
  if (!v) return Fail<std::string>(v.error());
  if (!*v) return Fail<std::string>(fmt::format("sql: column {} is NULL", col));
  return util::TextResult<std::string>(boost::system::in_place_value, std::move(**v));
}

// A settings column: NULL reads as empty.
util::TextResult<std::string> Settings(const db::Row& row, size_t col) {
  auto v = row.NullString(col);
  if (!v) return Fail<std::string>(v.error());
  return util::TextResult<std::string>(boost::system::in_place_value, v->value_or(""));
}

// The "not exist" line is for a missing or unreadable row, not for a server that cannot be reached.
template <class T>
util::TextResult<T> NoSuchNode(const std::string& error) {
  log::Println("node id:", NodeId(), "not exist");
  return Fail<T>(error);
}

// "?,?,?" for n placeholders.
std::string Placeholders(size_t n) {
  // Zero yields an empty string and so an invalid "in ()"; both callers make sure that their list
  // is not empty before the statement is built.
  std::string out;
  for (size_t i = 0; i < n; ++i) out += i ? ",?" : "?";
  return out;
}

}  // namespace

util::TextResult<NodeResult> GetDBNode() {
  auto pool = db::GetDB();
  if (!pool) return Fail<NodeResult>(pool.error());
  NodeResult node;
  std::string network, networkSettings, ruleSettings, dnsSettings;
  int64_t port = 0;
  // The trojan branch leaves this true and `network` empty, so its node comes out with "tls" and
  // without a WebSocket path.
  bool tls = true;
  if (IsV2rayKind()) {
    auto row = db::QueryRow(**pool,
                            "select server_port, tls, network, networkSettings, tlsSettings, ruleSettings, "
                            "dnsSettings from v2_server where id = ?",
                            {NodeId()});
    // A missing row is logged as an unknown node; other query errors are passed on without that
    // line.
    if (!row) return row.error() == db::kNoRows ? NoSuchNode<NodeResult>(row.error()) : Fail<NodeResult>(row.error());
    auto p = row->Int64(0);
    auto t = row->Int64(1);
    auto n = Text(*row, 2);
    // The checks run in column order, so the error returned is that of the first bad column.
    if (!p || !t || !n) return NoSuchNode<NodeResult>(!p ? p.error() : !t ? t.error() : n.error());
    port = *p;
    tls = *t != 0;
    network = *n;
    auto ns = Settings(*row, 3);
    // Index 5, not 4: column 4 is tlsSettings. The indexes follow the select list, so a change
    // there must be made here too.
    auto rs = Settings(*row, 5);
    auto ds = Settings(*row, 6);
    if (!ns || !rs || !ds) return Fail<NodeResult>(!ns ? ns.error() : !rs ? rs.error() : ds.error());
    networkSettings = *ns;
    ruleSettings = *rs;
    dnsSettings = *ds;
    // tlsSettings is read and not used: the certificate comes from cert_file and key_file.
  } else {
    auto row = db::QueryRow(**pool, "select port from v2_server_trojan where id = ?", {NodeId()});
    if (!row) return row.error() == db::kNoRows ? NoSuchNode<NodeResult>(row.error()) : Fail<NodeResult>(row.error());
    auto p = row->Int64(0);
    if (!p) return NoSuchNode<NodeResult>(p.error());
    port = *p;
  }

  // The one port fills both fields because later steps read In.Port for "v2ray" and LocalPort for
  // "trojan".
  node.In.Port = port;
  node.LocalPort = port;
  node.In.Stream.Security = tls ? "tls" : "none";
  node.In.Stream.Network = network;
  // The path matters for "ws" alone; for other transports the settings text isn't even decoded, so
  // bad JSON there can't fail the node.
  if (network == "ws" && !networkSettings.empty()) {
    auto path = DecodeNetworkSettingsPath(networkSettings);
    if (!path) return Fail<NodeResult>("networkSettings: " + path.error());
    node.In.Stream.WsPath = std::move(*path);
  }
  if (!ruleSettings.empty()) {
    auto rules = DecodeRuleSettings(ruleSettings);
    if (!rules) return Fail<NodeResult>("ruleSettings: " + rules.error());
    // A rule with neither domains nor protocols would match nothing, so none is added. The tag
    // "block" is what createDetectRuleByV2board looks for when it collects domains.
    if (!rules->Domain.empty() || !rules->Protocol.empty()) {
      node.Rules.push_back(RoutingRule{"block", std::move(rules->Domain), std::move(rules->Protocol)});
    }
  }
  if (!dnsSettings.empty()) {
    auto dns = DecodeDnsSettings(dnsSettings);
    if (!dns) return Fail<NodeResult>("dnsSettings: " + dns.error());
    node.DnsServers = std::move(dns->Servers);
  }
  return node;
}

// Works in two steps: the node's row gives its groups, then one query fetches the users of those
// groups who are still entitled to service.
util::TextResult<std::vector<UserResult>> GetDBUsers() {
  using Users = std::vector<UserResult>;
  auto pool = db::GetDB();
  if (!pool) return Fail<Users>(pool.error());
  auto row = db::QueryRow(**pool,
                          IsV2rayKind() ? "select group_id from v2_server where id = ?"
                                        : "select group_id from v2_server_trojan where id = ?",
                          {NodeId()});
  if (!row) return row.error() == db::kNoRows ? NoSuchNode<Users>(row.error()) : Fail<Users>(row.error());
  auto groupText = Text(*row, 0);
  if (!groupText) return NoSuchNode<Users>(groupText.error());

  std::vector<std::string> groups;
  // An empty text isn't JSON, so it skips the decoder and falls through to the "no group" error
  // below.
  if (!groupText->empty()) {
    auto decoded = DecodeGroupIds(*groupText);
    if (!decoded) return Fail<Users>("group_id: " + decoded.error());
    groups = std::move(*decoded);
  }
  // "in ()" is no statement at all: say what is wrong instead of sending it.
  if (groups.empty()) return Fail<Users>(fmt::format("node {} belongs to no group: no user can use it", NodeId()));

  // The order must follow the placeholders: group ids first, then the time. Two groups give "in
  // (?,?)" and three parameters in total.
  std::vector<Param> params(groups.begin(), groups.end());
  params.emplace_back(int64_t{util::UnixNow()});
  // The quota test is strict: with transfer_enable 100, a user at u + d = 100 is left out. A NULL
  // expired_at means no expiry, and a user expiring in this very second still counts.
  const std::string sql = "select id, uuid, v2ray_alter_id from v2_user where group_id in (" +
                          Placeholders(groups.size()) +
                          ") and u + d < transfer_enable and banned = 0 and (expired_at >= ? or expired_at is null)";
  auto rows = (*pool)->Query(sql, params);
  if (!rows) return Fail<Users>(rows.error());
  Users users;
  users.reserve(rows->size());
  for (const auto& r : *rows) {
    auto id = r.Int64(0);
    auto uuid = Text(r, 1);
    auto alter = r.Int64(2);
    // One unreadable row fails the whole call, so the caller never mistakes a partial list for the
    // full set of users.
    if (!id || !uuid || !alter) return Fail<Users>(!id ? id.error() : !uuid ? uuid.error() : alter.error());
    UserResult user;
    user.Id = *id;
    user.V2ray.Uuid = *uuid;
    user.V2ray.AlterId = *alter;
    // The uuid column doubles as the Trojan password; both fields are filled and
    // createUserByV2board takes the one for its kind.
    user.TrojanPassword = *uuid;
    users.push_back(std::move(user));
  }
  return users;
}

// Looks up which users already have a log row for this hour, node, rate and method, then updates
// those rows and inserts the others, while a third transaction charges the users. `data` must not
// be empty. result.error may come from any of the three, but result.users speaks for the user
// charge alone.
ServerLogResult serverLog(const std::vector<paneldata::TrafficData>& data, double rate, const std::string& method) {
  using Outcome = paneldata::ReportOutcome;
  ServerLogResult result;
  auto pool = db::GetDB();
  if (!pool) {
    result.error = pool.error();
    // Nothing has been written at this point or at the other early returns, so the traffic may be
    // reported again.
    result.users = Outcome{Outcome::kNotSent};
    return result;
  }
  db::DB& conn = **pool;
  const int64_t nodeId = NodeId();
  const int64_t now = util::UnixNow();
  // Rounds down to the start of the hour: now = 7300 gives 7300 - 100 = 7200, so rows with log_at
  // from 7200 up to but excluding 10800 match.
  const int64_t hour = now - now % 3600;

  // Parameters follow the placeholders: time range, node, user ids, rate, method.
  std::vector<Param> params = {hour, hour + 3600, nodeId};
  for (const auto& t : data) params.emplace_back(t.UserId);
  params.emplace_back(rate);
  params.emplace_back(method);
  auto rows = conn.Query(
      "select id, user_id from v2_server_log where log_at >= ? and log_at < ? and server_id = ? "
      "and user_id in (" +
          Placeholders(data.size()) + ") and rate = ? and method = ?",
      params);
  if (!rows) {
    result.error = rows.error();
    result.users = Outcome{Outcome::kNotSent};
    return result;
  }
  // Filled before the threads start and only read afterwards, so they share it without a lock.
  std::map<int64_t, ServerLog> logs;
  for (const auto& r : *rows) {
    auto id = r.Int64(0);
    auto user = r.Int64(1);
    if (!id || !user) {
      result.error = !id ? id.error() : user.error();
      result.users = Outcome{Outcome::kNotSent};
      return result;
    }
    logs[*user] = ServerLog{*id, *user};  // a later row of the same user wins
  }

  // Three independent transactions at once; the first error to arrive is the one returned.
  std::mutex mu;
  std::vector<std::string> errors;
  // Collects errors from all three threads, hence the lock; a transaction that succeeded passes
  // nullopt and leaves no trace.
  auto report = [&](std::optional<std::string> failed, const char* line) {
    if (!failed) return;
    log::Println(line);
    std::lock_guard lock(mu);
    errors.push_back(std::move(*failed));
  };
  {
    // Declared in an inner scope so that the jthread destructors join before `errors` and `result`
    // are read. What the lambdas capture by reference is declared outside and outlives them.
    std::vector<std::jthread> tasks;
    tasks.emplace_back([&] {
      bool uncertain = false;
      auto failed = db::InTransaction(
          conn,
          [&](db::Tx& tx) -> std::optional<std::string> {
            for (const auto& t : data) {
              // Users are charged scaled traffic: 1000 bytes at rate 1.5 add 1500. The log rows
              // below store the raw 1000 with the rate beside it.
              auto r = tx.Exec("update v2_user set t = ?, u = u + ?, d = d + ? where id = ?",
                               {now, db::TruncToInt64(static_cast<double>(t.U) * rate),
                                db::TruncToInt64(static_cast<double>(t.D) * rate), t.UserId});
              if (!r) return r.error();
            }
            return std::nullopt;
          },
          &uncertain);
      // Only this task writes result.users, so it needs no lock. When a log transaction alone
      // fails, the field keeps its initial value.
      if (failed) result.users = Outcome{uncertain ? Outcome::kUnknown : Outcome::kNotSent};
      report(std::move(failed), "update user traffic db failed");
    });
    tasks.emplace_back([&] {
      report(db::InTransaction(conn,
                               [&](db::Tx& tx) -> std::optional<std::string> {
                                 for (const auto& t : data) {
                                   // The exact complement of the check in the update task: each
                                   // entry is either inserted or updated, never both.
                                   if (logs.contains(t.UserId)) continue;
                                   auto r = tx.Exec(
                                       "insert into v2_server_log(user_id,server_id,u,d,rate,method,log_at,"
                                       "created_at,updated_at) values(?,?,?,?,?,?,?,?,?)",
                                       {t.UserId, nodeId, t.U, t.D, rate, method, hour, now, now});
                                   if (!r) return r.error();
                                 }
                                 return std::nullopt;
                               }),
             "insert server_log db failed");
    });
    tasks.emplace_back([&] {
      report(db::InTransaction(conn,
                               [&](db::Tx& tx) -> std::optional<std::string> {
                                 for (const auto& t : data) {
                                   auto found = logs.find(t.UserId);
                                   if (found == logs.end()) continue;
                                   auto r = tx.Exec(
                                       "update v2_server_log set u = u + ?, d = d + ?, updated_at = ? where id = ?",
                                       {t.U, t.D, now, found->second.Id});
                                   if (!r) return r.error();
                                 }
                                 return std::nullopt;
                               }),
             "update server_log db failed");
    });
  }  // joins all three
  if (!errors.empty()) result.error = errors.front();
  return result;
}

paneldata::ReportOutcome SubmitDBTrafficData(const std::vector<paneldata::TrafficData>& data) {
  using Outcome = paneldata::ReportOutcome;
  // Besides saving the queries, this keeps serverLog from building an empty "in ()" list.
  if (data.empty()) return {Outcome::kSent};
  auto fail = [](const std::string& error, Outcome outcome) {
    log::Println("submit traffic data failed:", error);
    return outcome;
  };
  auto pool = db::GetDB();
  if (!pool) return fail(pool.error(), Outcome{Outcome::kNotSent});
  const bool v2ray = IsV2rayKind();
  auto row = db::QueryRow(
      **pool, v2ray ? "select rate from v2_server where id = ?" : "select rate from v2_server_trojan where id = ?",
      {NodeId()});
  if (!row) return fail(row.error(), Outcome{Outcome::kNotSent});
  auto rate = row->Float64(0);
  if (!rate) return fail(rate.error(), Outcome{Outcome::kNotSent});
  // The method is part of the log row's lookup key, so changing these texts would start new rows
  // instead of continuing existing ones.
  auto logged = serverLog(data, *rate, v2ray ? "vmess" : "trojan");
  // Returns the fate of the user charge rather than a blanket failure: if just a log transaction
  // failed, calling the traffic unsent could get it charged twice.
  if (logged.error) return fail(*logged.error, logged.users);
  return {Outcome::kSent};
}

}  // namespace tarv::panel::v2board
