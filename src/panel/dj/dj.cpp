/*
 * Talks to the panel through form POSTs and splits its one configuration document into a node, its
 * users and audit rules. GetNode fetches, decodes and checks the document, then converts it, and
 * converting the users fills the emails map. Submit reads that map to get from a numeric user id
 * back to the e-mail the panel expects, so traffic can be attributed only after a GetNode has
 * succeeded. SubmitInfo uses none of this state.
 */
#include "panel/dj/dj.h"

#include <map>
#include <mutex>
#include <unordered_map>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>

#include "panel/post_outcome.h"
#include "util/config/config.h"
#include "util/logger/logger.h"
#include "util/network/http.h"

namespace tarv::panel::dj {
namespace {

namespace net = util::network;
using Outcome = paneldata::ReportOutcome;

std::mutex emailsMu;
std::unordered_map<uint32_t, std::string> emails;  // user id -> e-mail, as the last GetNode built it

uint32_t DigestId(const std::string& email) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(email.data(), email.size(), digest, &len, EVP_md5(), nullptr);
  // Each byte is widened before the shift: an unsigned char would be promoted to int, where a
  // first byte of 0x80 or more reaches the sign bit. Bytes f0 00 00 01 give 0xf0000001, which is
  // 4026531841.
  return uint32_t(digest[0]) << 24 | uint32_t(digest[1]) << 16 | uint32_t(digest[2]) << 8 | uint32_t(digest[3]);
}

std::string url(std::string_view path) { return config::GetAPIUrl() + "sub_server/" + std::string(path); }

// The protocol the node serves on a DJ panel's inbound.
std::string ServedProtocol() { return config::GetBool("vless") ? "vless" : "vmess"; }

// GetNode runs this before it touches the map, so a refused document changes nothing. An empty
// protocol passes; with vless off, "vmess" passes and "vless" is refused.
util::TextResult<void> CheckServable(const ConfigResult& config) {
  if (config.Inbounds.size() < 2) {
    return util::TextResult<void>(
        boost::system::in_place_error,
        fmt::format("get_config: the node is the second inbound, the document has {}", config.Inbounds.size()));
  }
  const std::string& protocol = config.Inbounds[1].Protocol;
  if (!protocol.empty() && protocol != ServedProtocol()) {
    return util::TextResult<void>(
        boost::system::in_place_error,
        fmt::format("get_config: inbound protocol {} is not served, this node serves {}", protocol, ServedProtocol()));
  }
  return {};
}

}  // namespace

uint32_t emailToId(const std::string& email) {
  const uint32_t id = DigestId(email);
  std::lock_guard lock(emailsMu);
  emails[id] = email;
  return id;
}

void ResetEmailsForTest() {
  std::lock_guard lock(emailsMu);
  emails.clear();
}

std::shared_ptr<paneldata::Node> getPanelNode(const ConfigResult& config) {
  auto node = std::make_shared<paneldata::Node>();
  // GetNode has already refused a document with fewer than two inbounds, so port 0 can come only
  // from a direct call.
  node->Port = config.Inbounds.size() > 1 ? config.Inbounds[1].Port : 0;
  node->AlterId = -1;  // every user carries its own
  node->StreamType = "ws";
  node->IsTls = true;
  node->Path = "/ws";
  return node;
}

paneldata::User getPanelUser(const ClientResult& client) {
  paneldata::User user;
  user.Id = int64_t(emailToId(client.Email));  // unsigned 32 bits: no sign extension
  // Both limits come from the node's own configuration and are the same for every user, as the
  // client record carries none. A negative setting becomes 0.
  user.SpeedLimit = std::max(0.0, config::GetFloat("user_speed_limit"));
  user.ConnLimit = std::max<int64_t>(0, config::GetInt("user_conn_limit"));
  user.Uuid = client.Id;
  user.AlterId = client.AlterId;
  return user;
}

std::vector<paneldata::User> getPanelUsers(const ConfigResult& config) {
  std::vector<paneldata::User> users;
  if (config.Inbounds.size() < 2) return users;
  std::map<int64_t, size_t> seen;  // id -> client index
  const auto& clients = config.Inbounds[1].Settings.Clients;
  for (size_t i = 0; i < clients.size(); ++i) {
    // Its traffic could not be reported: the panel knows users by e-mail only.
    if (clients[i].Email.empty()) {
      log::Println("dj client", i, "has no email: skipped");
      continue;
    }
    users.push_back(getPanelUser(clients[i]));
    // emplace leaves an existing entry alone, so the index is moved on by hand: with clients 0, 3
    // and 5 sharing an id, the log names 0 and 3, then 3 and 5. All three stay in the list, while
    // the map keeps the e-mail written last.
    if (auto [at, fresh] = seen.emplace(users.back().Id, i); !fresh) {
      log::Println("dj clients", at->second, "and", i, "have the same user id", users.back().Id,
                   ": the later one is used");
      at->second = i;
    }
  }
  return users;
}

std::vector<rules::DetectRule> getDetectRules(const ConfigResult& config) {
  std::vector<rules::DetectRule> rules;
  for (const auto& rule : config.Routing.Rules) {
    for (const auto& domain : rule.Domain) {
      rules::DetectRule r;
      r.Id = 0;
      r.Rule = domain;
      r.IsConfig = false;
      rules.push_back(std::move(r));
    }
  }
  return rules;
}

util::TextResult<NodeConfig> GetNode() {
  using R = util::TextResult<NodeConfig>;
  net::PostResult r = net::PostForm(url("get_config"), {{"secret", {config::GetString("webapi_mukey")}}});
  if (r.Error) return R(boost::system::in_place_error, *r.Error);
  auto decoded = DecodeConfigResult(r.Body);
  if (!decoded) {
    // An undecodable body is reported by its HTTP status when that is not 200: an HTML page sent
    // with 502 reads as "HTTP status 502", not as a JSON error.
    if (r.StatusCode != 200)
      return R(boost::system::in_place_error, fmt::format("get_config: HTTP status {}", r.StatusCode));
    return R(boost::system::in_place_error, decoded.error());
  }
  if (auto servable = CheckServable(*decoded); !servable) return R(boost::system::in_place_error, servable.error());
  {
    // The map is cleared after the last check and before getPanelUsers, which refills it through
    // emailToId. The lock must end with this block: emailToId takes the same non-recursive mutex
    // and would deadlock.
    std::lock_guard lock(emailsMu);
    emails.clear();
  }
  NodeConfig out;
  out.node = getPanelNode(*decoded);
  out.users = getPanelUsers(*decoded);
  out.rules = getDetectRules(*decoded);
  return out;
}

Outcome Submit(const std::vector<paneldata::TrafficData>& data) {
  std::map<std::string, std::pair<int64_t, int64_t>> byEmail;  // sorted: the body's keys go out in order
  {
    std::lock_guard lock(emailsMu);
    for (const auto& t : data) {
      // Ids are made from 32 unsigned bits, so the cast back loses nothing. Records of one user
      // add up: uploads of 100 and 50 go out as 150.
      auto it = emails.find(static_cast<uint32_t>(t.UserId));
      if (it == emails.end()) continue;
      auto& sums = byEmail[it->second];
      sums.first += t.U;
      sums.second += t.D;
    }
  }
  boost::json::object body;
  for (const auto& [email, ud] : byEmail) {
    body[email] = boost::json::object{{"upload", ud.first}, {"download", ud.second}};
  }
  net::PostResult r = net::PostForm(url("submit_traffic"), {{"secret", {config::GetString("webapi_mukey")}},
                                                            {"email_traffic", {boost::json::serialize(body)}}});
  if (r.Error) {
    log::Println("submit traffic failed:", *r.Error);
    return FailedPostOutcome(r);
  }
  // The panel refused it: the counts are still ours to send.
  if (r.StatusCode != 200) {
    log::Println("submit traffic failed: HTTP status", r.StatusCode);
    return FailedPostOutcome(r);
  }
  return Outcome{Outcome::kSent};
}

bool SubmitInfo(const Status& status) {
  net::PostResult r = net::PostForm(url("submit_info"), {{"secret", {config::GetString("webapi_mukey")}},
                                                         {"status", {boost::json::serialize(ToJson(status))}}});
  if (r.Error || r.StatusCode != 200) {
    // Without a transport error the text is "<nil>" and the status code alone tells what went
    // wrong.
    log::Println("submit status failed:", r.Error.value_or("<nil>"), "statusCode:", r.StatusCode);
    return false;
  }
  return true;
}

}  // namespace tarv::panel::dj
