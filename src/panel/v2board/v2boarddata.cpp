/*
 * Turns JSON text from the panel into typed records, and turns a finished NodeResult back into one
 * comparable text. Each Decode function hands the text to js::Decode with its record type, and the
 * Read overloads below fill that record, one nesting level at a time. The where argument grows on
 * the way down, so a nested value is known by its full path. A node reply needs a second step:
 * decoding fills only RawDnsServers, and ConvertDnsServers must then run before DnsServers holds
 * anything.
 */
#include "panel/v2board/v2boarddata.h"

#include <cmath>
#include <limits>

#include <boost/json/serialize.hpp>

#include "util/json/strict.h"
#include "util/logger/logger.h"

namespace tarv::panel::v2board {

namespace bj = boost::json;
namespace js = util::json;
using js::Field;
using js::Read;

// Used when a whole record is decoded, as for the "servers" of DNSServersResult. A missing key
// leaves the default here, whereas DnsEntry below refuses an object that lacks one of the three.
void Read(const bj::value& v, DnsServerResult& out, const std::string& where) {
  if (const auto* o = js::AsObject(v, where)) {
    Field(*o, "address", out.Address, where);
    Field(*o, "port", out.Port, where);
    Field(*o, "domains", out.Domains, where);
  }
}

void Read(const bj::value& v, Certificate& out, const std::string& where) {
  if (const auto* o = js::AsObject(v, where)) {
    Field(*o, "certificateFile", out.CertificateFile, where);
    Field(*o, "keyFile", out.KeyFile, where);
  }
}

namespace {

// Reads o[key] as an object and hands it to fill; absent or null leaves everything as it is.
template <class Fill>
void Nested(const bj::object& o, std::string_view key, const std::string& where, Fill fill) {
  // Only absence is tested here; a null goes on to AsObject, which yields no object for it, so
  // fill is not called.
  const bj::value* v = o.if_contains(key);
  if (!v) return;
  // Extends the path for what fill reads: where "a" and key "b" give "a.b", while an empty where
  // gives "b" without a leading dot.
  const std::string at = where.empty() ? std::string(key) : where + "." + std::string(key);
  if (const auto* inner = js::AsObject(*v, at)) fill(*inner, at);
}

}  // namespace

void Read(const bj::value& v, StreamSettings& out, const std::string& where) {
  if (const auto* o = js::AsObject(v, where)) {
    Field(*o, "network", out.Network, where);
    Field(*o, "security", out.Security, where);
    // tlsSettings and wsSettings have no record of their own; their single useful key is lifted
    // straight into StreamSettings. Both are read whatever network and security say.
    Nested(*o, "tlsSettings", where,
           [&](const bj::object& tls, const std::string& at) { Field(tls, "certificates", out.Certificates, at); });
    Nested(*o, "wsSettings", where,
           [&](const bj::object& ws, const std::string& at) { Field(ws, "path", out.WsPath, at); });
  }
}

void Read(const bj::value& v, Inbound& out, const std::string& where) {
  if (const auto* o = js::AsObject(v, where)) {
    Field(*o, "port", out.Port, where);
    Field(*o, "protocol", out.Protocol, where);
    Field(*o, "streamSettings", out.Stream, where);
  }
}

void Read(const bj::value& v, RoutingRule& out, const std::string& where) {
  if (const auto* o = js::AsObject(v, where)) {
    Field(*o, "outboundTag", out.OutboundTag, where);
    Field(*o, "domain", out.Domain, where);
    Field(*o, "protocols", out.Protocols, where);
  }
}

void Read(const bj::value& v, NodeResult& out, const std::string& where) {
  if (const auto* o = js::AsObject(v, where)) {
    // The entries are kept as plain JSON values because a list may mix texts and objects, and
    // reading them as DnsServerResult would fail the whole node on the first text.
    Nested(*o, "dns", where,
           [&](const bj::object& dns, const std::string& at) { Field(dns, "servers", out.RawDnsServers, at); });
    Field(*o, "inbound", out.In, where);
    Nested(*o, "routing", where,
           [&](const bj::object& routing, const std::string& at) { Field(routing, "rules", out.Rules, at); });
    Field(*o, "local_port", out.LocalPort, where);
    Field(*o, "remote_addr", out.RemoteAddr, where);
    Field(*o, "remote_port", out.RemotePort, where);
    Nested(*o, "ssl", where, [&](const bj::object& ssl, const std::string& at) {
      Field(ssl, "cert", out.SslCert, at);
      Field(ssl, "key", out.SslKey, at);
    });
  }
}

void Read(const bj::value& v, V2rayUser& out, const std::string& where) {
  if (const auto* o = js::AsObject(v, where)) {
    Field(*o, "uuid", out.Uuid, where);
    Field(*o, "alter_id", out.AlterId, where);
  }
}

// One record serves several kinds of user. A reply with only "trojan_user" decodes without error
// and leaves V2ray.Uuid empty, so code using a credential has to expect an empty one.
void Read(const bj::value& v, UserResult& out, const std::string& where) {
  if (const auto* o = js::AsObject(v, where)) {
    Field(*o, "id", out.Id, where);
    Field(*o, "v2ray_user", out.V2ray, where);
    Nested(*o, "trojan_user", where,
           [&](const bj::object& t, const std::string& at) { Field(t, "password", out.TrojanPassword, at); });
    Field(*o, "port", out.Port, where);
    Field(*o, "cipher", out.Cipher, where);
    Field(*o, "secret", out.Secret, where);
  }
}

void Read(const bj::value& v, UsersResult& out, const std::string& where) {
  if (const auto* o = js::AsObject(v, where)) {
    Field(*o, "msg", out.Msg, where);
    // Read by hand instead of through Field so that HasData can tell a missing or null list from
    // an empty one: "data": [] sets HasData and leaves Data empty, "data": null leaves HasData
    // false.
    if (const bj::value* data = o->if_contains("data"); data && !data->is_null()) {
      out.HasData = true;
      Read(*data, out.Data, where.empty() ? std::string("data") : where + ".data");
    }
  }
}

void Read(const bj::value& v, RuleSettingsResult& out, const std::string& where) {
  if (const auto* o = js::AsObject(v, where)) {
    Field(*o, "domain", out.Domain, where);
    Field(*o, "protocol", out.Protocol, where);
  }
}

void Read(const bj::value& v, DNSServersResult& out, const std::string& where) {
  if (const auto* o = js::AsObject(v, where)) Field(*o, "servers", out.Servers, where);
}

namespace {

struct NetworkSettings {
  std::string Path;
};

void Read(const bj::value& v, NetworkSettings& out, const std::string& where) {
  if (const auto* o = js::AsObject(v, where)) Field(*o, "path", out.Path, where);
}

// Wraps the list in a type of its own, which gives js::Decode a record to fill and DecodeGroupIds
// something to unwrap.
struct GroupIds {
  std::vector<std::string> Ids;
};

// The text is a bare array, so the value itself is read, not a key of it. The js:: prefix is
// needed: the Read overloads in this unnamed namespace hide the outer ones from an unqualified
// call.
void Read(const bj::value& v, GroupIds& out, const std::string& where) { js::Read(v, out.Ids, where); }

}  // namespace

util::TextResult<NodeResult> DecodeNodeResult(std::string_view body) { return js::Decode<NodeResult>(body); }
util::TextResult<UsersResult> DecodeUsersResult(std::string_view body) { return js::Decode<UsersResult>(body); }
util::TextResult<RuleSettingsResult> DecodeRuleSettings(std::string_view text) {
  return js::Decode<RuleSettingsResult>(text);
}
util::TextResult<DNSServersResult> DecodeDnsSettings(std::string_view text) {
  return js::Decode<DNSServersResult>(text);
}

util::TextResult<std::string> DecodeNetworkSettingsPath(std::string_view text) {
  auto decoded = js::Decode<NetworkSettings>(text);
  // The two results differ in value type, so the error text is carried over into a new one.
  if (!decoded) return util::TextResult<std::string>(boost::system::in_place_error, decoded.error());
  return util::TextResult<std::string>(boost::system::in_place_value, std::move(decoded->Path));
}

util::TextResult<std::vector<std::string>> DecodeGroupIds(std::string_view text) {
  auto decoded = js::Decode<GroupIds>(text);
  if (!decoded) return util::TextResult<std::vector<std::string>>(boost::system::in_place_error, decoded.error());
  return std::move(decoded->Ids);
}

namespace {

// One DNS server object, or why it cannot be used.
util::TextResult<DnsServerResult> DnsEntry(const bj::object& o) {
  using R = util::TextResult<DnsServerResult>;
  // The checks run in the order domains, address, port, and the first that fails gives the reason.
  // An object lacking both domains and port is therefore reported for its domains.
  DnsServerResult out;
  const bj::value* domains = o.if_contains("domains");
  if (!domains || !domains->is_array()) return R(boost::system::in_place_error, "domains is not an array");
  for (const auto& d : domains->get_array()) {
    if (!d.is_string()) return R(boost::system::in_place_error, "domains holds a value that is not a string");
    // An empty text is dropped without refusing the entry, so ["", "a"] becomes ["a"], and a list
    // of empty texts leaves a server with no domains.
    if (!d.get_string().empty()) out.Domains.emplace_back(d.get_string());
  }
  const bj::value* address = o.if_contains("address");
  if (!address || !address->is_string()) return R(boost::system::in_place_error, "address is not a string");
  out.Address = address->get_string();
  const bj::value* port = o.if_contains("port");
  if (!port || !port->is_number()) return R(boost::system::in_place_error, "port is not a number");
  if (port->is_int64()) {
    out.Port = port->get_int64();
  } else if (port->is_uint64()) {
    // The JSON parser produces an unsigned number only for values above the int64_t maximum, so no
    // port can arrive this way.
    return R(boost::system::in_place_error, "port is out of range");
  } else {
    // The fraction is cut before the range test: 53.9 becomes 53 and 65535.7 still passes as
    // 65535. The test has to precede the cast, since converting a double that int64_t cannot hold
    // is undefined, and its negated form also refuses NaN.
    const double p = std::trunc(port->get_double());
    if (!(p >= 0 && p <= 65535)) return R(boost::system::in_place_error, "port is out of range");
    out.Port = static_cast<int64_t>(p);
  }
  return out;
}

}  // namespace

void ConvertDnsServers(NodeResult& node) {
  // Starts from an empty list, and the raw list is emptied at the end. Call this once per decoded
  // node: a second call finds no raw entries and leaves DnsServers empty.
  node.DnsServers.clear();
  for (const auto& raw : node.RawDnsServers) {
    const bj::object* o = raw.if_object();
    if (!o) continue;  // a bare address: the panel's own default, nothing to route by
    auto entry = DnsEntry(*o);
    if (!entry) {
      // One bad entry costs only itself; the servers before and after it are kept in their order.
      log::Println("parse dns error:", entry.error());
      continue;
    }
    node.DnsServers.push_back(std::move(*entry));
  }
  node.RawDnsServers.clear();
}

namespace {

bj::array Texts(const std::vector<std::string>& list) {
  bj::array out;
  for (const auto& s : list) out.emplace_back(s);
  return out;
}

}  // namespace

// Equal nodes give equal text because keys are written in a fixed order and lists in their stored
// order; the same rules in another order count as a change. Compare nodes in the same state, both
// before or both after ConvertDnsServers, as the "dns" part differs between the two. The text
// includes SslKey, so it should not be logged.
std::string Render(const NodeResult& node) {
  // Parentheses choose the iterator-range constructor; braces would build an array from a list of
  // two values.
  bj::array raw(node.RawDnsServers.begin(), node.RawDnsServers.end());
  bj::array dns;
  for (const auto& s : node.DnsServers) {
    dns.push_back(bj::object{{"address", s.Address}, {"port", s.Port}, {"domains", Texts(s.Domains)}});
  }
  bj::array certs;
  for (const auto& c : node.In.Stream.Certificates) {
    certs.push_back(bj::object{{"certificateFile", c.CertificateFile}, {"keyFile", c.KeyFile}});
  }
  bj::array rules;
  for (const auto& r : node.Rules) {
    rules.push_back(
        bj::object{{"outboundTag", r.OutboundTag}, {"domain", Texts(r.Domain)}, {"protocols", Texts(r.Protocols)}});
  }
  // The layout is flattened and does not follow the reply, for instance "wsPath" in place of
  // "wsSettings" -> "path". The text is for comparing and cannot be decoded back into the same
  // node.
  const bj::object stream{{"network", node.In.Stream.Network},
                          {"security", node.In.Stream.Security},
                          {"certificates", std::move(certs)},
                          {"wsPath", node.In.Stream.WsPath}};
  const bj::object out{
      {"dns", bj::object{{"raw", std::move(raw)}, {"servers", std::move(dns)}}},
      {"inbound", bj::object{{"port", node.In.Port}, {"protocol", node.In.Protocol}, {"streamSettings", stream}}},
      {"rules", std::move(rules)},
      {"local_port", node.LocalPort},
      {"remote_addr", node.RemoteAddr},
      {"remote_port", node.RemotePort},
      {"ssl", bj::object{{"cert", node.SslCert}, {"key", node.SslKey}}}};
  return bj::serialize(out);
}

}  // namespace tarv::panel::v2board
