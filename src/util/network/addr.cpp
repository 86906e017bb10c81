#include "util/network/addr.h"

#include <cstring>

#include "util/error.h"

namespace tarv::util::network {

namespace {

// Stores a successful read or records its error.
template <typename T>
bool Take(boost::system::result<T>&& r, T& out, AtypAddrPort& res) {
  if (!r) {
    res.ec = r.error();
    return false;
  }
  out = std::move(*r);
  return true;
}

}  // namespace

AtypAddrPort DecodeAtypAddrPort(BytesReader& reader) {
  AtypAddrPort res;
  res.count = 1;
  if (!Take(reader.ReadUInt8(), res.atyp, res)) return res;
  std::string addr;
  int64_t whole = 0;
  switch (res.atyp) {
    case 1:
      res.count = 5;
      if (!Take(reader.ReadIPv4(), addr, res)) return res;
      whole = 7;
      break;
    case 3: {
      res.count = 2;
      uint8_t len = 0;
      if (!Take(reader.ReadUInt8(), len, res)) return res;
      res.count = int64_t(len) + 2;
      if (!Take(reader.ReadString(len), addr, res)) return res;
      whole = int64_t(len) + 4;
      break;
    }
    case 4:
      res.count = 17;
      if (!Take(reader.ReadIPv6(), addr, res)) return res;
      whole = 19;
      break;
    default:
      res.ec = MakeAddrTypeError(res.atyp);
      return res;
  }
  res.count = whole;
  res.addr = std::move(addr);
  Take(reader.ReadUInt16(), res.port, res);
  return res;
}

size_t EncodeAtypAddrPort(const net::ip::udp::endpoint& ep, std::span<uint8_t, kMaxEndpointBlock> out) {
  net::ip::address addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
  size_t at = 0;
  if (addr.is_v4()) {
    out[at++] = 1;
    const auto bytes = addr.to_v4().to_bytes();
    std::memcpy(&out[at], bytes.data(), bytes.size());
    at += bytes.size();
  } else {
    out[at++] = 4;
    const auto bytes = addr.to_v6().to_bytes();
    std::memcpy(&out[at], bytes.data(), bytes.size());
    at += bytes.size();
  }
  out[at++] = uint8_t(ep.port() >> 8);
  out[at++] = uint8_t(ep.port());
  return at;
}

}  // namespace tarv::util::network
