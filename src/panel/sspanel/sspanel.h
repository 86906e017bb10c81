// SSPanel-UIM node API client ("mod_mu"). With `api` "db" every operation hands the call to its database
// twin (sspanel_db.h) before doing anything else, so callers always use these names.
//
// Every request goes to GetAPIUrl() + "mod_mu/" + path with the query key=<webapi_mukey>&node_id=<node_id>.
// Blocking; safe to call from several threads at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "panel/paneldata/paneldata.h"
#include "panel/sspanel/sspaneldata.h"
#include "util/network/http.h"
#include "util/text_result.h"

namespace tarv::panel::sspanel {

// The query every request carries: "key" and "node_id".
util::network::Values getParams();

// Getters: a transport error comes back unchanged; a body that does not decode is logged (its decode error and
// a secret-free excerpt, never the body) and its decode error returned. Neither the status code nor "ret" is
// examined.
util::TextResult<NodeResult> GetNode();
util::TextResult<std::vector<UserResult>> GetUsers();
util::TextResult<std::vector<DetectRuleResult>> GetDetectRules();
util::TextResult<std::vector<IpResult>> GetBlockIps();
// The users as panel records (createUsersBySSPanel's), a web reply converted record by record as it arrives: what
// GetUsers and the conversion give, without the reply or its list of records held whole.
util::TextResult<std::vector<paneldata::User>> GetConvertedUsers();

// POSTs body to "mod_mu/" + path; true only for status 200 and a decodable reply with "ret" 1. The error
// is the send or decode error (none when only the status or "ret" was wrong). Failures are logged here.
std::pair<bool, std::optional<std::string>> postCommon(std::string_view path, const boost::json::value& body);

// Reporters: the success flag only. An empty list sends nothing and succeeds.
bool SubmitNodeInfo();
// The machine's load ("%.2f %.2f %.2f") and uptime for a node status report; a failure is logged ("Get load avg
// failed:", "Get uptime failed:") and gives nullopt.
std::optional<NodeStatus> ReadNodeStatus();
// The traffic report says what became of it, so that counts that certainly did not arrive can be sent again
// (and those that may have arrived are not billed twice).
paneldata::ReportOutcome SubmitUserTraffic(const std::vector<paneldata::TrafficData>& data);
bool SubmitUserAliveIP(const std::vector<paneldata::AliveIpData>& data);
bool SubmitDetectLog(const std::vector<paneldata::DetectData>& data);

}  // namespace tarv::panel::sspanel
