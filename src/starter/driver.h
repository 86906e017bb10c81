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
#include <stop_token>
#include <string>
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

// What one panel kind plugs into the loop. A fetch left empty is not made, and the server is not updated with
// its list.
struct PanelOps {
  // Logged before the errors of a failed first fetch; empty for none.
  std::string failureHeadline;
  std::function<util::TextResult<std::shared_ptr<paneldata::Node>>()> getNode;
  std::function<util::TextResult<std::vector<paneldata::User>>()> getUsers;
  std::function<util::TextResult<std::vector<rules::DetectRule>>()> getDetectRules;
  std::function<util::TextResult<std::vector<std::string>>()> getBlockIps;
  // Give every fetched user the node's ConnLimit.
  bool nodeConnLimitForUsers = false;
  // Sent once after the first fetch succeeded; empty for none.
  std::function<void()> initialReport;
  // Sends one interval's reports, in the panel's order; each outcome is the panel client's to log.
  std::function<void(const Collected&)> report;
};

// The data of one refresh. A list whose fetch failed (or was not made) is absent.
struct Refreshed {
  std::shared_ptr<const paneldata::Node> node;
  server::UserList users;
  server::RuleList rules;
  server::IpList blockIps;
  std::vector<std::string> errors;  // in the order the fetches failed
};

// Runs the configured fetches at once, each on a thread of its own, and waits for all of them.
Refreshed Refresh(const PanelOps& ops);

// Seams for tests; the defaults are what the program uses.
struct DriverHooks {
  server::ServerFactory createServer;     // default: server::CreateServer
  std::function<void(int)> exitProcess;   // default: ends the process at once with that status
  std::stop_token stop;                   // ends the loop at its next pause (the program never asks)
};

// The shared loop. Returns when the driver gives up (or when hooks.stop is requested).
void RunDriver(const PanelOps& ops, DriverHooks hooks = {});

// SSPanel-UIM: four fetches; reports traffic, rule hits, online IPs and node status.
PanelOps SSPanelOps();
void SSPanelStart();

}  // namespace tarv::starter
