/*
 * Exchanges node settings, users, audit rules and reports with the panel over its web API. Getters
 * run through fetch, which requests, decodes and, for one flavor, checks the reply's code; reports
 * run through postReport, which sends JSON and judges the answer. Both build the URL and the
 * header afresh for each request from the configuration. Flavor selects how strictly a fetched
 * reply is judged and how a failed post is logged. Calls block the caller, except SubmitDetectLog,
 * which posts from a thread of its own.
 */
#include "panel/vnetpanel/node_api.h"

#include <thread>

#include <fmt/format.h>

#include "panel/post_outcome.h"
#include "util/clock.h"
#include "util/config/config.h"
#include "util/json/excerpt.h"
#include "util/logger/logger.h"
#include "util/sysinfo/machine.h"
#include "util/sysinfo/sysinfo.h"

namespace tarv::panel::vnetpanel {
namespace {

namespace net = util::network;
namespace json = boost::json;
using Outcome = paneldata::ReportOutcome;

template <class T>
util::TextResult<T> Fail(std::string text) {
  return util::TextResult<T>(boost::system::in_place_error, std::move(text));
}

// With node_id 7, "node" becomes "node/7".
std::string nodePath(std::string_view what) { return fmt::format("{}/{}", what, config::GetInt("node_id")); }

// GETs path and decodes it. failLine is the getter's "Get ... failed: {}\n"; what it shows of the reply keeps
// the structure and numbers but none of its texts.
template <class T, class Decode>
util::TextResult<T> fetch(Flavor flavor, std::string_view path, Decode decode,
                          fmt::format_string<std::string> failLine) {
  // Built per request because it carries the current time.
  const net::Values header = getHeader();
  int status = 0;
  auto body = net::GetWithHeader(getUrl(path), nullptr, &header, &status);
  // fetch writes no log line for this failure; the caller receives the error text and nothing
  // else.
  if (!body) return Fail<T>(body.error());
  auto decoded = decode(*body);
  if (!decoded) {
    std::string shown = decoded.error() + "; reply: " + util::json::SafeExcerpt(*body);
    // The status only adds detail to the log line of a failed decode; it does not decide the
    // result here.
    if (status != 200) shown = fmt::format("HTTP status {}, {}", status, shown);
    // The line is formatted first and then passed as an argument, because the excerpt may contain
    // braces that must not be read as a format string.
    log::Printf("{}", fmt::format(failLine, std::move(shown)));
    return Fail<T>(decoded.error());
  }
  // Every T given to fetch needs a Code member for this to compile. With other flavors the code is
  // not looked at and the decoded record is returned as it is.
  if (flavor == Flavor::kProxyPanel && decoded->Code != 200) {
    std::string line = fmt::format(failLine, util::json::SafeExcerpt(*body));
    log::Printf("{}", line);
    // failLine ends in a newline for the log; the returned error goes without it.
    if (!line.empty() && line.back() == '\n') line.pop_back();
    return Fail<T>(std::move(line));
  }
  return util::TextResult<T>(boost::system::in_place_value, std::move(*decoded));
}

// The two fields are independent: a panel that answers with another code gives kNotSent and no
// error text.
struct Posted {
  Outcome outcome;
  std::optional<std::string> error;
};

// Sends a report and judges what became of it: refused or unsent is kNotSent, a whole reply of status 200 with
// "code" 200 is kSent, anything that went out without a whole answer is kUnknown.
Posted postReport(Flavor flavor, std::string_view path, const json::value& body) {
  const std::string url = getUrl(path);
  const net::Values header = getHeader();
  net::PostResult r = net::PostJsonWithHeader(url, nullptr, body, &header);
  // Either a transport error or another status ends up here, and FailedPostOutcome decides from
  // the result whether the report may still have arrived.
  if (r.Error || r.StatusCode != 200) {
    if (flavor == Flavor::kProxyPanel) {
      log::Printf("post {} failed: {}, {}\n", url, util::json::SafeExcerpt(r.Body), r.Error.value_or("<nil>"));
    } else {
      log::Printf("post {} failed: {}\n", url, util::json::SafeExcerpt(r.Body));
      if (r.Error) log::Println("post error:", *r.Error);
    }
    log::Println("status code:", r.StatusCode);
    return {FailedPostOutcome(r), r.Error};
  }
  // A reply with status 200 was received, so the outcome is no longer in doubt. Unlike in fetch,
  // "code" must be 200 for both branches of flavor.
  auto decoded = DecodeCommonResult(r.Body);
  if (decoded && decoded->Code == 200) return {Outcome{Outcome::kSent}, std::nullopt};
  log::Printf("post {} failed: {}\n", url, util::json::SafeExcerpt(r.Body));
  if (!decoded) return {Outcome{Outcome::kNotSent}, decoded.error()};
  return {Outcome{Outcome::kNotSent}, std::nullopt};
}

}  // namespace

net::Values getHeader() {
  return net::Values{{"key", {config::GetString("webapi_mukey")}}, {"timestamp", {std::to_string(util::UnixNow())}}};
}

// With server_type "x", the path "node/7" gives "api/x/v1/node/7" after the base. No slash is
// inserted before "api/", so the base has to end with one.
std::string getUrl(std::string_view path) {
  return config::GetAPIUrl() + "api/" + config::GetString("server_type") + "/v1/" + std::string(path);
}

util::TextResult<NodeResult> FetchNode(Flavor flavor) {
  return fetch<NodeResult>(flavor, nodePath("node"), DecodeNodeResult, "Get node failed: {}\n");
}

util::TextResult<std::vector<UserResult>> FetchUsers(Flavor flavor) {
  auto reply = fetch<UsersResult>(flavor, nodePath("userList"), DecodeUsersResult, "Get users failed: {}\n");
  if (!reply) return Fail<std::vector<UserResult>>(reply.error());
  return std::move(reply->Data);
}

// An error means the fetch failed. An empty list is a success and stands both for mode "all" and
// for a mode that is not supported, which only the log tells apart.
util::TextResult<std::vector<DetectRuleResult>> FetchDetectRules(Flavor flavor) {
  using R = std::vector<DetectRuleResult>;
  auto reply =
      fetch<DetectRulesResult>(flavor, nodePath("nodeRule"), DecodeDetectRulesResult, "Get rules failed: {}\n");
  if (!reply) return Fail<R>(reply.error());
  const std::string& mode = reply->Data.Mode;
  if (mode == "all") return R{};
  if (mode == "reject") return std::move(reply->Data.Rules);
  // An allow list cannot be served as audit rules: the node then runs without panel rules.
  log::Println("not support mode:" + mode + " yet.");
  return R{};
}

// Folds the outcome into a bool. SubmitUserTraffic calls postReport directly because it has to
// return the full outcome.
std::pair<bool, std::optional<std::string>> postCommon(Flavor flavor, std::string_view path, const json::value& body) {
  auto posted = postReport(flavor, path, body);
  return {bool(posted.outcome), std::move(posted.error)};
}

// All or nothing: the first reading that fails is logged and ends the call, so a status never goes
// out with gaps.
std::optional<NodeStatus> ReadNodeStatus(std::chrono::milliseconds cpuSample) {
  namespace si = util::sysinfo;
  auto uptime = si::Uptime();
  if (!uptime) {
    log::Printf("Get uptime failed: {}\n", uptime.error());
    return std::nullopt;
  }
  auto cpu = si::CpuPercent(cpuSample);
  if (!cpu) {
    log::Printf("Get cpu percent failed: {}\n", cpu.error());
    return std::nullopt;
  }
  auto mem = si::VirtualMemory();
  if (!mem) {
    log::Printf("Get mem percent failed: {}\n", mem.error());
    return std::nullopt;
  }
  auto io = si::NetIOCounters();
  if (!io) {
    log::Printf("Get io failed: {}\n", io.error());
    return std::nullopt;
  }
  auto disk = si::DiskUsageOf("/");
  if (!disk) {
    log::Printf("Get disk failed: {}\n", disk.error());
    return std::nullopt;
  }
  constexpr double kGiB = 1024.0 * 1024 * 1024;
  NodeStatus s;
  s.Cpu = fmt::format("{:.2f}%", *cpu);
  // A total of 0 is shown as 0.00% instead of dividing by zero. With 3 of 8 units used the text is
  // "37.50%".
  s.Mem = fmt::format("{:.2f}%", mem->total ? double(mem->used) / double(mem->total) * 100 : 0.0);
  // The unit is 1024³ bytes although the label says GB: 1610612736 bytes sent show as "1.50GB↑".
  s.Net = fmt::format("{:.2f}GB↑ {:.2f}GB↓", double(io->sent) / kGiB, double(io->recv) / kGiB);
  s.Disk = fmt::format("{:.2f}%", disk->usedPercent);
  s.Uptime = *uptime;
  return s;
}

bool SubmitNodeInfo(Flavor flavor) {
  auto status = ReadNodeStatus(std::chrono::milliseconds(500));
  if (!status) return false;
  return postCommon(flavor, nodePath("nodeStatus"), ToJson(*status)).first;
}

Outcome SubmitUserTraffic(Flavor flavor, const std::vector<paneldata::TrafficData>& data) {
  // Nothing to report counts as sent, without contacting the panel.
  if (data.empty()) return Outcome{Outcome::kSent};
  json::array list;
  list.reserve(data.size());
  for (const auto& t : data) list.push_back(json::object{{"uid", t.UserId}, {"upload", t.U}, {"download", t.D}});
  return postReport(flavor, nodePath("userTraffic"), list).outcome;
}

bool SubmitUserAliveIP(Flavor flavor, const std::vector<paneldata::AliveIpData>& data) {
  if (data.empty()) return true;
  json::array list;
  list.reserve(data.size());
  for (const auto& entry : data) {
    std::string ips;
    for (const auto& ip : entry.Ips) {
      // The comma goes in only once something stands before it: "a" and "b" become "a,b", and an
      // entry without addresses is sent with an empty text.
      if (!ips.empty()) ips += ',';
      ips += ip;
    }
    list.push_back(json::object{{"uid", entry.UserId}, {"ip", std::move(ips)}});
  }
  return postCommon(flavor, nodePath("nodeOnline"), list).first;
}

// True means the hits were handed over, not that the panel took them; failures show only in the
// log. The thread is detached and may outlive the caller's vector, hence the copy of data it
// captures.
bool SubmitDetectLog(Flavor flavor, const std::vector<paneldata::DetectData>& data) {
  if (data.empty()) return true;
  // One thread per report, not per hit: a burst of hits while the panel hangs must not pile up threads.
  std::thread([flavor, path = nodePath("trigger"), data] {
    // Hits are posted one after another, and a failed post does not stop the following ones.
    for (const auto& hit : data) {
      postCommon(flavor, path, json::object{{"uid", hit.UserId}, {"rule_id", hit.DetectId}, {"reason", "无"}});
    }
  }).detach();
  return true;
}

}  // namespace tarv::panel::vnetpanel
