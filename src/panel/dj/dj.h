// DJ panel client (type "dj"). The panel hands out a V2Ray-style document from which node, users and audit
// rules are taken in one request, takes each user's traffic keyed by e-mail address, and takes the machine's
// status every few seconds. Every request is a form POST to GetAPIUrl() + "sub_server/..." carrying the panel
// key as the field "secret" (never in the URL, never in a log line).
//
// Thread safety: GetNode and Submit share the id-to-e-mail map under a lock; SubmitInfo shares nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "panel/dj/djdata.h"
#include "panel/paneldata/paneldata.h"
#include "util/text_result.h"

namespace tarv::panel::dj {

struct NodeConfig {
  std::shared_ptr<paneldata::Node> node;
  std::vector<paneldata::User> users;
  std::vector<rules::DetectRule> rules;
};

// Fetches and converts the document; on success the id-to-e-mail map is rebuilt from its users. A transport
// or decode error, or a document the node cannot serve (no second inbound, another protocol), is returned and
// leaves the map as it was.
util::TextResult<NodeConfig> GetNode();

// Posts the traffic of users known by the map as {"<e-mail>": {"upload": U, "download": D}}; users not in the
// map are left out, and an empty report still goes out as "{}". Failures are logged here.
paneldata::ReportOutcome Submit(const std::vector<paneldata::TrafficData>& data);

// Posts one status report; false (after a log line) when it did not arrive with status 200.
bool SubmitInfo(const Status& status);

// The conversions. The node is the second inbound: VMess over WebSocket and TLS on "/ws", its port from the
// document, alter ids per user, and an empty fingerprint (the node never counts as changed).
std::shared_ptr<paneldata::Node> getPanelNode(const ConfigResult& config);
std::vector<paneldata::User> getPanelUsers(const ConfigResult& config);
paneldata::User getPanelUser(const ClientResult& client);
// Every "domain" entry of every routing rule, in order, with id 0.
std::vector<rules::DetectRule> getDetectRules(const ConfigResult& config);

// The first four bytes of the MD5 digest of the e-mail, big-endian; records id -> e-mail in the map (a later
// e-mail with the same id replaces the earlier one).
uint32_t emailToId(const std::string& email);

// Clears the id-to-e-mail map (tests).
void ResetEmailsForTest();

}  // namespace tarv::panel::dj
