/*
 * Checks the configured server kind, then runs the shared driver loop with V2board's fetches and
 * its traffic report.
 */
#include "panel/panel.h"
#include "panel/v2board/v2board.h"
#include "starter/driver.h"
#include "util/config/config.h"
#include "util/logger/logger.h"
#include "util/shutdown.h"

namespace tarv::starter {

PanelOps V2boardOps() {
  // getBlockIps stays empty, so the loop makes no such fetch.
  PanelOps ops;
  ops.failureHeadline = "Get V2board node info failed";
  ops.getNode = panel::GetNode;
  ops.getUsers = panel::GetUsers;
  ops.getDetectRules = panel::GetDetectRules;
  // The panel takes traffic only: online IPs and rule hits are collected and dropped.
  ops.report = [](const Collected& c) { return panel::v2board::SubmitTrafficData(c.traffic); };
  return ops;
}

int V2boardStart() {
  const std::string kind = config::GetString("server_type");
  // Database mode by itself only warns: v2ray and trojan go on to the kind check below, while ss
  // stops here.
  if (config::IsDbApi) {
    log::Println("WARNING: Not Recommended DB Api For V2board");
    if (kind == "ss") {
      log::Println("Not support shadowsocks db");
      return util::kExitRefusedConfig;
    }
  }
  if (kind != "ss" && kind != "v2ray" && kind != "trojan") {
    log::Println("Unknown server_type:", kind);
    return util::kExitRefusedConfig;
  }
  return RunDriver(V2boardOps());
}

}  // namespace tarv::starter
