/*
 * Plugs SSPanel's fetches and reports into the shared driver loop and runs it.
 */
#include "panel/panel.h"
#include "panel/sspanel/sspanel.h"
#include "starter/driver.h"
#include "util/metrics/metrics.h"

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
    auto traffic = panel::sspanel::SubmitUserTraffic(c.traffic);  // its failure is counted where it is settled
    // A braced list is evaluated left to right, so these three go out in this order, after the
    // traffic. Sending all of them before checking means one failure does not stop the next
    // report, and two failures add two to the counter.
    const bool others[] = {panel::sspanel::SubmitDetectLog(c.detects), panel::sspanel::SubmitUserAliveIP(c.aliveIps),
                           panel::sspanel::SubmitNodeInfo()};
    for (bool sent : others) {
      if (!sent) util::metrics::Node().panelReportFailures.Add();
    }
    return traffic;
  };
  return ops;
}

int SSPanelStart() { return RunDriver(SSPanelOps()); }

}  // namespace tarv::starter
