#include "panel/panel.h"

#include "panel/proxypanel/proxypanel.h"
#include "panel/sspanel/sspanel.h"
#include "panel/sspanel/sspanel_convert.h"
#include "panel/v2board/v2board.h"
#include "panel/v2board/v2board_convert.h"
#include "panel/vnetpanel/vnetpanel.h"
#include "panel/whmcs/whmcs.h"
#include "util/config/config.h"
#include "util/text_result.h"

namespace tarv::panel {
namespace {

// Panels are tested in this order: SSPanel-UIM, V2board, VNetPanel, WHMCS, ProxyPanel.
template <class T>
util::TextResult<T> unknownType() {
  // Reached when no flag is set, and also when the chosen panel has no branch in the calling
  // function, so the type named in the message may be one that other functions here accept.
  return util::TextResult<T>(boost::system::in_place_error, "unknown type: " + config::GetString("type"));
}

// A failed reply has the client's own result type, so its text is wrapped anew in the caller's
// type. T appears only in the return type and cannot be deduced, hence the explicit passError<R>.
template <class T>
util::TextResult<T> passError(const std::string& error) {
  return util::TextResult<T>(boost::system::in_place_error, error);
}

}  // namespace

// The first flag that is set decides, and later ones are not looked at. Each reply is dereferenced
// only after its error check.
util::TextResult<std::shared_ptr<paneldata::Node>> GetNode() {
  using R = std::shared_ptr<paneldata::Node>;
  if (config::IsSSPanel) {
    auto reply = sspanel::GetNode();
    if (!reply) return passError<R>(reply.error());
    return createNodeBySSPanel(*reply);
  }
  if (config::IsV2board) {
    auto reply = v2board::GetNode();
    if (!reply) return passError<R>(reply.error());
    return v2board::createNodeByV2board(*reply);
  }
  if (config::IsVNetPanel) {
    auto reply = vnetpanel::GetNode();
    if (!reply) return passError<R>(reply.error());
    return vnetpanel::createNodeByVNetPanel(*reply);
  }
  // The result of GetDBNode goes straight into the converter, with no separate error check at this
  // level.
  if (config::IsWhmcs) return whmcs::createNodeByWhmcs(whmcs::GetDBNode());
  if (config::IsProxyPanel) {
    auto reply = proxypanel::GetNode();
    if (!reply) return passError<R>(reply.error());
    return proxypanel::createNodeByProxyPanel(*reply);
  }
  return unknownType<R>();
}

util::TextResult<std::vector<paneldata::User>> GetUsers() {
  using R = std::vector<paneldata::User>;
  if (config::IsSSPanel) return sspanel::GetConvertedUsers();
  if (config::IsV2board) {
    auto reply = v2board::GetUsers();
    if (!reply) return passError<R>(reply.error());
    return v2board::createUsersByV2board(*reply);
  }
  if (config::IsVNetPanel) {
    auto reply = vnetpanel::GetUsers();
    if (!reply) return passError<R>(reply.error());
    return vnetpanel::createUsersByVNetPanel(*reply);
  }
  if (config::IsWhmcs) {
    auto reply = whmcs::GetDBUsers();
    if (!reply) return passError<R>(reply.error());
    return whmcs::createUsersByWhmcs(*reply);
  }
  if (config::IsProxyPanel) {
    auto reply = proxypanel::GetUsers();
    if (!reply) return passError<R>(reply.error());
    return proxypanel::createUsersByProxyPanel(*reply);
  }
  return unknownType<R>();
}

// WHMCS has no branch here and ends in the unknown type error. For V2board this calls
// v2board::GetNode itself, as nothing from an earlier GetNode in this layer is kept for reuse.
util::TextResult<std::vector<rules::DetectRule>> GetDetectRules() {
  using R = std::vector<rules::DetectRule>;
  if (config::IsSSPanel) {
    auto reply = sspanel::GetDetectRules();
    if (!reply) return passError<R>(reply.error());
    return createDetectRulesBySSPanel(*reply);
  }
  if (config::IsV2board) {
    // The panel has no rule endpoint: the rules are the node configuration's "block" routing.
    auto reply = v2board::GetNode();
    if (!reply) return passError<R>(reply.error());
    return v2board::createDetectRuleByV2board(*reply);
  }
  if (config::IsVNetPanel) {
    auto reply = vnetpanel::GetDetectRules();
    if (!reply) return passError<R>(reply.error());
    return vnetpanel::createDetectRuleByVNetPanel(*reply);
  }
  if (config::IsProxyPanel) {
    auto reply = proxypanel::GetDetectRules();
    if (!reply) return passError<R>(reply.error());
    return proxypanel::createDetectRuleByProxyPanel(*reply);
  }
  return unknownType<R>();
}

// Only SSPanel supplies a list. V2board and VNetPanel return a fixed text without asking the
// panel, and WHMCS and ProxyPanel fall through to the unknown type error, so an error here need
// not mean that a request failed.
util::TextResult<std::vector<std::string>> GetBlockIps() {
  using R = std::vector<std::string>;
  if (config::IsSSPanel) {
    auto reply = sspanel::GetBlockIps();
    if (!reply) return passError<R>(reply.error());
    return createBlockIpsBySSPanel(*reply);
  }
  if (config::IsV2board) return passError<R>("not support v2board right now");
  if (config::IsVNetPanel) return passError<R>("not support vnetpanel right now");
  return unknownType<R>();
}

}  // namespace tarv::panel
