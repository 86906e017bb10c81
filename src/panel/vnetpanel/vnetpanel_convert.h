// Node API replies (VNetPanel and ProxyPanel) to panel records. None of the conversions fails.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "panel/paneldata/paneldata.h"
#include "panel/vnetpanel/node_api.h"
#include "panel/vnetpanel/vnetpaneldata.h"

namespace tarv::panel::vnetpanel {

// A deterministic text of every field of the node reply; equal texts mean an unchanged node. The certificate
// and key enter it as digests only: the text is compared and may be shown, a private key must not be.
std::string NodeFingerprint(const NodeInfo& info);

// The node for `server_type`: "v2ray" takes v2_port and v2_net, "trojan" takes trojan_port. The node serves the
// configured certificate; the panel's pem and key only mark a change.
std::shared_ptr<paneldata::Node> createNode(const NodeResult& reply);

// VNetPanel stores 0 for a negative speed limit; ProxyPanel's is taken as it comes (either way 0 or less is
// unlimited). ConnLimit is left 0: the driver gives every user the node's client_limit.
paneldata::User createUser(Flavor flavor, const UserResult& entry);
std::vector<paneldata::User> createUsers(Flavor flavor, const std::vector<UserResult>& entries);

// "reg" keeps the pattern, "domain" becomes "domain:" + pattern; other types and empty texts are skipped.
std::vector<rules::DetectRule> createDetectRules(const std::vector<DetectRuleResult>& entries);

inline std::shared_ptr<paneldata::Node> createNodeByVNetPanel(const NodeResult& reply) { return createNode(reply); }
inline paneldata::User createUserByVNetPanel(const UserResult& entry) { return createUser(Flavor::kVNetPanel, entry); }
inline std::vector<paneldata::User> createUsersByVNetPanel(const std::vector<UserResult>& entries) {
  return createUsers(Flavor::kVNetPanel, entries);
}
inline std::vector<rules::DetectRule> createDetectRuleByVNetPanel(const std::vector<DetectRuleResult>& entries) {
  return createDetectRules(entries);
}

}  // namespace tarv::panel::vnetpanel
