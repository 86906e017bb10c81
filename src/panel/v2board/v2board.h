// V2board server API client. With `api` "db" the getters and the reporter hand the call to their database twin
// (v2board_db.h), so callers always use these names.
//
// Requests go to getUrl(path) with the query token=<webapi_mukey>&node_id=<node_id>. Blocking; safe to call
// from several threads at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "panel/paneldata/paneldata.h"
#include "panel/v2board/v2boarddata.h"
#include "util/network/http.h"
#include "util/text_result.h"

namespace tarv::panel::v2board {

// "token" and "node_id".
util::network::Values getParams();

// The endpoint of path in the API family of `server_type`; empty for a kind the panel has no family for.
std::string getUrl(std::string_view path);

// The node configuration, its DNS list converted. "ss" nodes have none: an empty record, no request.
util::TextResult<NodeResult> GetNode();
// The node's users; a reply without a "data" list is an error, an empty list is not.
util::TextResult<std::vector<UserResult>> GetUsers();

// POSTs body to getUrl(path). The outcome tells a report that certainly did not arrive (not sent, or refused
// with an error status) from one that went out and got no answer. Failures are logged here, without the query.
struct Posted {
  paneldata::ReportOutcome outcome;
  std::optional<std::string> error;
};
Posted postCommon(std::string_view path, const boost::json::value& body);

// The interval's traffic as a bare JSON array of {"user_id","u","d"}; an empty list sends nothing.
paneldata::ReportOutcome SubmitTrafficData(const std::vector<paneldata::TrafficData>& data);

}  // namespace tarv::panel::v2board
