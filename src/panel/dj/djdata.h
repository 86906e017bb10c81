// Records of the DJ panel: the V2Ray-style configuration document it hands out (only the keys the node uses),
// and the machine status the node posts to it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "util/text_result.h"

namespace tarv::panel::dj {

struct ClientResult {
  std::string Id;       // "id", VMess user id
  std::string Email;    // "email", the user's key at this panel
  int64_t AlterId = 0;  // "alterId"
};

struct InboundSettings {
  std::vector<ClientResult> Clients;  // "clients"
};

struct InboundResult {
  int64_t Port = 0;          // "port"
  std::string Protocol;      // "protocol"
  InboundSettings Settings;  // "settings"
};

struct RuleResult {
  std::vector<std::string> Domain;  // "domain"
};

struct RoutingResult {
  std::vector<RuleResult> Rules;  // "rules"
};

struct ConfigResult {
  std::vector<InboundResult> Inbounds;  // "inbounds"; the node is the second one
  RoutingResult Routing;                // "routing"
};

util::TextResult<ConfigResult> DecodeConfigResult(std::string_view body);

// One machine status report. Counters are bytes unless said otherwise.
struct Status {
  std::chrono::steady_clock::time_point T;  // when gathering started (steady: rates survive clock steps)
  uint64_t UpTime = 0;                      // seconds
  double CPUPercent = 0;
  uint64_t MemUsed = 0, MemTotal = 0;
  uint64_t SwapUsed = 0, SwapTotal = 0;
  uint64_t DiskUsed = 0, DiskTotal = 0;
  double Load1 = 0, Load5 = 0, Load15 = 0;
  uint64_t NetUp = 0, NetDown = 0;  // bytes per second since the previous report
  uint64_t NetSent = 0, NetRecv = 0;
  uint64_t TcpCount = 0, UdpCount = 0;
};

// The status body, object keys in ascending order.
boost::json::value ToJson(const Status& s);

}  // namespace tarv::panel::dj
