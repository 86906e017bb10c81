#include "util/network/proxy_protocol.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "util/helpers.h"

namespace tarv::util::network {
namespace {

using boost::asio::ip::address_v4;
using boost::asio::ip::address_v6;
using boost::asio::ip::tcp;

constexpr std::array<uint8_t, 12> kV2Sig = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
constexpr std::string_view kV1Prefix = "PROXY ";
constexpr size_t kV1Max = 107;

bool PrefixOf(std::span<const uint8_t> data, std::span<const uint8_t> full) {
  size_t n = std::min(data.size(), full.size());
  return std::memcmp(data.data(), full.data(), n) == 0;
}

ProxyParseResult Bad() { return {}; }
ProxyParseResult NeedMore(size_t wanted = 0) { return {ProxyParseStatus::kNeedMore, 0, wanted, std::nullopt}; }
ProxyParseResult Ok(size_t consumed, std::optional<tcp::endpoint> src = std::nullopt) {
  return {ProxyParseStatus::kOk, consumed, 0, src};
}

boost::asio::ip::address Unmapped(const address_v6& a) {
  if (a.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a);
  return a;
}

ProxyParseResult ParseV1(std::span<const uint8_t> data) {
  std::string_view text(reinterpret_cast<const char*>(data.data()), std::min(data.size(), kV1Max));
  size_t crlf = text.find("\r\n");
  if (crlf == std::string_view::npos) {
    // A lone '\r' at the very end may still be followed by its '\n'.
    if (data.size() < kV1Max) return NeedMore();
    return Bad();
  }
  std::string_view line = text.substr(0, crlf);
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t sp = line.find(' ', start);
    parts.push_back(line.substr(start, sp == std::string_view::npos ? std::string_view::npos : sp - start));
    if (sp == std::string_view::npos) break;
    start = sp + 1;
  }
  size_t consumed = crlf + 2;
  if (parts.size() >= 2 && parts[1] == "UNKNOWN") return Ok(consumed);
  if (parts.size() != 6) return Bad();
  int family;
  if (parts[1] == "TCP4")
    family = AF_INET;
  else if (parts[1] == "TCP6")
    family = AF_INET6;
  else
    return Bad();
  std::string src(parts[2]), dst(parts[3]);
  uint8_t a[16], b[16];
  if (inet_pton(family, src.c_str(), a) != 1 || inet_pton(family, dst.c_str(), b) != 1) return Bad();
  auto sport = ParsePort(parts[4]);
  auto dport = ParsePort(parts[5]);
  if (!sport || !dport) return Bad();
  if (family == AF_INET) {
    address_v4::bytes_type bytes;
    std::memcpy(bytes.data(), a, 4);
    return Ok(consumed, tcp::endpoint(address_v4(bytes), *sport));
  }
  address_v6::bytes_type bytes;
  std::memcpy(bytes.data(), a, 16);
  return Ok(consumed, tcp::endpoint(Unmapped(address_v6(bytes)), *sport));
}

ProxyParseResult ParseV2(std::span<const uint8_t> data) {
  if (data.size() < 16) return NeedMore(0);
  uint8_t verCmd = data[12];
  if ((verCmd >> 4) != 2) return Bad();
  uint8_t cmd = verCmd & 0x0F;
  if (cmd > 1) return Bad();
  uint8_t family = data[13] >> 4, transport = data[13] & 0x0F;
  if (family > 3 || transport > 2) return Bad();
  size_t len = size_t(data[14]) << 8 | data[15];
  size_t total = 16 + len;
  if (data.size() < total) return NeedMore(total);
  if (cmd == 0) return Ok(total);  // LOCAL: a health check of the proxy itself; the peer stands
  const uint8_t* body = data.data() + 16;
  if (family == 1) {  // INET: src 4, dst 4, sport 2, dport 2
    if (len < 12) return Bad();
    address_v4::bytes_type bytes;
    std::memcpy(bytes.data(), body, 4);
    uint16_t sport = uint16_t(body[8] << 8 | body[9]);
    return Ok(total, tcp::endpoint(address_v4(bytes), sport));
  }
  if (family == 2) {  // INET6: src 16, dst 16, sport 2, dport 2
    if (len < 36) return Bad();
    address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), body, 16);
    uint16_t sport = uint16_t(body[32] << 8 | body[33]);
    return Ok(total, tcp::endpoint(Unmapped(address_v6(bytes)), sport));
  }
  // UNSPEC or UNIX: no IP address to report; the peer stands.
  return Ok(total);
}

}  // namespace

ProxyParseResult ParseProxyHeader(std::span<const uint8_t> data) {
  if (data.empty()) return NeedMore();
  if (data[0] == kV2Sig[0]) {
    if (!PrefixOf(data, kV2Sig)) return Bad();
    return ParseV2(data);
  }
  auto prefix = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(kV1Prefix.data()), kV1Prefix.size());
  if (!PrefixOf(data, prefix)) return Bad();
  if (data.size() < kV1Prefix.size()) return NeedMore();
  return ParseV1(data);
}

}  // namespace tarv::util::network
