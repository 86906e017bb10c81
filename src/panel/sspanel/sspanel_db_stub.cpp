// Placeholder for the database mode until the MariaDB client lands: every twin fails with a clear text.
#include "panel/sspanel/sspanel_db.h"
#include "util/logger/logger.h"

namespace tarv::panel::sspanel {
namespace {

// Shared by the getters and the reporters, so both kinds of failure carry the same text.
constexpr const char* kNotAvailable = "database mode is not available in this build";

// The in_place_error tag builds the error side of the result explicitly, so the text can't end up
// as a value. Getters log nothing here; the caller gets the text.
template <class T>
ssd::Result<T> NotAvailable() {
  return ssd::Result<T>(boost::system::in_place_error, std::string(kNotAvailable));
}

// Reporters return a bare bool with no room for a text, so the reason goes to the log first.
bool ReportNotAvailable() {
  log::Println(kNotAvailable);
  return false;
}

}  // namespace

ssd::Result<ssd::NodeResult> GetDBNode() { return NotAvailable<ssd::NodeResult>(); }
ssd::Result<std::vector<ssd::UserResult>> GetDBUsers() { return NotAvailable<std::vector<ssd::UserResult>>(); }
ssd::Result<std::vector<ssd::DetectRuleResult>> GetDBDetectRules() {
  return NotAvailable<std::vector<ssd::DetectRuleResult>>();
}
ssd::Result<std::vector<ssd::IpResult>> GetDBBlockIps() { return NotAvailable<std::vector<ssd::IpResult>>(); }

bool SubmitDBNodeInfo() { return ReportNotAvailable(); }
// The list is ignored, so even an empty one reports false.
bool SubmitDBUserTraffic(const std::vector<paneldata::TrafficData>&) { return ReportNotAvailable(); }
bool SubmitDBUserAliveIP(const std::vector<paneldata::AliveIpData>&) { return ReportNotAvailable(); }
bool SubmitDBDetectLog(const std::vector<paneldata::DetectData>&) { return ReportNotAvailable(); }

}  // namespace tarv::panel::sspanel
