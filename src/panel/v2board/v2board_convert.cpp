/*
 * Maps decoded V2board replies to the panel-neutral node, user and detect-rule records. The
 * configured `server_type` decides which reply fields are taken, while the speed and connection
 * limits come from the local configuration, not from the reply. One node reply feeds both the node
 * and the detect rules. Nothing is kept between calls, but each call reads the configuration
 * again.
 */
#include "panel/v2board/v2board_convert.h"

#include "util/config/config.h"

namespace tarv::panel::v2board {
namespace {

double NotNegative(double v) { return v < 0 ? 0 : v; }
// A separate integer overload keeps whole-number limits from passing through double.
int64_t NotNegative(int64_t v) { return v < 0 ? 0 : v; }

}  // namespace

std::shared_ptr<paneldata::Node> createNodeByV2board(const NodeResult& reply) {
  auto node = std::make_shared<paneldata::Node>();
  const std::string kind = config::GetString("server_type");
  if (kind == "v2ray") {
    node->OriginServer = Render(reply);
    node->Port = reply.In.Port;
    node->AlterId = -1;
    node->StreamType = reply.In.Stream.Network;
    // The match is exact: any other text, including an empty one, means no TLS.
    node->IsTls = reply.In.Stream.Security == "tls";
    node->Path = reply.In.Stream.WsPath;
  } else if (kind == "trojan") {
    node->OriginServer = Render(reply);
    node->Port = reply.LocalPort;
    node->IsTls = true;
  }
  // Set outside the branches, so it applies to every kind; a configured -5 becomes 0.
  node->SpeedLimit = NotNegative(config::GetFloat("node_speed_limit"));
  for (const auto& s : reply.DnsServers) {
    // The domain list is copied into its own shared, immutable vector, so the node doesn't depend
    // on the reply's lifetime.
    node->DnsServers.push_back(
        rules::DnsServer{s.Address, s.Port, std::make_shared<const std::vector<std::string>>(s.Domains)});
  }
  return node;
}

paneldata::User createUserByV2board(const UserResult& entry) {
  paneldata::User user;
  user.SpeedLimit = NotNegative(config::GetFloat("user_speed_limit"));
  user.ConnLimit = NotNegative(config::GetInt("user_conn_limit"));
  user.Id = entry.Id;
  user.AlterId = entry.V2ray.AlterId;
  const std::string kind = config::GetString("server_type");
  if (kind == "v2ray") {
    user.Uuid = entry.V2ray.Uuid;
  } else if (kind == "trojan") {
    user.Uuid = entry.TrojanPassword;  // the Trojan user hashes the password itself
  } else if (kind == "ss") {
    // Cipher and port are per user here, which is why the node itself carries none for this kind.
    user.Port = entry.Port;
    user.Cipher = entry.Cipher;
    user.Password = entry.Secret;
  }
  return user;
}

std::vector<paneldata::User> createUsersByV2board(const std::vector<UserResult>& entries) {
  return paneldata::ConvertEach(entries, createUserByV2board);
}

std::vector<rules::DetectRule> createDetectRuleByV2board(const NodeResult& reply) {
  std::vector<rules::DetectRule> out;
  // The counter runs across rules and advances per domain. Block rules [a, b] and [d] with a
  // non-block rule [c] between them give a=1, b=2, d=3; the skipped rule uses no number.
  int64_t id = 1;
  for (const auto& rule : reply.Rules) {
    if (rule.OutboundTag != "block") continue;
    for (const auto& domain : rule.Domain) out.push_back(rules::DetectRule{id++, domain, false, nullptr});
  }
  return out;
}

}  // namespace tarv::panel::v2board
