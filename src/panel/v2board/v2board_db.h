// V2board database mode: the node reads its settings and users from the panel's tables and writes traffic
// back, through the shared pool; every value travels as a bound parameter. The getters deliver the web API's
// reply records. Blocking; safe to call from several threads at once.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "panel/paneldata/paneldata.h"
#include "panel/v2board/v2boarddata.h"
#include "util/text_result.h"

namespace tarv::panel::v2board {

// v2_server (v2ray) or v2_server_trojan (other kinds): port, TLS, transport and the settings columns.
util::TextResult<NodeResult> GetDBNode();
// v2_user rows of the node's groups that have transfer left, are not banned and have not expired.
util::TextResult<std::vector<UserResult>> GetDBUsers();
// Reads the node's rate and writes the traffic with serverLog. kNotSent when the users' counters certainly
// took nothing (they are what the panel bills by).
paneldata::ReportOutcome SubmitDBTrafficData(const std::vector<paneldata::TrafficData>& data);

// One hourly log row read back.
struct ServerLog {
  int64_t Id = 0;
  int64_t UserId = 0;
};

// What serverLog did: the first error of its three transactions, and whether the users' transaction stored
// nothing for certain (failed before its commit) or may have stored (its commit failed).
struct ServerLogResult {
  std::optional<std::string> error;
  paneldata::ReportOutcome users{paneldata::ReportOutcome::kSent};
};

// Users' counters (times rate), new hourly log rows and existing ones (raw bytes), in three concurrent
// transactions that commit or roll back independently.
ServerLogResult serverLog(const std::vector<paneldata::TrafficData>& data, double rate, const std::string& method);

}  // namespace tarv::panel::v2board
