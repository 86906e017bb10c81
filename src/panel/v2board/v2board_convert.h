// V2board replies to panel records. None of the conversions fails.
#pragma once

#include <memory>
#include <vector>

#include "panel/paneldata/paneldata.h"
#include "panel/v2board/v2boarddata.h"
#include "rules/rule.h"

namespace tarv::panel::v2board {

// The node by `server_type`: "v2ray" takes the inbound (port, transport, TLS, WebSocket path), "trojan" the
// local port with TLS, "ss" nothing. Users carry their own alter id (AlterId -1). Speed from node_speed_limit.
std::shared_ptr<paneldata::Node> createNodeByV2board(const NodeResult& reply);

// One User per entry, in order.
std::vector<paneldata::User> createUsersByV2board(const std::vector<UserResult>& entries);
paneldata::User createUserByV2board(const UserResult& entry);

// Every domain of every routing rule whose outboundTag is "block", numbered 1, 2, 3 ... in order.
std::vector<rules::DetectRule> createDetectRuleByV2board(const NodeResult& reply);

}  // namespace tarv::panel::v2board
