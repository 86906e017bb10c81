#include "panel/sspanel/sspanel.h"

#include <atomic>

#include <fmt/format.h>

#include "panel/post_outcome.h"
#include "panel/sspanel/sspanel_convert.h"
#include "panel/sspanel/sspanel_db.h"
#include "util/config/config.h"
#include "util/json/excerpt.h"
#include "util/logger/logger.h"
#include "util/sysinfo/sysinfo.h"
#include "util/text_result.h"

namespace tarv::panel::sspanel {
namespace {

namespace net = util::network;
namespace json = boost::json;

std::string apiUrl(std::string_view path) { return config::GetAPIUrl() + "mod_mu/" + std::string(path); }

std::string nodeInfoPath() { return fmt::format("nodes/{}/info", config::GetInt("node_id")); }

// What a log line may show of a reply that did not decode: the decode error names the field, and the excerpt
// keeps the structure but none of the reply's texts (users' passwords and keys travel in them).
std::string decodeFailure(const std::string& error, std::string_view body) {
  return error + "; reply: " + util::json::SafeExcerpt(body);
}

// The start of an error page: enough to recognise it, never a whole page in the log.
std::string excerpt(std::string_view body) {
  constexpr size_t kShown = 200;
  std::string shown(body.substr(0, kShown));
  if (body.size() > kShown) shown += "...";
  return shown;
}

// The error of a reply that did not decode, logged once after failLine: by its status and the start of its body
// when the status is not 200, else by the decode error and a secret-free excerpt. `body` may be the body's start.
std::string decodeFailed(int status, const std::string& url, std::string_view body, const std::string& error,
                         fmt::format_string<std::string&> failLine) {
  if (status != 200) {
    std::string shown = fmt::format("HTTP status {}: {}", status, excerpt(body));
    log::Printf(failLine, shown);
    return fmt::format("GET {}: HTTP status {}", url.substr(0, url.find('?')), status);
  }
  std::string failure = decodeFailure(error, body);
  log::Printf(failLine, failure);
  return error;
}

// Fetches path and decodes its body with decode; failLine carries the decode error when it does not decode. A
// reply with an error status is logged once, by its status and the start of its body.
template <class T, class Decode>
util::TextResult<T> fetch(std::string_view path, Decode decode, fmt::format_string<std::string&> failLine) {
  const net::Values params = getParams();
  int status = 0;
  const std::string url = apiUrl(path);
  auto body = net::GetWithHeader(url, &params, nullptr, &status);
  if (!body) return util::TextResult<T>(boost::system::in_place_error, body.error());
  auto decoded = decode(*body);
  if (!decoded)
    return util::TextResult<T>(boost::system::in_place_error,
                               decodeFailed(status, url, *body, decoded.error(), failLine));
  return util::TextResult<T>(boost::system::in_place_value, std::move(*decoded));
}

// The users reply, decoded as it arrives: each record goes to onRecord (onRestart: see UsersReplyDecoder), so
// neither the body nor a list of its records is ever held whole. Errors and log lines as fetch's.
util::TextResult<void> fetchUsers(const std::function<void(UserResult&)>& onRecord,
                                  const std::function<void()>& onRestart) {
  constexpr size_t kKeptForLog = 4096;  // more than a log line shows of a reply
  const net::Values params = getParams();
  int status = 0;
  const std::string url = apiUrl("users");
  UsersReplyDecoder decoder(onRecord, onRestart);
  auto head = net::GetStreamed(
      url, &params, nullptr, [&](std::string_view piece) { decoder.Write(piece); }, kKeptForLog, &status);
  if (!head) return util::TextResult<void>(boost::system::in_place_error, head.error());
  auto decoded = decoder.Finish();
  if (!decoded)
    return util::TextResult<void>(boost::system::in_place_error,
                                  decodeFailed(status, url, *head, decoded.error(), "Get users failed: {}\n"));
  return {};
}

template <class T, class Decode>
util::TextResult<std::vector<T>> fetchList(std::string_view path, Decode decode,
                                           fmt::format_string<std::string&> failLine) {
  using Reply = typename std::decay_t<decltype(*decode(std::string_view()))>;
  auto reply = fetch<Reply>(path, decode, failLine);
  if (!reply) return util::TextResult<std::vector<T>>(boost::system::in_place_error, reply.error());
  return util::TextResult<std::vector<T>>(boost::system::in_place_value, std::move(reply->Data));
}

struct Posted {
  paneldata::ReportOutcome outcome;
  std::optional<std::string> error;
};

// Sends a report and judges what became of it: refused or unsent is kNotSent, a whole reply of status 200 with
// "ret" 1 is kSent, anything that went out without a whole answer is kUnknown.
Posted postReport(std::string_view path, const json::value& body) {
  using Outcome = paneldata::ReportOutcome;
  const std::string url = apiUrl(path);
  const std::string shown = url.substr(0, url.find('?'));  // the log never shows a query
  const net::Values params = getParams();
  net::PostResult r = net::PostJsonWithHeader(url, &params, body, nullptr);
  if (r.Error || r.StatusCode != 200) {
    log::Printf("post {} failed: {}\n", shown, util::json::SafeExcerpt(r.Body));
    log::Println("status code:", r.StatusCode);
    if (r.Error) log::Println("post error:", *r.Error);
    return {FailedPostOutcome(r), r.Error};
  }
  auto decoded = DecodeCommonResult(r.Body);
  if (decoded && decoded->Ret == 1) return {Outcome{Outcome::kSent}, std::nullopt};
  log::Printf("post {} failed: {}\n", shown, util::json::SafeExcerpt(r.Body));
  if (!decoded) return {Outcome{Outcome::kNotSent}, decoded.error()};
  return {Outcome{Outcome::kNotSent}, std::nullopt};
}

bool post(std::string_view path, json::value body) { return bool(postReport(path, body).outcome); }

}  // namespace

net::Values getParams() {
  return net::Values{{"key", {config::GetString("webapi_mukey")}},
                     {"node_id", {std::to_string(config::GetInt("node_id"))}}};
}

util::TextResult<NodeResult> GetNode() {
  if (config::IsDbApi) return GetDBNode();
  return fetch<NodeResult>(nodeInfoPath(), DecodeNodeResult, "Get node failed: {}\n");
}

util::TextResult<std::vector<UserResult>> GetUsers() {
  if (config::IsDbApi) return GetDBUsers();
  std::vector<UserResult> records;
  auto fetched = fetchUsers([&](UserResult& record) { records.push_back(record); }, [&] { records.clear(); });
  if (!fetched) return util::TextResult<std::vector<UserResult>>(boost::system::in_place_error, fetched.error());
  return records;
}

util::TextResult<std::vector<paneldata::User>> GetConvertedUsers() {
  using R = util::TextResult<std::vector<paneldata::User>>;
  if (config::IsDbApi) {
    auto records = GetDBUsers();
    if (!records) return R(boost::system::in_place_error, records.error());
    return createUsersBySSPanel(*records);
  }
  // Room for about as many users as last time: the list then grows without moving its records again and again.
  static std::atomic<size_t> lastCount{0};
  std::vector<paneldata::User> users;
  const size_t expected = lastCount.load(std::memory_order_relaxed);
  users.reserve(expected + expected / 64);
  auto fetched =
      fetchUsers([&](UserResult& record) { users.push_back(createUserBySSPanel(record)); }, [&] { users.clear(); });
  if (!fetched) return R(boost::system::in_place_error, fetched.error());
  lastCount.store(users.size(), std::memory_order_relaxed);
  return users;
}

util::TextResult<std::vector<DetectRuleResult>> GetDetectRules() {
  if (config::IsDbApi) return GetDBDetectRules();
  return fetchList<DetectRuleResult>("func/detect_rules", DecodeDetectRulesResult, "Get rules failed: {}\n");
}

util::TextResult<std::vector<IpResult>> GetBlockIps() {
  if (config::IsDbApi) return GetDBBlockIps();
  return fetchList<IpResult>("func/block_ip", DecodeIpsResult, "Get block ips failed: {}\n");
}

std::pair<bool, std::optional<std::string>> postCommon(std::string_view path, const json::value& body) {
  auto posted = postReport(path, body);
  return {bool(posted.outcome), std::move(posted.error)};
}

std::optional<NodeStatus> ReadNodeStatus() {
  auto load = util::sysinfo::LoadAvg();
  if (!load) {
    log::Printf("Get load avg failed: {}\n", load.error());
    return std::nullopt;
  }
  auto uptime = util::sysinfo::Uptime();
  if (!uptime) {
    log::Printf("Get uptime failed: {}\n", uptime.error());
    return std::nullopt;
  }
  return NodeStatus{util::sysinfo::FormatLoad(*load), *uptime};
}

bool SubmitNodeInfo() {
  if (config::IsDbApi) return SubmitDBNodeInfo();
  auto status = ReadNodeStatus();
  if (!status) return false;
  return post(nodeInfoPath(), ToJson(*status));
}

paneldata::ReportOutcome SubmitUserTraffic(const std::vector<paneldata::TrafficData>& data) {
  if (data.empty()) return {paneldata::ReportOutcome::kSent};
  if (config::IsDbApi) return SubmitDBUserTraffic(data);
  json::array list;
  list.reserve(data.size());
  for (const auto& t : data) list.push_back(json::object{{"user_id", t.UserId}, {"u", t.U}, {"d", t.D}});
  return postReport("users/traffic", json::object{{"data", std::move(list)}}).outcome;
}

bool SubmitUserAliveIP(const std::vector<paneldata::AliveIpData>& data) {
  if (data.empty()) return true;
  if (config::IsDbApi) return SubmitDBUserAliveIP(data);
  json::array list;
  for (const auto& entry : data) {
    for (const auto& ip : entry.Ips) list.push_back(ToJson(AliveIpData{ip, entry.UserId}));
  }
  return post("users/aliveip", json::object{{"data", std::move(list)}});
}

bool SubmitDetectLog(const std::vector<paneldata::DetectData>& data) {
  if (data.empty()) return true;
  if (config::IsDbApi) return SubmitDBDetectLog(data);
  json::array list;
  list.reserve(data.size());
  for (const auto& d : data) list.push_back(ToJson(DetectData{d.DetectId, d.UserId}));
  return post("users/detectlog", json::object{{"data", std::move(list)}});
}

}  // namespace tarv::panel::sspanel
