// WHMCS (V2Ray product) database client: users from the product's user table, traffic written back there. The
// node's own settings come from the whmcs_* configuration keys. Through the shared pool with bound parameters.
// Blocking; safe to call from several threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "panel/paneldata/paneldata.h"
#include "util/text_result.h"

namespace tarv::panel::whmcs {

struct UserResult {
  int64_t Id = 0;
  std::string Uuid;
  int64_t U = 0;
  int64_t D = 0;
  int64_t TotalTraffic = 0;  // transfer_enable
};

struct NodeResult {
  int64_t Port = 0;
  std::string Network;
  bool IsTls = false;
  int64_t AlterId = 0;
  std::string WsPath;
};

// Enabled users with transfer left; rows without a uuid are not users.
util::TextResult<std::vector<UserResult>> GetDBUsers();
// From whmcs_port, whmcs_net, whmcs_tls, whmcs_alter_id and whmcs_ws_path; no database access.
NodeResult GetDBNode();
// Adds each entry times whmcs_rate to its user in one transaction: all or nothing. kUnknown when only the
// commit failed (it may have been stored).
paneldata::ReportOutcome SubmitDBTraffic(const std::vector<paneldata::TrafficData>& data);

std::shared_ptr<paneldata::Node> createNodeByWhmcs(const NodeResult& node);
std::vector<paneldata::User> createUsersByWhmcs(const std::vector<UserResult>& entries);
paneldata::User createUserByWhmcs(const UserResult& entry);

}  // namespace tarv::panel::whmcs
