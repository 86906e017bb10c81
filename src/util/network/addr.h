// The address block in front of a target or a datagram source (SOCKS numbering: 1 IPv4, 3 domain, 4 IPv6; the
// address, then a big-endian port): decoded from received bytes, encoded for an endpoint.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

#include "util/bytes_reader.h"

namespace tarv::util::network {

namespace net = boost::asio;

struct AtypAddrPort {
  uint8_t atyp = 0;  // the type byte as read (0 when reading it failed)
  std::string addr;  // IPv4 dotted, IPv6 canonical (IPv4-mapped: dotted), or the domain bytes as they are
  uint16_t port = 0;
  // Bytes of the block accounted for; callers count them as upload also when the read failed:
  // whole block 7 / N+4 / 19; type byte failed or invalid 1; IPv4 failed 5; domain length failed 2;
  // domain name failed N+2; IPv6 failed 17; port failed: the whole block's count (the address is kept).
  int64_t count = 0;
  // Empty on success; the failing read's error; "addr type wrong: %d" (MakeAddrTypeError) for a type other
  // than 1, 3 and 4.
  boost::system::error_code ec;
};

// Decodes one block; a field that runs past the end fails with Errc::kOutOfData and leaves the reader's position
// before that field.
AtypAddrPort DecodeAtypAddrPort(BytesReader& reader);

// The longest block of an endpoint (IPv6).
inline constexpr size_t kMaxEndpointBlock = 19;
// Writes the block of `ep`: type 1 for IPv4 and for an IPv4-mapped IPv6 address (a dual-stack socket reports IPv4
// peers that way, and clients expect the address they sent to), 4 for IPv6. Returns its length, 7 or 19.
size_t EncodeAtypAddrPort(const net::ip::udp::endpoint& ep, std::span<uint8_t, kMaxEndpointBlock> out);

}  // namespace tarv::util::network
