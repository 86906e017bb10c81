// The target address block clients send ahead of their data (SOCKS numbering: 1 IPv4, 3 domain, 4 IPv6;
// the address, then a big-endian port), read from a Buffer or from bytes in memory.
#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "util/buffer.h"
#include "util/bytes_reader.h"

namespace tarv::util::network {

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

// Reads one block from the buffer, each field under the buffer's own read deadline.
net::awaitable<AtypAddrPort> ReadAtypAddrPort(Buffer& buffer);
// The same from a BytesReader; a field that runs past the end fails with Errc::kOutOfData and leaves the
// reader's position before that field.
AtypAddrPort DecodeAtypAddrPort(BytesReader& reader);

}  // namespace tarv::util::network
