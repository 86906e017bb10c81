// Reply records of the V2board server API (the "deepbwork", "TrojanTidalab" and "ShadowsocksTidalab" node
// families) and of the panel's settings columns, shared by the web and database modes.
//
// Decoding is strict: a value of the wrong JSON type fails the whole decode; a missing key or a null leaves the
// zero value; keys not listed are ignored. The one exception is the DNS server list, whose entries may be
// texts or objects and are sorted out one by one (ConvertDnsServers).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "util/text_result.h"

namespace tarv::panel::v2board {

// One DNS server object of "dns" -> "servers" (V2rayDNSServerResult).
struct DnsServerResult {
  std::string Address;               // "address"
  int64_t Port = 0;                  // "port"
  std::vector<std::string> Domains;  // "domains"
};

struct Certificate {
  std::string CertificateFile;  // "certificateFile"
  std::string KeyFile;          // "keyFile"
};

struct StreamSettings {
  std::string Network;                    // "network": "tcp", "ws"
  std::string Security;                   // "security": "tls" means TLS
  std::vector<Certificate> Certificates;  // "tlsSettings" -> "certificates"
  std::string WsPath;                     // "wsSettings" -> "path"
};

struct Inbound {
  int64_t Port = 0;       // "port"
  std::string Protocol;   // "protocol"
  StreamSettings Stream;  // "streamSettings"
};

struct RoutingRule {
  std::string OutboundTag;             // "outboundTag"
  std::vector<std::string> Domain;     // "domain"
  std::vector<std::string> Protocols;  // "protocols"
};

// The node configuration: the union of the V2Ray and the Trojan form, every key at the top level.
struct NodeResult {
  std::vector<boost::json::value> RawDnsServers;  // "dns" -> "servers" as received; emptied once converted
  std::vector<DnsServerResult> DnsServers;        // the usable objects of RawDnsServers
  Inbound In;                                     // "inbound"
  std::vector<RoutingRule> Rules;                 // "routing" -> "rules"
  int64_t LocalPort = 0;                          // "local_port"
  std::string RemoteAddr;                         // "remote_addr"
  int64_t RemotePort = 0;                         // "remote_port"
  std::string SslCert;                            // "ssl" -> "cert"
  std::string SslKey;                             // "ssl" -> "key"
};

struct V2rayUser {
  std::string Uuid;     // "uuid"
  int64_t AlterId = 0;  // "alter_id"
};

struct UserResult {
  int64_t Id = 0;              // "id"
  V2rayUser V2ray;             // "v2ray_user"
  std::string TrojanPassword;  // "trojan_user" -> "password"
  int64_t Port = 0;            // "port"
  std::string Cipher;          // "cipher"
  std::string Secret;          // "secret"
};

struct UsersResult {
  std::string Msg;               // "msg"
  bool HasData = false;          // "data" was present and not null
  std::vector<UserResult> Data;  // "data"
};

// Settings columns of the database mode.
struct RuleSettingsResult {
  std::vector<std::string> Domain;    // "domain"
  std::vector<std::string> Protocol;  // "protocol"
};

struct DNSServersResult {
  std::vector<DnsServerResult> Servers;  // "servers"
};

util::TextResult<NodeResult> DecodeNodeResult(std::string_view body);
util::TextResult<UsersResult> DecodeUsersResult(std::string_view body);
util::TextResult<RuleSettingsResult> DecodeRuleSettings(std::string_view text);
util::TextResult<DNSServersResult> DecodeDnsSettings(std::string_view text);
// "networkSettings": {"path": string}; the path.
util::TextResult<std::string> DecodeNetworkSettingsPath(std::string_view text);
// "group_id": an array of group ids as texts.
util::TextResult<std::vector<std::string>> DecodeGroupIds(std::string_view text);

// Sorts the raw DNS entries out: texts and other non-objects are skipped silently; an object without a usable
// "address" (text), "port" (number, integer part taken) or "domains" (texts; empty ones dropped) is skipped with
// the line "parse dns error: <why>". The raw list is emptied.
void ConvertDnsServers(NodeResult& node);

// A deterministic rendering of every field, to tell one configuration from the next.
std::string Render(const NodeResult& node);

}  // namespace tarv::panel::v2board
