// VLESS requests as a raw client writes them (version 0, the user's UUID, no addons), for tests that speak
// VLESS by hand.
#pragma once

#include <uuid/uuid.h>

#include <cstdint>
#include <string>

namespace tarv::test {

inline std::string VlessHead(const char* uuid) {
  uuid_t u;
  uuid_parse(uuid, u);
  return std::string(1, '\0') + std::string(reinterpret_cast<const char*>(u), 16) + std::string(1, '\0');
}

// A TCP request to 127.0.0.2:port, then `payload`.
inline std::string VlessTcpTo(const char* uuid, uint16_t port, const std::string& payload) {
  return VlessHead(uuid) + std::string{1, char(port >> 8), char(port & 0xff), 1, 127, 0, 0, 2} + payload;
}

// A Mux request (command 3, no address); Mux frames follow.
inline std::string VlessMux(const char* uuid) { return VlessHead(uuid) + std::string(1, '\3'); }

}  // namespace tarv::test
