// VNetPanel node API client (type "vnetpanel"): the shared node API client (node_api.h) with VNetPanel's
// rules. Serves v2ray and trojan nodes; there is no database mode.
#pragma once

#include "panel/vnetpanel/node_api.h"
#include "panel/vnetpanel/vnetpanel_convert.h"

namespace tarv::panel::vnetpanel {

inline util::TextResult<NodeResult> GetNode() { return FetchNode(Flavor::kVNetPanel); }
inline util::TextResult<std::vector<UserResult>> GetUsers() { return FetchUsers(Flavor::kVNetPanel); }
inline util::TextResult<std::vector<DetectRuleResult>> GetDetectRules() { return FetchDetectRules(Flavor::kVNetPanel); }

inline bool SubmitNodeInfo() { return SubmitNodeInfo(Flavor::kVNetPanel); }
inline paneldata::ReportOutcome SubmitUserTraffic(const std::vector<paneldata::TrafficData>& data) {
  return SubmitUserTraffic(Flavor::kVNetPanel, data);
}
inline bool SubmitUserAliveIP(const std::vector<paneldata::AliveIpData>& data) {
  return SubmitUserAliveIP(Flavor::kVNetPanel, data);
}
inline bool SubmitDetectLog(const std::vector<paneldata::DetectData>& data) {
  return SubmitDetectLog(Flavor::kVNetPanel, data);
}

}  // namespace tarv::panel::vnetpanel
