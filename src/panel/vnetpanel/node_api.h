// The node API client that VNetPanel and ProxyPanel share. The two panels speak the same API; they differ
// in two points only, chosen by Flavor:
//   - getters: ProxyPanel's replies must carry "code" 200, VNetPanel's are used whenever they decode;
//   - the first failure line of a report: ProxyPanel's also names the send error.
//
// Requests go to GetAPIUrl() + "api/" + server_type + "/v1/" + path with the headers Key (the panel key) and
// Timestamp (the corrected Unix time); no query. Blocking; safe to call from several threads at once.
// Log lines never show a reply's texts (users' passwords and UUIDs travel in them) nor the key.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "panel/paneldata/paneldata.h"
#include "panel/vnetpanel/vnetpaneldata.h"
#include "util/network/http.h"
#include "util/text_result.h"

namespace tarv::panel::vnetpanel {

enum class Flavor { kVNetPanel, kProxyPanel };

// The two headers every request carries: "key" and "timestamp" (sent as Key and Timestamp).
util::network::Values getHeader();
// GetAPIUrl() + "api/" + server_type + "/v1/" + path.
std::string getUrl(std::string_view path);

// Getters. A transport error comes back without a log line; a reply that does not decode (or, for
// ProxyPanel, carries a "code" other than 200) is logged with the getter's failure line and fails the fetch.
util::TextResult<NodeResult> FetchNode(Flavor flavor);
util::TextResult<std::vector<UserResult>> FetchUsers(Flavor flavor);
// "mode" "all" gives no rules, "reject" the listed ones, any other mode no rules and a log line.
util::TextResult<std::vector<DetectRuleResult>> FetchDetectRules(Flavor flavor);

// POSTs body as JSON to getUrl(path); true only for status 200 and a reply with "code" 200. The error is the
// send or decode error (none when only the status or the code was wrong). Failures are logged here.
std::pair<bool, std::optional<std::string>> postCommon(Flavor flavor, std::string_view path,
                                                       const boost::json::value& body);

// The node status body: uptime, processor use over `cpuSample` (blocks that long), memory, network totals and
// the use of "/". A figure that cannot be read is logged and gives nullopt.
std::optional<NodeStatus> ReadNodeStatus(std::chrono::milliseconds cpuSample);

bool SubmitNodeInfo(Flavor flavor);
// Says what became of the report, so that counts that certainly did not arrive can be sent again.
paneldata::ReportOutcome SubmitUserTraffic(Flavor flavor, const std::vector<paneldata::TrafficData>& data);
bool SubmitUserAliveIP(Flavor flavor, const std::vector<paneldata::AliveIpData>& data);
// One POST per hit, sent by a thread of its own one after the other; returns at once. Outcomes are only logged.
bool SubmitDetectLog(Flavor flavor, const std::vector<paneldata::DetectData>& data);

}  // namespace tarv::panel::vnetpanel
