// Reply and report records of the node API that VNetPanel and ProxyPanel share ("api/<server_type>/v1/...").
//
// Decoding is strict: a value of the wrong JSON type fails the whole decode; a missing key or a null leaves
// the zero value; keys not listed are ignored.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "util/text_result.h"

namespace tarv::panel::vnetpanel {

// "data" of the node reply.
struct NodeInfo {
  double SpeedLimit = 0;    // "speed_limit", Mbit/s
  int64_t ClientLimit = 0;  // "client_limit"
  int64_t TrojanPort = 0;   // "trojan_port"
  int64_t V2AlterId = 0;    // "v2_alter_id"
  int64_t V2Port = 0;       // "v2_port"
  std::string V2Net;        // "v2_net"
  std::string V2Path;       // "v2_path"
  bool V2Tls = false;       // "v2_tls"
  std::string Pem;          // "pem"
  std::string Key;          // "key"
};

struct NodeResult {
  int64_t Code = 0;     // "code"
  std::string Message;  // "message"
  NodeInfo Data;        // "data"
};

struct UserResult {
  int64_t Uid = 0;        // "uid"
  std::string VmessUid;   // "vmess_uid"
  double SpeedLimit = 0;  // "speed_limit", Mbit/s
  std::string Password;   // "password"
};

struct UsersResult {
  int64_t Code = 0;
  std::string Message;
  std::vector<UserResult> Data;
};

struct DetectRuleResult {
  int64_t Id = 0;       // "id"
  std::string Type;     // "type": "reg" or "domain"
  std::string Pattern;  // "pattern"
};

struct DetectRulesData {
  std::string Mode;                     // "mode": "all", "reject", ...
  std::vector<DetectRuleResult> Rules;  // "rules"
};

struct DetectRulesResult {
  int64_t Code = 0;
  std::string Message;
  DetectRulesData Data;
};

// Reply to every report; success is "code" 200.
struct CommonResult {
  int64_t Code = 0;
  std::string Message;
};

util::TextResult<NodeResult> DecodeNodeResult(std::string_view body);
util::TextResult<UsersResult> DecodeUsersResult(std::string_view body);
util::TextResult<DetectRulesResult> DecodeDetectRulesResult(std::string_view body);
util::TextResult<CommonResult> DecodeCommonResult(std::string_view body);

// Report bodies, keys in the order the panel expects.
struct NodeStatus {
  std::string Cpu;      // "cpu", "12.50%"
  std::string Disk;     // "disk", "%.2f%%"
  std::string Mem;      // "mem", "%.2f%%"
  std::string Net;      // "net", "%.2fGB↑ %.2fGB↓"
  uint64_t Uptime = 0;  // "uptime", seconds
};
boost::json::value ToJson(const NodeStatus& s);

}  // namespace tarv::panel::vnetpanel
