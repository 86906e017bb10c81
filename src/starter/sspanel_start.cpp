#include "panel/panel.h"
#include "panel/sspanel/sspanel.h"
#include "starter/driver.h"

namespace tarv::starter {

PanelOps SSPanelOps() {
  PanelOps ops;
  ops.failureHeadline = "Get SSPanel node info failed";
  ops.getNode = panel::GetNode;
  ops.getUsers = panel::GetUsers;
  ops.getDetectRules = panel::GetDetectRules;
  ops.getBlockIps = panel::GetBlockIps;
  ops.initialReport = [] { panel::sspanel::SubmitNodeInfo(); };
  ops.report = [](const Collected& c) {
    auto traffic = panel::sspanel::SubmitUserTraffic(c.traffic);
    panel::sspanel::SubmitDetectLog(c.detects);
    panel::sspanel::SubmitUserAliveIP(c.aliveIps);
    panel::sspanel::SubmitNodeInfo();
    return traffic;
  };
  return ops;
}

int SSPanelStart() { return RunDriver(SSPanelOps()); }

}  // namespace tarv::starter
