/*
 * Turns decoded replies, from the web API or the database, into panel records. A node's settings
 * arrive packed in one server string, which is split at ';' and read by the grammar of the
 * configured `server_type`. The v2ray and trojan parsers write their defaults into the Node first
 * and then override them field by field, so a string with just an address is valid. A malformed
 * field gives an error text, and createNodeBySSPanel then drops the half-filled Node. Users, rules
 * and block IPs convert one entry at a time, in order.
 */
#include "panel/sspanel/sspanel_convert.h"

#include <charconv>
#include <limits>

#include <fmt/format.h>
#include <uuid/uuid.h>

#include "util/config/config.h"
#include "util/text_result.h"

namespace tarv::panel::sspanel {
namespace {

using paneldata::Node;

// T defaults to void, so the parsers can write Fail(text); a function that returns a value names
// its type.
template <class T = void>
util::TextResult<T> Fail(std::string text) {
  return util::TextResult<T>(boost::system::in_place_error, std::move(text));
}

// Splits at every sep; empty fields count ("a;;b" is three fields, "" is one).
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t at; (at = s.find(sep, start)) != std::string::npos; start = at + 1)
    out.push_back(s.substr(start, at - start));
  // The rest is pushed even when empty, so the result has at least one field and callers may read
  // index 0 unchecked.
  out.push_back(s.substr(start));
  return out;
}

std::string TrimSpace(const std::string& s) {
  constexpr const char* kSpace = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(kSpace);
  // Text of nothing but spaces stops here, before npos could enter the length arithmetic below.
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

// Decimal integer with an optional sign; nullopt for anything else (also out of range).
std::optional<int64_t> Atoi(const std::string& s) {
  std::string_view v = s;
  bool negative = false;
  if (!v.empty() && (v.front() == '+' || v.front() == '-')) {
    negative = v.front() == '-';
    // from_chars accepts no '+', so the sign is taken off and the digits are read as unsigned; a
    // second sign, as in "+-5", then fails.
    v.remove_prefix(1);
  }
  if (v.empty()) return std::nullopt;
  uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), magnitude);
  // The end pointer check refuses trailing text: "80x" reads 80 but stops before the end.
  if (ec != std::errc() || ptr != v.data() + v.size()) return std::nullopt;
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (negative) {
    if (magnitude > kMax + 1) return std::nullopt;
    // The minimum's magnitude is one more than int64_t can hold as a positive number, so it is
    // returned directly instead of negated.
    return magnitude == kMax + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

// Version-3 (MD5) name-based UUID in the DNS namespace, canonical lower-case text.
std::string NameUuid(const std::string& name) {
  uuid_t ns, out;
  uuid_parse("6ba7b810-9dad-11d1-80b4-00c04fd430c8", ns);
  uuid_generate_md5(out, ns, name.data(), name.size());
  // 36 characters and the terminating null.
  char text[37];
  uuid_unparse_lower(out, text);
  return text;
}

}  // namespace

util::TextResult<std::shared_ptr<Node>> createNodeBySSPanel(const NodeResult& reply) {
  auto node = std::make_shared<Node>();
  node->SpeedLimit = reply.Data.NodeSpeedlimit < 0 ? 0 : reply.Data.NodeSpeedlimit;
  // This value stays for "ss"; the v2ray and trojan parsers set OriginServer again themselves.
  node->OriginServer = reply.Data.Server;
  if (auto parsed = parseSSPanelServer(*node, reply.Data.Server); !parsed) {
    return Fail<std::shared_ptr<Node>>(parsed.error());
  }
  return node;
}

util::TextResult<void> parseSSPanelServer(Node& node, const std::string& server) {
  const std::string type = config::GetString("server_type");
  if (type == "v2ray") return parseSSPanelV2rayServer(node, server);
  if (type == "trojan") return parseSSPanelTrojanServer(node, server);
  if (type == "ss") return {};  // a Shadowsocks node takes its ports from the users
  return Fail(fmt::format("unknown server_type on 'parseSSPanelServer': {}", type));
}

// Example: "h;443;16;tls;ws;path=/x|inside_port=8080" gives AlterId 16, StreamType "ws", IsTls
// true and Path "/x"; Port is first 443, then 8080 from inside_port.
util::TextResult<void> parseSSPanelV2rayServer(Node& node, const std::string& server) {
  const std::string s = TrimSpace(server);
  node.Port = 80;
  node.AlterId = 2;
  node.StreamType = "tcp";
  node.Path = "/";
  node.IsTls = false;
  node.OriginServer = s;

  const std::vector<std::string> f = Split(s, ';');
  if (f.size() == 1) return {};
  // An empty field means 0, while a missing one keeps the default: "h" listens on 80, "h;" has
  // port 0. The alterId below works the same way with its default of 2.
  if (f[1].empty()) {
    node.Port = 0;
  } else if (auto port = Atoi(f[1])) {
    node.Port = *port;
  } else {
    return Fail(fmt::format("parse server failed: {}, reason: port invalid: {}", s, f[1]));
  }
  if (f.size() == 2) return {};
  if (f[2].empty()) {
    node.AlterId = 0;
  } else if (auto alterId = Atoi(f[2])) {
    node.AlterId = *alterId;
  } else {
    return Fail(fmt::format("parse server failed: {}, reason: alterId invalid: {}", s, f[2]));
  }
  if (f.size() == 3) return {};
  // Transport and TLS come as a pair, so one without the other is refused.
  if (f.size() == 4) return Fail(fmt::format("parse server failed: {}", s));

  auto isStream = [](const std::string& v) { return v == "tcp" || v == "ws"; };
  // The fourth field is tried first, so for "tcp;ws" it decides: StreamType "tcp", no TLS.
  if (isStream(f[3])) {
    node.StreamType = f[3];
    node.IsTls = f[4] == "tls";
  } else if (isStream(f[4])) {
    node.StreamType = f[4];
    node.IsTls = f[3] == "tls";
  } else {
    return Fail(fmt::format("parse server failed: {}", s));
  }
  if (f.size() >= 6) parseV2rayPath(node, f[5]);
  return {};
}

void parseV2rayPath(Node& node, const std::string& text) {
  int64_t insidePort = 0;
  for (const auto& item : Split(text, '|')) {
    if (item.empty()) continue;
    std::vector<std::string> kv = Split(item, '=');
    if (kv.size() < 2) continue;
    if (kv[0] == "path") {
      node.Path = kv[1];
    } else if (kv[0] == "inside_port") {
      insidePort = Atoi(kv[1]).value_or(0);
    }
  }
  // Applied after the loop, so inside_port wins over the port field wherever it stands in the
  // list; a missing, unreadable or non-positive one leaves Port alone.
  if (insidePort > 0) node.Port = insidePort;
}

util::TextResult<void> parseSSPanelTrojanServer(Node& node, const std::string& server) {
  node.Port = 443;
  node.IsTls = true;
  node.OriginServer = server;

  const std::vector<std::string> f = Split(server, ';');
  if (f.size() == 1) return {};
  int64_t port = 0;
  if (!f[1].empty()) {
    for (const auto& item : Split(f[1], '|')) {
      if (item.empty()) continue;
      std::vector<std::string> kv = Split(item, '=');
      if (kv.size() < 2 || kv[0] != "port") continue;
      // "outer#inner": the node listens on the inner port behind a forwarder on the outer one.
      std::vector<std::string> ports = Split(kv[1], '#');
      // "port=443#843" splits into "443" and "843" and gives 843; "port=443" has one part and
      // gives 443.
      const std::string& text = ports.size() == 1 ? ports[0] : ports[1];
      auto value = Atoi(text);
      // A port that is no number is an error, whereas a missing, zero or negative one keeps 443.
      if (!value) return Fail(fmt::format("parse server failed: {}", server));
      port = *value;
    }
  }
  if (port > 0) node.Port = port;
  return {};
}

paneldata::User createUserBySSPanel(const UserResult& entry) {
  paneldata::User user;
  // Out-of-range limits become 0, unlimited: 10000 is kept, 10001 is not.
  user.SpeedLimit = entry.NodeSpeedlimit < 0 || entry.NodeSpeedlimit > 10000 ? 0 : entry.NodeSpeedlimit;
  // A user without a uuid gets one derived from id and password: stable across fetches, new with a new password.
  user.Uuid = entry.Uuid.empty() ? NameUuid(fmt::format("{}|{}", entry.Id, entry.Passwd)) : entry.Uuid;
  user.Sha224Uuid = entry.Sha224Uuid;
  if (user.Sha224Uuid.empty() && config::GetString("server_type") == "trojan") {
    // The digest is made from the uuid, not from Passwd, so user.Uuid must be settled before this
    // step.
    user.Sha224Uuid = paneldata::PasswordToTrojanAuthStr(user.Uuid);
  }
  user.Id = entry.Id;
  user.ConnLimit = entry.NodeConnector;
  user.U = entry.U;
  user.D = entry.D;
  user.AlterId = -1;
  user.Port = entry.Port;
  user.Cipher = entry.Method;
  user.Password = entry.Passwd;
  return user;
}

std::vector<paneldata::User> createUsersBySSPanel(const std::vector<UserResult>& entries) {
  return paneldata::ConvertEach(entries, createUserBySSPanel);
}

std::vector<rules::DetectRule> createDetectRulesBySSPanel(const std::vector<DetectRuleResult>& entries) {
  std::vector<rules::DetectRule> rules;
  rules.reserve(entries.size());
  for (const auto& e : entries) {
    rules::DetectRule rule;
    rule.Id = e.Id;
    rule.Rule = e.Regex;
    rule.IsConfig = false;
    rules.push_back(std::move(rule));
  }
  return rules;
}

// Duplicates stay: an IP listed in two entries appears twice.
std::vector<std::string> createBlockIpsBySSPanel(const std::vector<IpResult>& entries) {
  return paneldata::ConvertEach(entries, [](const IpResult& e) { return e.Ip; });
}

}  // namespace tarv::panel::sspanel
