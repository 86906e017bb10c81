// PROXY protocol (versions 1 and 2) header parser: a pure function over the bytes received so far.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include <boost/asio/ip/tcp.hpp>

namespace tarv::util::network {

enum class ProxyParseStatus {
  kNeedMore,  // a valid beginning; more bytes are needed
  kOk,        // a whole header of `consumed` bytes
  kBad,       // not a PROXY header, or a malformed one
};

struct ProxyParseResult {
  ProxyParseStatus status = ProxyParseStatus::kBad;
  // kOk: the header's length; the connection's own data starts right after it.
  size_t consumed = 0;
  // kNeedMore: the whole header's length when already known (version 2), else 0.
  size_t wanted = 0;
  // kOk: the client address from the header; none for a LOCAL (v2) or UNKNOWN (v1) header or an address
  // family without IP addresses, where the connection's own peer address stands.
  std::optional<boost::asio::ip::tcp::endpoint> source;
};

// Version 1: "PROXY TCP4|TCP6 src dst sport dport\r\n" or "PROXY UNKNOWN ...\r\n", at most 107 bytes.
// Version 2: the 12-byte signature, version 2 with command LOCAL or PROXY, family, 16-bit length, addresses
// and TLVs (skipped). The addresses must match the family and fit in the stated length.
ProxyParseResult ParseProxyHeader(std::span<const uint8_t> data);

// Longest header either version can have (version 2 with a 65535-byte body).
inline constexpr size_t kMaxProxyHeader = 16 + 65535;

}  // namespace tarv::util::network
