// The records every panel client converts into and out of; the servers see only these.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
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
};

struct TrafficData {
  int64_t UserId = 0;
  int64_t U = 0;
  int64_t D = 0;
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

}  // namespace tarv::panel::paneldata
