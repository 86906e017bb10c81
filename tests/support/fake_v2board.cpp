/*
 * Plays the V2board node API by registering three handlers on a FakePanel, which run on its
 * connection threads. Each handler first passes the request to Check, then takes mu_ to read the
 * scripted config or users, or to add to the traffic sums. The panel holds its own lock while a
 * handler runs, so the lock order is the panel's first, then mu_; code that holds mu_ must not
 * call panel_ members that lock.
 */
#include "support/fake_v2board.h"

#include <boost/json.hpp>

namespace tarv::test {
namespace {

std::string Family(const std::string& kind) {
  if (kind == "trojan") return "TrojanTidalab";
  if (kind == "ss") return "ShadowsocksTidalab";
  return "deepbwork";
}

// A missing name and an empty value both give "", so Check treats the two alike.
std::string First(const RecordedRequest& req, const std::string& name) {
  auto it = req.QueryValues.find(name);
  return it == req.QueryValues.end() || it->second.empty() ? std::string() : it->second.front();
}

}  // namespace

FakeV2board::FakeV2board(std::string kind, std::string token, int64_t nodeId)
    : family_(Family(kind)), token_(std::move(token)), nodeId_(nodeId) {
  panel_.On("GET", Path("config"), [this](const RecordedRequest& req) {
    if (auto refused = Check(req)) return *refused;
    // The panel writes the port the node asked for into its template; the node never uses it.
    if (First(req, "local_port").empty()) return FakePanel::Json(R"({"message":"local_port is null"})", 500);
    std::lock_guard lock(mu_);
    return FakePanel::Json(config_);
  });
  panel_.On("GET", Path("user"), [this](const RecordedRequest& req) {
    if (auto refused = Check(req)) return *refused;
    std::lock_guard lock(mu_);
    if (usersReply_) return *usersReply_;
    return FakePanel::Json(R"({"msg":"ok","data":)" + users_ + "}");
  });
  panel_.On("POST", Path("submit"), [this](const RecordedRequest& req) {
    if (auto refused = Check(req)) return *refused;
    std::lock_guard lock(mu_);
    // Used up by one submit, and only by one that passed Check; the rows of that submit are not
    // added to traffic_.
    if (failNext_) {
      Reply r = *failNext_;
      failNext_.reset();
      return r;
    }
    boost::system::error_code ec;
    const boost::json::value body = boost::json::parse(req.Body, ec);
    if (ec || !body.is_array()) return FakePanel::Json(R"({"message":"data is error"})", 500);
    for (const auto& row : body.as_array()) {
      auto& s = traffic_[row.at("user_id").as_int64()];
      s.first += row.at("u").as_int64();
      s.second += row.at("d").as_int64();
    }
    return FakePanel::Json(R"({"ret":1,"msg":"ok"})");
  });
}

std::string FakeV2board::Path(const std::string& name) const { return "/api/v1/server/" + family_ + "/" + name; }

// Needs no lock, since token_ and nodeId_ keep their constructor values. Both are looked up in the
// query string, for POST too, and the node id is compared as text, so "01" does not match 1.
std::optional<Reply> FakeV2board::Check(const RecordedRequest& req) const {
  const std::string token = First(req, "token");
  if (token.empty()) return FakePanel::Json(R"({"message":"token is null"})", 500);
  if (token != token_) return FakePanel::Json(R"({"message":"token is error"})", 500);
  if (First(req, "node_id") != std::to_string(nodeId_))
    return FakePanel::Json(R"({"message":"server is not exist"})", 500);
  return std::nullopt;
}

void FakeV2board::SetConfig(std::string json) {
  std::lock_guard lock(mu_);
  config_ = std::move(json);
}

void FakeV2board::SetUsers(std::string jsonArray) {
  std::lock_guard lock(mu_);
  users_ = std::move(jsonArray);
  // A reply set by SetUsersReply would otherwise keep hiding the new list.
  usersReply_.reset();
}

void FakeV2board::SetUsersReply(Reply reply) {
  std::lock_guard lock(mu_);
  usersReply_ = std::move(reply);
}

void FakeV2board::FailNextSubmit(Reply reply) {
  std::lock_guard lock(mu_);
  failNext_ = std::move(reply);
}

std::map<int64_t, std::pair<int64_t, int64_t>> FakeV2board::Traffic() const {
  std::lock_guard lock(mu_);
  return traffic_;
}

}  // namespace tarv::test
