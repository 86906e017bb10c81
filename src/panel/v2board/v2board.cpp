#include "panel/v2board/v2board.h"

#include <fmt/format.h>

#include "panel/v2board/v2board_db.h"
#include "util/config/config.h"
#include "util/json/excerpt.h"
#include "util/logger/logger.h"

namespace tarv::panel::v2board {
namespace {

namespace net = util::network;
namespace json = boost::json;

template <class T>
util::TextResult<T> Fail(std::string error) {
  return util::TextResult<T>(boost::system::in_place_error, std::move(error));
}

// What a log line may show of a URL: never its query, which carries the node's token.
std::string Shown(const std::string& url) { return url.substr(0, url.find('?')); }

// A configuration without a port to listen on (no inbound, or a null one) decodes as port 0; taking it would
// restart the running server on a port nobody knows.
util::TextResult<NodeResult> WithPort(NodeResult node) {
  const bool v2ray = config::GetString("server_type") == "v2ray";
  const int64_t port = v2ray ? node.In.Port : node.LocalPort;
  if (port < 1 || port > 65535) {
    std::string error =
        fmt::format("node configuration has no usable {}: {}", v2ray ? "inbound.port" : "local_port", port);
    log::Printf("Parse node failed: {}\n", error);
    return Fail<NodeResult>(std::move(error));
  }
  return node;
}

}  // namespace

net::Values getParams() {
  return net::Values{{"token", {config::GetString("webapi_mukey")}},
                     {"node_id", {std::to_string(config::GetInt("node_id"))}}};
}

std::string getUrl(std::string_view path) {
  const std::string& kind = config::GetString("server_type");
  std::string family;
  if (kind == "v2ray") {
    family = "api/v1/server/deepbwork/";
  } else if (kind == "trojan") {
    family = "api/v1/server/TrojanTidalab/";
  } else if (kind == "ss") {
    family = "api/v1/server/ShadowsocksTidalab/";
  } else {
    return "";
  }
  return config::GetAPIUrl() + family + std::string(path);
}

util::TextResult<NodeResult> GetNode() {
  if (config::GetString("server_type") == "ss") return NodeResult{};  // the users carry everything
  if (config::IsDbApi) {
    auto node = GetDBNode();
    if (!node) return node;
    return WithPort(std::move(*node));
  }
  net::Values params = getParams();
  params["local_port"] = {"12345"};
  const std::string url = getUrl("config");
  int status = 0;
  auto body = net::GetWithHeader(url, &params, nullptr, &status);
  if (!body) {
    log::Printf("Get node failed: {}\n", body.error());
    log::Println("");
    return Fail<NodeResult>(body.error());
  }
  // The panel refuses a wrong token or an unknown node with an error page that decodes as an empty
  // configuration; taking it would restart the server on port 0.
  if (status < 200 || status >= 300) {
    log::Printf("Get node failed: HTTP status {}\n", status);
    log::Println(util::json::SafeExcerpt(*body));
    return Fail<NodeResult>(fmt::format("GET {}: HTTP status {}", Shown(url), status));
  }
  auto node = DecodeNodeResult(*body);
  if (!node) {
    // The configuration carries no user secrets, but a reply that is not one may be anything: an excerpt only.
    log::Printf("Parse node failed: {}\n", node.error());
    log::Println(util::json::SafeExcerpt(*body));
    return Fail<NodeResult>(node.error());
  }
  ConvertDnsServers(*node);
  return WithPort(std::move(*node));
}

util::TextResult<std::vector<UserResult>> GetUsers() {
  using Users = std::vector<UserResult>;
  if (config::IsDbApi) return GetDBUsers();
  const net::Values params = getParams();
  const std::string url = getUrl("user");
  auto body = net::GetWithHeader(url, &params, nullptr);
  if (!body) {
    log::Printf("Get users failed: {}\n", body.error());
    return Fail<Users>(body.error());
  }
  auto users = DecodeUsersResult(*body);
  if (!users || !users->HasData) {
    // The reply carries every user's credential: its structure may be logged, never its texts.
    log::Printf("Parse users failed: {}\n", util::json::SafeExcerpt(*body));
    if (!users) return Fail<Users>(users.error());
    return Fail<Users>(fmt::format("GET {}: the reply holds no user list", Shown(url)));
  }
  return std::move(users->Data);
}

Posted postCommon(std::string_view path, const json::value& body) {
  using Outcome = paneldata::ReportOutcome;
  const std::string url = getUrl(path);
  const net::Values params = getParams();
  net::PostResult r = net::PostJsonWithHeader(url, &params, body, nullptr);
  const bool success = r.StatusCode >= 200 && r.StatusCode < 300;
  // Once a success status arrived the panel has taken the report, whatever became of the body.
  if (success) return {Outcome{Outcome::kSent}, std::nullopt};
  log::Printf("post {} failed: {}\n", Shown(url), util::json::SafeExcerpt(r.Body));
  log::Println("statusCode:", r.StatusCode);
  if (r.Error) log::Println("post error:", *r.Error);
  if (r.StatusCode == 0) {
    // Sent but unanswered may have been counted; only a request that never left is safe to send again.
    const bool maybeArrived = r.Reached != net::Delivery::kNotSent;
    return {Outcome{maybeArrived ? Outcome::kUnknown : Outcome::kNotSent}, r.Error};
  }
  // An error status: the panel refused the report (bad token, unknown node) and counted nothing, so its data
  // may go out again.
  return {Outcome{Outcome::kNotSent}, fmt::format("POST {}: HTTP status {}", Shown(url), r.StatusCode)};
}

paneldata::ReportOutcome SubmitTrafficData(const std::vector<paneldata::TrafficData>& data) {
  if (data.empty()) return {paneldata::ReportOutcome::kSent};
  if (config::IsDbApi) return SubmitDBTrafficData(data);
  json::array list;
  list.reserve(data.size());
  for (const auto& t : data) list.push_back(json::object{{"user_id", t.UserId}, {"u", t.U}, {"d", t.D}});
  return postCommon("submit", list).outcome;
}

}  // namespace tarv::panel::v2board
