// SSPanel-UIM replies to panel records: the node's server string grammar, users, audit rules, block IPs.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/system/result.hpp>

#include "panel/paneldata/paneldata.h"
#include "panel/paneldata/sspaneldata/sspaneldata.h"

namespace tarv::panel {

namespace ssd = paneldata::sspaneldata;
template <class T>
using Result = boost::system::result<T, std::string>;

// A Node from the node reply; the server string is parsed according to `server_type`.
Result<std::shared_ptr<paneldata::Node>> createNodeBySSPanel(const ssd::NodeResult& reply);

// Dispatches on `server_type`: "v2ray", "trojan", "ss" (nothing to parse), anything else is an error.
Result<void> parseSSPanelServer(paneldata::Node& node, const std::string& server);

// address;port;alterId;(tcp|ws);(tls|...);path=...|host=...|inside_port=...
// Fields may also come as ...;tls;ws. The trimmed text becomes OriginServer.
Result<void> parseSSPanelV2rayServer(paneldata::Node& node, const std::string& server);

// "key=value|key=value": path -> Path; inside_port (> 0) -> Port; other keys ignored.
void parseV2rayPath(paneldata::Node& node, const std::string& text);

// address;port=443#843|host=... (the inner port after '#' wins). OriginServer is the text as received.
Result<void> parseSSPanelTrojanServer(paneldata::Node& node, const std::string& server);

// One User per entry, in order.
std::vector<paneldata::User> createUsersBySSPanel(const std::vector<ssd::UserResult>& entries);
paneldata::User createUserBySSPanel(const ssd::UserResult& entry);

std::vector<paneldata::DetectRule> createDetectRulesBySSPanel(const std::vector<ssd::DetectRuleResult>& entries);
std::vector<std::string> createBlockIpsBySSPanel(const std::vector<ssd::IpResult>& entries);

}  // namespace tarv::panel
