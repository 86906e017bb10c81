/*
 * Plugs the WHMCS fetches and the database traffic report into the shared driver loop, once the
 * configuration has passed two checks.
 */
#include "panel/panel.h"
#include "panel/whmcs/whmcs.h"
#include "starter/driver.h"
#include "util/config/config.h"
#include "util/logger/logger.h"
#include "util/shutdown.h"

namespace tarv::starter {

PanelOps WhmcsOps() {
  // getDetectRules and getBlockIps stay empty, so the loop neither makes those fetches nor updates
  // the server with their lists.
  PanelOps ops;
  ops.failureHeadline = "Get whmcs node info failed";
  ops.getNode = panel::GetNode;
  ops.getUsers = panel::GetUsers;
  ops.report = [](const Collected& c) { return panel::whmcs::SubmitDBTraffic(c.traffic); };
  return ops;
}

int WhmcsStart() {
  if (config::IsWebApi) {
    log::Println("not support webapi for whmcs");
    return util::kExitRefusedConfig;
  }
  if (config::GetString("server_type") != "v2ray") {
    log::Println("whmcs only support v2ray");
    return util::kExitRefusedConfig;
  }
  return RunDriver(WhmcsOps());
}

}  // namespace tarv::starter
