// The records every panel client converts into and out of; the servers see only these.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "rules/rule.h"

namespace tarv::panel::paneldata {

using CipherType = std::string;  // "aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "chacha20-ietf-poly1305"
using StreamType = std::string;  // "tcp" or "ws"

struct Node {
  double SpeedLimit = 0;
  std::string OriginServer;
  int64_t Port = 0;
  int64_t AlterId = 0;
  std::string StreamType;  // a StreamType value
  bool IsTls = false;
  std::string Path;
  std::vector<rules::DnsServer> DnsServers;
  int64_t ConnLimit = 0;
};

struct User {
  int64_t Id = 0;
  double SpeedLimit = 0;
  int64_t ConnLimit = 0;
  int64_t U = 0;
  int64_t D = 0;
  std::string Uuid;
  int64_t AlterId = -1;
  std::string Sha224Uuid;
  int64_t Port = 0;
  CipherType Cipher;
  std::string Password;
  friend bool operator==(const User&, const User&) = default;
};

struct TrafficData {
  int64_t UserId = 0;
  int64_t U = 0;
  int64_t D = 0;
};

// What became of a report. kNotSent: it certainly did not reach the panel, or the panel refused it (no
// connection, a reply that is not a success, a rolled-back transaction), so sending its data again is safe.
// kUnknown: it went out and no answer came back; it may have been applied, so sending it again could count it
// twice. Converts to true only for kSent.
struct ReportOutcome {
  enum Kind { kSent, kNotSent, kUnknown };
  Kind kind = kNotSent;
  explicit operator bool() const noexcept { return kind == kSent; }
  friend bool operator==(ReportOutcome a, ReportOutcome b) noexcept { return a.kind == b.kind; }
};

struct AliveIpData {
  int64_t UserId = 0;
  std::vector<std::string> Ips;
};

struct DetectData {
  int64_t UserId = 0;
  int64_t DetectId = 0;
};

// Mbit/s (mega = 1024 * 1024) to bytes per second; 0 or less is unlimited (0).
int64_t MbpsToBytesPerSecond(double mbps);

// SHA-224 of the password as 56 lower-case hex characters.
std::string PasswordToTrojanAuthStr(const std::string& password);

// A panel's reply records turned into ours, one by one and in order.
template <class Entry, class Convert>
auto ConvertEach(const std::vector<Entry>& entries, Convert convert) {
  std::vector<std::invoke_result_t<Convert&, const Entry&>> out;
  out.reserve(entries.size());
  for (const auto& e : entries) out.push_back(convert(e));
  return out;
}

}  // namespace tarv::panel::paneldata
