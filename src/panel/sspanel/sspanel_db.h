// SSPanel-UIM database mode (`api` "db"): the twins of the web API operations in sspanel.h. The web
// operations hand every call to these, so they deliver the same reply records and take the same report lists.
#pragma once

#include <string>
#include <vector>

#include "panel/paneldata/paneldata.h"
#include "panel/sspanel/sspaneldata.h"
#include "util/text_result.h"

namespace tarv::panel::sspanel {

util::TextResult<NodeResult> GetDBNode();
util::TextResult<std::vector<UserResult>> GetDBUsers();
util::TextResult<std::vector<DetectRuleResult>> GetDBDetectRules();
util::TextResult<std::vector<IpResult>> GetDBBlockIps();

// Reporters return the success flag and log their own failures. The node status comes from
// util/sysinfo/sysinfo.h (LoadAvg, Uptime, FormatLoad), the same readers the web reporter uses.
bool SubmitDBNodeInfo();
bool SubmitDBUserTraffic(const std::vector<paneldata::TrafficData>& data);
bool SubmitDBUserAliveIP(const std::vector<paneldata::AliveIpData>& data);
bool SubmitDBDetectLog(const std::vector<paneldata::DetectData>& data);

}  // namespace tarv::panel::sspanel
