// The panel drivers' shared loop: fetch the node, users, audit rules and blocked IPs concurrently, create, feed
// and start the server, then every `check_interval` seconds collect the server's reports, send them, fetch again
// and apply the fresh data — restarting the server only when its node changed.
//
// A driver runs on the main thread for the life of the process and returns only when it gives up (the first
// fetch failed, or the server could not be created or started). It talks to the panel only between server
// operations: no server lock is held while it waits on the network, and the server's connections never wait
// for the driver.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <boost/system/result.hpp>

#include "panel/paneldata/paneldata.h"
#include "server/server.h"
#include "util/text_result.h"

namespace tarv::starter {

namespace paneldata = tarv::panel::paneldata;

// What a server reports at the end of an interval, collected in this order.
struct Collected {
  std::vector<paneldata::TrafficData> traffic;
  std::vector<paneldata::AliveIpData> aliveIps;
  std::vector<paneldata::DetectData> detects;
};

// Node, users and rules from one reply, for panels that hand out all three at once.
struct NodeBundle {
  std::shared_ptr<paneldata::Node> node;
  std::vector<paneldata::User> users;
  std::vector<rules::DetectRule> rules;
};

// What one panel kind plugs into the loop. A fetch left empty is not made, and the server is not updated with
// its list.
struct PanelOps {
  // Logged before the errors of a failed first fetch; empty for none.
  std::string failureHeadline;
  std::function<util::TextResult<std::shared_ptr<paneldata::Node>>()> getNode;
  std::function<util::TextResult<std::vector<paneldata::User>>()> getUsers;
  std::function<util::TextResult<std::vector<rules::DetectRule>>()> getDetectRules;
  std::function<util::TextResult<std::vector<std::string>>()> getBlockIps;
  // Replaces getNode, getUsers and getDetectRules where one request brings all three (its one error fails all).
  std::function<util::TextResult<NodeBundle>()> getAll;
  // Give every fetched user the node's ConnLimit.
  bool nodeConnLimitForUsers = false;
  // Sent once after the first fetch succeeded; empty for none.
  std::function<void()> initialReport;
  // Sends one interval's reports, in the panel's order; each failure is the panel client's to log. Returns
  // what became of the traffic report (an empty traffic list counts as sent); the loop counts that one's
  // failure for the metrics, the function counts the others' (util::metrics::Node().panelReportFailures).
  std::function<paneldata::ReportOutcome(const Collected&)> report;
  // Called once, right after the first server started; empty for none.
  std::function<void()> onStarted;
};

// Traffic counted but not yet in the panel: a report that certainly did not arrive is kept here and goes out
// with the next one, so a panel that refuses or cannot be reached for a while loses no byte. A report whose
// fate is unknown (sent, no answer) is not kept: sending it again could bill it twice. Kept by user id, so it
// outlives a user's removal and a server restart. Used by the driver's thread only.
class TrafficCarry {
 public:
  // Adds what is kept into `traffic` (same user: summed; others appended) and empties the carry.
  void AddInto(std::vector<paneldata::TrafficData>& traffic);
  // Settles one traffic report: keeps its counts when it was kNotSent, logs the amount dropped when kUnknown.
  void Settle(const std::vector<paneldata::TrafficData>& traffic, paneldata::ReportOutcome outcome);
  // Keeps `traffic` as well, for the next report (summed by user).
  void Keep(const std::vector<paneldata::TrafficData>& traffic);
  bool Empty() const { return kept_.empty(); }

 private:
  std::vector<paneldata::TrafficData> kept_;
};

// One interval's collection from the server, the carried traffic added in.
Collected CollectReports(server::Server& server, TrafficCarry& carry);

// The data of one refresh. A list whose fetch failed (or was not made) is absent.
struct Refreshed {
  std::shared_ptr<const paneldata::Node> node;
  server::UserList users;
  server::RuleList rules;
  server::IpList blockIps;
  std::vector<std::string> errors;  // in the order the fetches failed
};

// Runs the configured fetches at once, each on a thread of its own (the users on the calling one), and waits for
// all of them.
Refreshed Refresh(const PanelOps& ops);

// Seams for tests; the defaults are what the program uses.
struct DriverHooks {
  server::ServerFactory createServer;    // default: server::CreateServer
  std::function<void(int)> exitProcess;  // default: ends the process at once with that status
  // Ends the loop at its next pause, after the final report. Default: util::ShutdownToken(), and the driver
  // claims the process's orderly end while its server runs.
  std::stop_token stop;
};

// The shared loop. Returns the process's exit status: when the driver gives up at start (75 for what may pass
// by itself, 78 for a refused configuration) or after the final report of a requested stop.
//
// Stopping: the server stops accepting first, then the interval's reports run once more (traffic first) and
// are waited for at most `shutdown_timeout` seconds. The same final report of the old server runs before a
// server is rebuilt for a changed node.
int RunDriver(const PanelOps& ops, DriverHooks hooks = {});

// The operator's words for an answer that no retry changes: the panel refusing the node's key (HTTP 401 or 403)
// or the panel database refusing the login (1045) or the database (1044, 1049). Nullopt for anything else (the
// panel unreachable, a time-out, a 5xx reply: these may pass).
std::optional<std::string> PanelRefusal(const std::vector<std::string>& errors);

// The settings a running node takes from a new configuration at once (see ReloadConfiguration).
void ApplyTimeouts();

// SIGHUP: reads the configuration file again (with the same environment and command-line options), then the
// block list and the DNS rule file. A configuration that a start would refuse, or that changes what only a new
// start can change (type, api, server_type, vless), is logged and the running one kept. Otherwise it is
// installed: log level, time-outs and panel access at once; block list and DNS rules and every other setting
// through the driver, which rebuilds the server when `rebuildServer` says so.
struct ReloadOutcome {
  bool applied = false;
  bool rebuildServer = false;
  // Puts back the configuration in force before this reload (values, side files, logger, time-outs): for a
  // rebuilt server that cannot start with the new one. Set when `applied`.
  std::function<void()> restore;
};
ReloadOutcome ReloadConfiguration();
// Size, time and inode of the certificate and key files: a renewal written over them (acme.sh, then a reload)
// changes it, and the server is rebuilt to load them.
std::string CertificateFilesPrint();

// SSPanel-UIM: four fetches; reports traffic, rule hits, online IPs and node status.
PanelOps SSPanelOps();
int SSPanelStart();

// V2board (web API or database): node, users and the node's block rules; reports traffic only.
PanelOps V2boardOps();
int V2boardStart();

// WHMCS (database only, V2Ray only): node from the whmcs_* keys and users; reports traffic only.
PanelOps WhmcsOps();
int WhmcsStart();

// VNetPanel and ProxyPanel: node, users and rules; every user gets the node's client limit; reports traffic, rule
// hits, online IPs and node status. Both refuse the database mode and kinds other than v2ray and trojan (78).
PanelOps VNetPanelOps();
int VNetPanelStart();
// Why these two drivers refuse the configuration ("not support db for vnetpanel", ...), or nullopt.
std::optional<std::string> NodeApiRefusal(std::string_view panelName);
PanelOps ProxyPanelOps();
int ProxyPanelStart();

// DJ: one request for node, users and rules; traffic is the only report; a status task runs beside the loop.
PanelOps DJOps();
int DJStart();

}  // namespace tarv::starter
