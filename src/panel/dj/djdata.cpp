/*
 * Maps the panel's JSON document onto plain records and a status record back to JSON. The Read
 * overloads follow the nesting of the document, from ConfigResult down to ClientResult, and
 * DecodeConfigResult starts the descent at the top. ToJson covers the opposite direction and
 * shares nothing with them.
 */
#include "panel/dj/djdata.h"

#include "util/json/strict.h"

namespace tarv::panel::dj {

namespace js = util::json;
using js::Field;
using js::Read;

// When AsObject yields null, no field is read and out keeps what it held, which for a fresh record
// means empty strings and alter id 0. The other overloads work the same way.
void Read(const boost::json::value& v, ClientResult& out, const std::string& where) {
  if (const auto* o = js::AsObject(v, where)) {
    Field(*o, "id", out.Id, where);
    Field(*o, "email", out.Email, where);
    Field(*o, "alterId", out.AlterId, where);
  }
}

void Read(const boost::json::value& v, InboundSettings& out, const std::string& where) {
  if (const auto* o = js::AsObject(v, where)) Field(*o, "clients", out.Clients, where);
}

void Read(const boost::json::value& v, InboundResult& out, const std::string& where) {
  if (const auto* o = js::AsObject(v, where)) {
    Field(*o, "port", out.Port, where);
    Field(*o, "protocol", out.Protocol, where);
    Field(*o, "settings", out.Settings, where);
  }
}

void Read(const boost::json::value& v, RuleResult& out, const std::string& where) {
  if (const auto* o = js::AsObject(v, where)) Field(*o, "domain", out.Domain, where);
}

void Read(const boost::json::value& v, RoutingResult& out, const std::string& where) {
  if (const auto* o = js::AsObject(v, where)) Field(*o, "rules", out.Rules, where);
}

void Read(const boost::json::value& v, ConfigResult& out, const std::string& where) {
  if (const auto* o = js::AsObject(v, where)) {
    Field(*o, "inbounds", out.Inbounds, where);
    Field(*o, "routing", out.Routing, where);
  }
}

util::TextResult<ConfigResult> DecodeConfigResult(std::string_view body) { return js::Decode<ConfigResult>(body); }

boost::json::value ToJson(const Status& s) {
  namespace bj = boost::json;
  // A Boost.JSON object keeps insertion order, so the order written here is the order sent; a new
  // key belongs at its sorted place. The loads are told apart by position alone: 1, 5, then 15
  // minutes. The gathering time T is not sent.
  return bj::object{
      {"cpu", bj::object{{"percent", s.CPUPercent}}},
      {"disk", bj::object{{"total", s.DiskTotal}, {"used", s.DiskUsed}}},
      {"loads", bj::array{s.Load1, s.Load5, s.Load15}},
      {"memory", bj::object{{"total", s.MemTotal}, {"used", s.MemUsed}}},
      {"net_io", bj::object{{"down", s.NetDown}, {"up", s.NetUp}}},
      {"net_traffic", bj::object{{"recv", s.NetRecv}, {"sent", s.NetSent}}},
      {"swap", bj::object{{"total", s.SwapTotal}, {"used", s.SwapUsed}}},
      {"tcp_count", s.TcpCount},
      {"udp_count", s.UdpCount},
      {"uptime", s.UpTime},
      {"v2", bj::object{{"code", 0}}},
  };
}

}  // namespace tarv::panel::dj
