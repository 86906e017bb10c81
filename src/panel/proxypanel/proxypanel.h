// ProxyPanel node API client (type "proxypanel"): the node API it shares with VNetPanel (vnetpanel/node_api.h),
// with ProxyPanel's rules: replies must carry "code" 200, and a failed report's line names the send error.
// Serves v2ray and trojan nodes; there is no database mode.
#pragma once

#include "panel/vnetpanel/node_api.h"
#include "panel/vnetpanel/vnetpanel_convert.h"

namespace tarv::panel::proxypanel {

using vnetpanel::DetectRuleResult;
using vnetpanel::Flavor;
using vnetpanel::NodeResult;
using vnetpanel::UserResult;

inline util::TextResult<NodeResult> GetNode() { return vnetpanel::FetchNode(Flavor::kProxyPanel); }
inline util::TextResult<std::vector<UserResult>> GetUsers() { return vnetpanel::FetchUsers(Flavor::kProxyPanel); }
inline util::TextResult<std::vector<DetectRuleResult>> GetDetectRules() {
  return vnetpanel::FetchDetectRules(Flavor::kProxyPanel);
}

inline bool SubmitNodeInfo() { return vnetpanel::SubmitNodeInfo(Flavor::kProxyPanel); }
inline paneldata::ReportOutcome SubmitUserTraffic(const std::vector<paneldata::TrafficData>& data) {
  return vnetpanel::SubmitUserTraffic(Flavor::kProxyPanel, data);
}
inline bool SubmitUserAliveIP(const std::vector<paneldata::AliveIpData>& data) {
  return vnetpanel::SubmitUserAliveIP(Flavor::kProxyPanel, data);
}
inline bool SubmitDetectLog(const std::vector<paneldata::DetectData>& data) {
  return vnetpanel::SubmitDetectLog(Flavor::kProxyPanel, data);
}

inline std::shared_ptr<paneldata::Node> createNodeByProxyPanel(const NodeResult& reply) {
  return vnetpanel::createNode(reply);
}
inline paneldata::User createUserByProxyPanel(const UserResult& entry) {
  return vnetpanel::createUser(Flavor::kProxyPanel, entry);
}
inline std::vector<paneldata::User> createUsersByProxyPanel(const std::vector<UserResult>& entries) {
  return vnetpanel::createUsers(Flavor::kProxyPanel, entries);
}
inline std::vector<rules::DetectRule> createDetectRuleByProxyPanel(const std::vector<DetectRuleResult>& entries) {
  return vnetpanel::createDetectRules(entries);
}

}  // namespace tarv::panel::proxypanel
