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

// Both panels share these operations; only the flavor handed to the submit calls differs.
// failureHeadline stays empty here, so VNetPanel logs none, and getBlockIps stays empty, so
// blocked IPs are not fetched.
PanelOps NodeApiOps(vp::Flavor flavor) {
  PanelOps ops;
  ops.getNode = panel::GetNode;
  ops.getUsers = panel::GetUsers;
  ops.getDetectRules = panel::GetDetectRules;
  ops.nodeConnLimitForUsers = true;
  // flavor is captured by value because the callbacks run after this function has returned.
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

bool Refused(std::string_view panelName) {
  auto refusal = NodeApiRefusal(panelName);
  if (refusal) log::Println(*refusal);
  return bool(refusal);
}

}  // namespace

// The database check comes first, so a configuration wrong in both ways gets the database message.
// Otherwise a kind that is neither V2Ray nor Trojan is refused with its server_type in the text.
std::optional<std::string> NodeApiRefusal(std::string_view panelName) {
  if (config::IsDbApi) return fmt::format("not support db for {}", panelName);
  if (!config::IsV2ray && !config::IsTrojan) {
    return log::Join("not support type", config::GetString("server_type"), "yet");
  }
  return std::nullopt;
}

PanelOps VNetPanelOps() { return NodeApiOps(vp::Flavor::kVNetPanel); }

PanelOps ProxyPanelOps() {
  PanelOps ops = NodeApiOps(vp::Flavor::kProxyPanel);
  ops.failureHeadline = "Get ProxyPanel node info failed";
  return ops;
}

int VNetPanelStart() {
  // Refused has logged the reason by now; returning before RunDriver means nothing is fetched for
  // a refused configuration.
  if (Refused("vnetpanel")) return util::kExitRefusedConfig;
  return RunDriver(VNetPanelOps());
}

int ProxyPanelStart() {
  if (Refused("proxypanel")) return util::kExitRefusedConfig;
  return RunDriver(ProxyPanelOps());
}

}  // namespace tarv::starter
