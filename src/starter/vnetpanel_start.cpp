// VNetPanel and ProxyPanel drivers: the shared loop with node, users and rules, the node's client limit handed to
// every user, and the four reports of the node API.
#include "panel/panel.h"
#include "panel/proxypanel/proxypanel.h"
#include "panel/vnetpanel/vnetpanel.h"
#include "starter/driver.h"
#include "util/config/config.h"
#include "util/logger/logger.h"
#include "util/shutdown.h"

namespace tarv::starter {
namespace {

namespace vp = panel::vnetpanel;

PanelOps NodeApiOps(vp::Flavor flavor) {
  PanelOps ops;
  ops.getNode = panel::GetNode;
  ops.getUsers = panel::GetUsers;
  ops.getDetectRules = panel::GetDetectRules;
  ops.nodeConnLimitForUsers = true;
  ops.initialReport = [flavor] { vp::SubmitNodeInfo(flavor); };
  ops.report = [flavor](const Collected& c) {
    auto traffic = vp::SubmitUserTraffic(flavor, c.traffic);
    vp::SubmitDetectLog(flavor, c.detects);
    vp::SubmitUserAliveIP(flavor, c.aliveIps);
    vp::SubmitNodeInfo(flavor);
    return traffic;
  };
  return ops;
}

// Both panels serve v2ray and trojan nodes over their web API only; anything else is refused before any request.
bool Refused(std::string_view panelName) {
  if (config::IsDbApi) {
    log::Println(fmt::format("not support db for {}", panelName));
    return true;
  }
  if (!config::IsV2ray && !config::IsTrojan) {
    log::Println("not support type", config::GetString("server_type"), "yet");
    return true;
  }
  return false;
}

}  // namespace

PanelOps VNetPanelOps() { return NodeApiOps(vp::Flavor::kVNetPanel); }

PanelOps ProxyPanelOps() {
  PanelOps ops = NodeApiOps(vp::Flavor::kProxyPanel);
  ops.failureHeadline = "Get ProxyPanel node info failed";
  return ops;
}

int VNetPanelStart() {
  if (Refused("vnetpanel")) return util::kExitRefusedConfig;
  return RunDriver(VNetPanelOps());
}

int ProxyPanelStart() {
  if (Refused("proxypanel")) return util::kExitRefusedConfig;
  return RunDriver(ProxyPanelOps());
}

}  // namespace tarv::starter
