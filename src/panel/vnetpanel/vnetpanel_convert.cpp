/*
 * Turns decoded node API replies into the node, user and rule records of the panel layer.
 * createNode and createUser both read server_type from the configuration on each call and fill
 * only the port or credential that fits it. With any other server_type those members keep their
 * defaults and no error is raised. No state is kept between calls.
 */
#include "panel/vnetpanel/vnetpanel_convert.h"

#include <boost/json.hpp>
#include <openssl/evp.h>

#include "util/config/config.h"
#include "util/logger/logger.h"

namespace tarv::panel::vnetpanel {
namespace {

// Two lower-case digits per byte, high half first: byte 0x4f gives "4f", so a 32-byte digest
// becomes 64 characters.
std::string Sha256Hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xf];
  }
  return out;
}

}  // namespace

// Serialization follows insertion order, so equal fields give equal text. A field added to
// NodeInfo needs an entry here too, or a change in it alone goes unnoticed.
std::string NodeFingerprint(const NodeInfo& i) {
  boost::json::object o{{"speed_limit", i.SpeedLimit}, {"client_limit", i.ClientLimit},
                        {"trojan_port", i.TrojanPort}, {"v2_alter_id", i.V2AlterId},
                        {"v2_port", i.V2Port},         {"v2_net", i.V2Net},
                        {"v2_path", i.V2Path},         {"v2_tls", i.V2Tls},
                        {"pem", Sha256Hex(i.Pem)},     {"key", Sha256Hex(i.Key)}};
  return boost::json::serialize(o);
}

std::shared_ptr<paneldata::Node> createNode(const NodeResult& reply) {
  const NodeInfo& d = reply.Data;
  auto node = std::make_shared<paneldata::Node>();
  node->OriginServer = NodeFingerprint(d);
  node->SpeedLimit = d.SpeedLimit < 0 ? 0 : d.SpeedLimit;
  node->ConnLimit = d.ClientLimit;
  node->AlterId = d.V2AlterId;
  node->IsTls = d.V2Tls;
  node->Path = d.V2Path;
  const std::string type = config::GetString("server_type");
  if (type == "v2ray") {
    node->Port = d.V2Port;
    // Everything except exactly "ws", an empty v2_net included, becomes "tcp".
    node->StreamType = d.V2Net == "ws" ? "ws" : "tcp";
  } else if (type == "trojan") {
    node->Port = d.TrojanPort;
  }
  return node;
}

paneldata::User createUser(Flavor flavor, const UserResult& entry) {
  paneldata::User user;
  user.Id = entry.Uid;
  // The condition groups as (VNetPanel and negative): -1 becomes 0 for VNetPanel and stays -1 for
  // ProxyPanel.
  user.SpeedLimit = flavor == Flavor::kVNetPanel && entry.SpeedLimit < 0 ? 0 : entry.SpeedLimit;
  user.AlterId = -1;  // the node's v2_alter_id applies
  const std::string type = config::GetString("server_type");
  if (type == "v2ray") {
    user.Uuid = entry.VmessUid;
  } else if (type == "trojan") {
    user.Sha224Uuid = paneldata::PasswordToTrojanAuthStr(entry.Password);
  }
  return user;
}

std::vector<paneldata::User> createUsers(Flavor flavor, const std::vector<UserResult>& entries) {
  return paneldata::ConvertEach(entries, [flavor](const UserResult& e) { return createUser(flavor, e); });
}

std::vector<rules::DetectRule> createDetectRules(const std::vector<DetectRuleResult>& entries) {
  std::vector<rules::DetectRule> out;
  for (const auto& e : entries) {
    rules::DetectRule rule;
    if (e.Type == "reg") {
      rule.Rule = e.Pattern;
    } else if (e.Type == "domain") {
      rule.Rule = "domain:" + e.Pattern;
    } else {
      log::Println("not support detect type", e.Type, "yet");
      continue;
    }
    if (rule.Rule.empty()) continue;  // an empty rule would match nothing anyway
    rule.Id = e.Id;
    // With true here, MakeDetector would take a bare "reg" pattern as a plain substring, never as
    // a regular expression.
    rule.IsConfig = false;
    out.push_back(std::move(rule));
  }
  return out;
}

}  // namespace tarv::panel::vnetpanel
