// Reply and report records of the SSPanel-UIM node API ("mod_mu"), shared by its web and database modes.
//
// Decoding is strict the way the panel's own clients expect: a value of the wrong JSON type (a number sent
// as a string, a text where an object belongs) fails the whole decode; a missing key or a null leaves the
// zero value; keys not listed are ignored.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>
#include <boost/system/result.hpp>

#include "util/text_result.h"

namespace tarv::panel::sspanel {

// Every reply of the panel: "ret" (1 for success) and "data".
template <class T>
struct Reply {
  int64_t Ret = 0;  // "ret"
  T Data;           // "data"
};

// "data" of the node reply.
struct NodeInfo {
  double NodeSpeedlimit = 0;  // "node_speedlimit", Mbit/s
  double TrafficRate = 0;     // "traffic_rate"
  std::string Server;         // "server"
  std::string Type;           // "type"
};

using NodeResult = Reply<NodeInfo>;

struct UserResult {
  int64_t Id = 0;             // "id"
  std::string Passwd;         // "passwd"
  std::string Uuid;           // "uuid"
  std::string Sha224Uuid;     // "sha224uuid"
  int64_t U = 0;              // "u"
  int64_t D = 0;              // "d"
  double NodeSpeedlimit = 0;  // "node_speedlimit"
  int64_t NodeConnector = 0;  // "node_connector"
  int64_t Port = 0;           // "port"
  std::string Method;         // "method"
  std::string Protocol;       // "protocol"
  std::string ProtocolParam;  // "protocol_param"
  std::string Obfs;           // "obfs"
  std::string ObfsParam;      // "obfs_param"
};

using UsersResult = Reply<std::vector<UserResult>>;

struct DetectRuleResult {
  int64_t Id = 0;     // "id"
  std::string Regex;  // "regex"
  int64_t Type = 0;   // "type"
};

using DetectRulesResult = Reply<std::vector<DetectRuleResult>>;

struct IpResult {
  int64_t NodeId = 0;  // "nodeid"
  std::string Ip;      // "ip"
};

using IpsResult = Reply<std::vector<IpResult>>;

// Reply to every report; only "ret" is read, "data" may be any value.
using CommonResult = Reply<boost::json::value>;

// Report elements, written with their keys in this order.
struct AliveIpData {
  std::string Ip;      // "ip"
  int64_t UserId = 0;  // "user_id"
};

struct DetectData {
  int64_t ListId = 0;  // "list_id"
  int64_t UserId = 0;  // "user_id"
};

struct NodeStatus {
  std::string Load;     // "load", "%.2f %.2f %.2f"
  uint64_t Uptime = 0;  // "uptime", seconds
};

// Decoders: the error text says what was wrong and where.
util::TextResult<NodeResult> DecodeNodeResult(std::string_view body);
util::TextResult<UsersResult> DecodeUsersResult(std::string_view body);

// The users reply decoded piece by piece as it arrives, with DecodeUsersResult's rules and errors: each record is
// handed to `onRecord` once complete (it may take the record's texts; nothing more is handed on once the reply is
// known to fail), and `onRestart` drops what was handed on when a repeated "data" key starts the list again.
class UsersReplyDecoder {
 public:
  UsersReplyDecoder(std::function<void(UserResult&)> onRecord, std::function<void()> onRestart);
  ~UsersReplyDecoder();
  UsersReplyDecoder(const UsersReplyDecoder&) = delete;
  UsersReplyDecoder& operator=(const UsersReplyDecoder&) = delete;

  void Write(std::string_view piece);
  // After the last piece: the reply's "ret", or what was wrong with it.
  util::TextResult<int64_t> Finish();

 private:
  struct Parser;
  std::unique_ptr<Parser> parser_;
};
util::TextResult<DetectRulesResult> DecodeDetectRulesResult(std::string_view body);
util::TextResult<IpsResult> DecodeIpsResult(std::string_view body);
util::TextResult<CommonResult> DecodeCommonResult(std::string_view body);

// Encoders with the key orders the panel expects.
boost::json::value ToJson(const AliveIpData& d);
boost::json::value ToJson(const DetectData& d);
boost::json::value ToJson(const NodeStatus& s);

}  // namespace tarv::panel::sspanel
