#include "util/network/addr.h"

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

net::awaitable<AtypAddrPort> ReadAtypAddrPort(Buffer& buffer) {
  // Each co_await stands in a statement of its own: g++ 12 miscompiles some co_await inside conditions.
  AtypAddrPort res;
  res.count = 1;
  auto type = co_await buffer.ReadUInt8();
  if (!Take(std::move(type), res.atyp, res)) co_return res;
  std::string addr;
  int64_t whole = 0;
  switch (res.atyp) {
    case 1: {
      res.count = 5;
      auto ip = co_await buffer.ReadIPv4();
      if (!Take(std::move(ip), addr, res)) co_return res;
      whole = 7;
      break;
    }
    case 3: {
      res.count = 2;
      uint8_t len = 0;
      auto lenRead = co_await buffer.ReadUInt8();
      if (!Take(std::move(lenRead), len, res)) co_return res;
      res.count = int64_t(len) + 2;
      auto name = co_await buffer.ReadString(len);
      if (!Take(std::move(name), addr, res)) co_return res;
      whole = int64_t(len) + 4;
      break;
    }
    case 4: {
      res.count = 17;
      auto ip = co_await buffer.ReadIPv6();
      if (!Take(std::move(ip), addr, res)) co_return res;
      whole = 19;
      break;
    }
    default:
      res.ec = MakeAddrTypeError(res.atyp);
      co_return res;
  }
  res.count = whole;
  res.addr = std::move(addr);
  auto port = co_await buffer.ReadUInt16();
  Take(std::move(port), res.port, res);
  co_return res;
}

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

}  // namespace tarv::util::network
