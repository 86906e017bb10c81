/*
 * Reads users from the product's user table and adds their reported traffic to the same rows. The
 * two directions meet in the columns u and d: SubmitDBTraffic raises them, and GetDBUsers stops
 * returning an account once their sum reaches its transfer_enable. Node settings and the limits
 * given to users come from the configuration instead.
 */
#include "panel/whmcs/whmcs.h"

#include "util/clock.h"
#include "util/config/config.h"
#include "util/db_util/db_helpers.h"
#include "util/db_util/db_util.h"
#include "util/logger/logger.h"

namespace tarv::panel::whmcs {
namespace {

namespace db = util::db_util;

// in_place_error names the error side outright, so the text cannot be taken for a value.
template <class T>
util::TextResult<T> Fail(std::string error) {
  return util::TextResult<T>(boost::system::in_place_error, std::move(error));
}

double NotNegative(double v) { return v < 0 ? 0 : v; }
int64_t NotNegative(int64_t v) { return v < 0 ? 0 : v; }

}  // namespace

util::TextResult<std::vector<UserResult>> GetDBUsers() {
  using Users = std::vector<UserResult>;
  auto pool = db::GetDB();
  if (!pool) return Fail<Users>(pool.error());
  // The comparison is strict: with u 600, d 400 and transfer_enable 1000 the account is already
  // left out. A null in any of the three makes it not true, so such rows are dropped as well. The
  // column order must match the indexes read below.
  auto rows = (*pool)->Query(
      "select id, uuid, u, d, transfer_enable from user where enable = 1 and u + d < transfer_enable", {});
  if (!rows) return Fail<Users>(rows.error());
  Users users;
  for (const auto& r : *rows) {
    auto id = r.Int64(0);
    auto uuid = r.NullString(1);
    auto u = r.Int64(2);
    auto d = r.Int64(3);
    auto total = r.Int64(4);
    if (!id) return Fail<Users>(id.error());
    // A failed read fails the whole fetch, while a null uuid is a good read that only skips its
    // row.
    if (!uuid) return Fail<Users>(uuid.error());
    if (!u) return Fail<Users>(u.error());
    if (!d) return Fail<Users>(d.error());
    if (!total) return Fail<Users>(total.error());
    if (!*uuid || (*uuid)->empty()) continue;  // an account without a V2Ray id is no user of this node
    users.push_back(UserResult{*id, std::move(**uuid), *u, *d, *total});
  }
  return users;
}

NodeResult GetDBNode() {
  // Filled by position, so the order must follow the members of NodeResult.
  return NodeResult{config::GetInt("whmcs_port"), config::GetString("whmcs_net"), config::GetBool("whmcs_tls"),
                    config::GetInt("whmcs_alter_id"), config::GetString("whmcs_ws_path")};
}

paneldata::ReportOutcome SubmitDBTraffic(const std::vector<paneldata::TrafficData>& data) {
  using Outcome = paneldata::ReportOutcome;
  // An empty batch counts as delivered without touching the database.
  if (data.empty()) return {Outcome::kSent};
  auto pool = db::GetDB();
  if (!pool) {
    log::Println(pool.error());
    return {Outcome::kNotSent};
  }
  auto tx = (*pool)->Begin();
  if (!tx) {
    log::Println(tx.error());
    log::Println("update user traffic db failed");
    return {Outcome::kNotSent};
  }
  // Taken once, so every row of the batch gets the same t.
  const int64_t now = util::UnixNow();
  const double rate = config::GetFloat("whmcs_rate");
  for (const auto& t : data) {
    // The addition happens in the database, so no earlier total has to be read first. Fractions
    // are cut off: 1001 bytes at rate 1.5 add 1501.
    auto r = (*tx)->Exec("update user set t = ?, u = u + ?, d = d + ? where id = ?",
                         {now, db::TruncToInt64(static_cast<double>(t.U) * rate),
                          db::TruncToInt64(static_cast<double>(t.D) * rate), t.UserId});
    // Rolling back also undoes the users updated earlier in the loop; that is what lets kNotSent
    // hold for the whole batch.
    if (!r) {
      log::Println("update user traffic db failed");
      (void)(*tx)->Rollback();
      log::Println(r.error());
      return {Outcome::kNotSent};
    }
  }
  if (auto committed = (*tx)->Commit(); !committed) {
    // The server may have committed before the answer was lost.
    log::Println("update user traffic db failed");
    log::Println(committed.error());
    // Not kNotSent: sending a batch again that did commit would count its traffic twice.
    return {Outcome::kUnknown};
  }
  return {Outcome::kSent};
}

std::shared_ptr<paneldata::Node> createNodeByWhmcs(const NodeResult& n) {
  auto node = std::make_shared<paneldata::Node>();
  node->Port = n.Port;
  node->AlterId = n.AlterId;
  node->StreamType = n.Network;
  node->IsTls = n.IsTls;
  node->Path = n.WsPath;
  node->SpeedLimit = NotNegative(config::GetFloat("node_speed_limit"));
  return node;
}

paneldata::User createUserByWhmcs(const UserResult& entry) {
  paneldata::User user;
  user.Id = entry.Id;
  user.Uuid = entry.Uuid;
  user.U = entry.U;
  user.D = entry.D;
  user.SpeedLimit = NotNegative(config::GetFloat("user_speed_limit"));
  user.ConnLimit = NotNegative(config::GetInt("user_conn_limit"));
  // As in the node API's createUser, -1 leaves the alter id to the node.
  user.AlterId = -1;
  return user;
}

std::vector<paneldata::User> createUsersByWhmcs(const std::vector<UserResult>& entries) {
  return paneldata::ConvertEach(entries, createUserByWhmcs);
}

}  // namespace tarv::panel::whmcs
