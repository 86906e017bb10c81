/*
 * Turns the panel's JSON replies into records and report records back into JSON. Each Decode
 * function names a reply type, and js::Decode fills it through the matching Read overload: the
 * Reply template takes the envelope, then the overload for its "data" type takes the contents. The
 * readers share no state; they pass along `where`, the position used in error texts. The ToJson
 * overloads go the other way, one object per report element.
 */
#include "panel/sspanel/sspaneldata.h"

#include "util/json/strict.h"
#include "util/text_result.h"

namespace tarv::panel::sspanel {

namespace js = util::json;
using js::Field;
using js::Read;

// Reads the envelope once for all replies. The record overloads stand further down, yet
// argument-dependent lookup finds them at instantiation because the record types live in this
// namespace; moving a record elsewhere would break that.
template <class T>
void Read(const boost::json::value& v, Reply<T>& out, const std::string& where) {
  // A null pointer means there is no object to read, so out keeps its defaults.
  if (const auto* o = js::AsObject(v, where)) {
    Field(*o, "ret", out.Ret, where);
    Field(*o, "data", out.Data, where);
  }
}

void Read(const boost::json::value& v, NodeInfo& out, const std::string& where) {
  if (const auto* o = js::AsObject(v, where)) {
    Field(*o, "node_speedlimit", out.NodeSpeedlimit, where);
    Field(*o, "traffic_rate", out.TrafficRate, where);
    Field(*o, "server", out.Server, where);
    Field(*o, "type", out.Type, where);
  }
}

// Keys must match the panel's spelling exactly: a misspelt key counts as missing and silently
// leaves the zero value.
void Read(const boost::json::value& v, UserResult& out, const std::string& where) {
  if (const auto* o = js::AsObject(v, where)) {
    Field(*o, "id", out.Id, where);
    Field(*o, "passwd", out.Passwd, where);
    Field(*o, "uuid", out.Uuid, where);
    Field(*o, "sha224uuid", out.Sha224Uuid, where);
    Field(*o, "u", out.U, where);
    Field(*o, "d", out.D, where);
    Field(*o, "node_speedlimit", out.NodeSpeedlimit, where);
    Field(*o, "node_connector", out.NodeConnector, where);
    Field(*o, "port", out.Port, where);
    Field(*o, "method", out.Method, where);
    Field(*o, "protocol", out.Protocol, where);
    Field(*o, "protocol_param", out.ProtocolParam, where);
    Field(*o, "obfs", out.Obfs, where);
    Field(*o, "obfs_param", out.ObfsParam, where);
  }
}

void Read(const boost::json::value& v, DetectRuleResult& out, const std::string& where) {
  if (const auto* o = js::AsObject(v, where)) {
    Field(*o, "id", out.Id, where);
    Field(*o, "regex", out.Regex, where);
    Field(*o, "type", out.Type, where);
  }
}

void Read(const boost::json::value& v, IpResult& out, const std::string& where) {
  if (const auto* o = js::AsObject(v, where)) {
    // This key is written without an underscore, unlike "node_speedlimit" and "node_connector".
    Field(*o, "nodeid", out.NodeId, where);
    Field(*o, "ip", out.Ip, where);
  }
}

util::TextResult<NodeResult> DecodeNodeResult(std::string_view body) { return js::Decode<NodeResult>(body); }
util::TextResult<UsersResult> DecodeUsersResult(std::string_view body) { return js::Decode<UsersResult>(body); }
util::TextResult<DetectRulesResult> DecodeDetectRulesResult(std::string_view body) {
  return js::Decode<DetectRulesResult>(body);
}
util::TextResult<IpsResult> DecodeIpsResult(std::string_view body) { return js::Decode<IpsResult>(body); }
util::TextResult<CommonResult> DecodeCommonResult(std::string_view body) { return js::Decode<CommonResult>(body); }

// A Boost.JSON object keeps insertion order, so the order of the pairs here is the order on the
// wire.
boost::json::value ToJson(const AliveIpData& d) { return boost::json::object{{"ip", d.Ip}, {"user_id", d.UserId}}; }

// List 3 hit by user 7 becomes {"list_id":3,"user_id":7}.
boost::json::value ToJson(const DetectData& d) {
  return boost::json::object{{"list_id", d.ListId}, {"user_id", d.UserId}};
}

boost::json::value ToJson(const NodeStatus& s) { return boost::json::object{{"load", s.Load}, {"uptime", s.Uptime}}; }

}  // namespace tarv::panel::sspanel
