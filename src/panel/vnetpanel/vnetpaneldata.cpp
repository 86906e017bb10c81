/*
 * Maps the node API's JSON replies onto the reply records and builds the JSON of the status
 * report. The Read overloads nest: a reply's overload reads "data" through the overload of the
 * record inside it. They stand in the records' own namespace, where argument-dependent lookup can
 * find them from the util::json templates.
 */
#include "panel/vnetpanel/vnetpaneldata.h"

#include "util/json/strict.h"

namespace tarv::panel::vnetpanel {

namespace js = util::json;
using js::Field;
using js::Read;

// Reads the v2ray and trojan fields alike, whatever the server_type; createNode picks between them
// later. Without an object, out keeps the defaults of its members.
void Read(const boost::json::value& v, NodeInfo& out, const std::string& where) {
  if (const auto* o = js::AsObject(v, where)) {
    Field(*o, "speed_limit", out.SpeedLimit, where);
    Field(*o, "client_limit", out.ClientLimit, where);
    Field(*o, "trojan_port", out.TrojanPort, where);
    Field(*o, "v2_alter_id", out.V2AlterId, where);
    Field(*o, "v2_port", out.V2Port, where);
    Field(*o, "v2_net", out.V2Net, where);
    Field(*o, "v2_path", out.V2Path, where);
    Field(*o, "v2_tls", out.V2Tls, where);
    Field(*o, "pem", out.Pem, where);
    Field(*o, "key", out.Key, where);
  }
}

// The code is stored, not judged: {"code": 500} decodes well and leaves Data at its defaults, so
// callers must look at Code themselves.
void Read(const boost::json::value& v, NodeResult& out, const std::string& where) {
  if (const auto* o = js::AsObject(v, where)) {
    Field(*o, "code", out.Code, where);
    Field(*o, "message", out.Message, where);
    Field(*o, "data", out.Data, where);
  }
}

void Read(const boost::json::value& v, UserResult& out, const std::string& where) {
  if (const auto* o = js::AsObject(v, where)) {
    Field(*o, "uid", out.Uid, where);
    Field(*o, "vmess_uid", out.VmessUid, where);
    Field(*o, "speed_limit", out.SpeedLimit, where);
    Field(*o, "password", out.Password, where);
  }
}

// Strict decoding covers the whole list: one user whose "uid" is a string fails the reply instead
// of dropping that user.
void Read(const boost::json::value& v, UsersResult& out, const std::string& where) {
  if (const auto* o = js::AsObject(v, where)) {
    Field(*o, "code", out.Code, where);
    Field(*o, "message", out.Message, where);
    Field(*o, "data", out.Data, where);
  }
}

// Any type text is accepted here; createDetectRules later logs and skips those it does not know.
void Read(const boost::json::value& v, DetectRuleResult& out, const std::string& where) {
  if (const auto* o = js::AsObject(v, where)) {
    Field(*o, "id", out.Id, where);
    Field(*o, "type", out.Type, where);
    Field(*o, "pattern", out.Pattern, where);
  }
}

void Read(const boost::json::value& v, DetectRulesData& out, const std::string& where) {
  if (const auto* o = js::AsObject(v, where)) {
    Field(*o, "mode", out.Mode, where);
    Field(*o, "rules", out.Rules, where);
  }
}

void Read(const boost::json::value& v, DetectRulesResult& out, const std::string& where) {
  if (const auto* o = js::AsObject(v, where)) {
    Field(*o, "code", out.Code, where);
    Field(*o, "message", out.Message, where);
    Field(*o, "data", out.Data, where);
  }
}

// A reply without "code" leaves Code 0, which does not pass for the 200 of success.
void Read(const boost::json::value& v, CommonResult& out, const std::string& where) {
  if (const auto* o = js::AsObject(v, where)) {
    Field(*o, "code", out.Code, where);
    Field(*o, "message", out.Message, where);
  }
}

util::TextResult<NodeResult> DecodeNodeResult(std::string_view body) { return js::Decode<NodeResult>(body); }
util::TextResult<UsersResult> DecodeUsersResult(std::string_view body) { return js::Decode<UsersResult>(body); }
util::TextResult<DetectRulesResult> DecodeDetectRulesResult(std::string_view body) {
  return js::Decode<DetectRulesResult>(body);
}
util::TextResult<CommonResult> DecodeCommonResult(std::string_view body) { return js::Decode<CommonResult>(body); }

// The first four values are texts already formatted, such as "12.50%"; uptime goes out as a
// number.
boost::json::value ToJson(const NodeStatus& s) {
  return boost::json::object{{"cpu", s.Cpu}, {"disk", s.Disk}, {"mem", s.Mem}, {"net", s.Net}, {"uptime", s.Uptime}};
}

}  // namespace tarv::panel::vnetpanel
