// SSPanel-UIM replies to panel records: the node's server string grammar, users, audit rules, block IPs.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/system/result.hpp>

#include "panel/paneldata/paneldata.h"
#include "panel/sspanel/sspaneldata.h"
#include "util/text_result.h"

namespace tarv::panel::sspanel {

// A Node from the node reply; the server string is parsed according to `server_type`.
util::TextResult<std::shared_ptr<paneldata::Node>> createNodeBySSPanel(const NodeResult& reply);

// Dispatches on `server_type`: "v2ray", "trojan", "ss" (nothing to parse), anything else is an error.
util::TextResult<void> parseSSPanelServer(paneldata::Node& node, const std::string& server);

// address;port;alterId;(tcp|ws);(tls|...);path=...|host=...|inside_port=...
// Fields may also come as ...;tls;ws. The trimmed text becomes OriginServer.
util::TextResult<void> parseSSPanelV2rayServer(paneldata::Node& node, const std::string& server);

// "key=value|key=value": path -> Path; inside_port (> 0) -> Port; other keys ignored.
void parseV2rayPath(paneldata::Node& node, const std::string& text);

// address;port=443#843|host=... (the inner port after '#' wins). OriginServer is the text as received.
util::TextResult<void> parseSSPanelTrojanServer(paneldata::Node& node, const std::string& server);

// One User per entry, in order.
std::vector<paneldata::User> createUsersBySSPanel(const std::vector<UserResult>& entries);
paneldata::User createUserBySSPanel(const UserResult& entry);

std::vector<rules::DetectRule> createDetectRulesBySSPanel(const std::vector<DetectRuleResult>& entries);
std::vector<std::string> createBlockIpsBySSPanel(const std::vector<IpResult>& entries);

}  // namespace tarv::panel::sspanel
