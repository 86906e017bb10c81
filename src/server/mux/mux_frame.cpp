#include "server/mux/mux_frame.h"

#include <boost/asio/ip/address_v6.hpp>

namespace tarv::server::mux {

namespace {

class Category : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "mux"; }
  std::string message(int ev) const override {
    switch (MuxErrc(ev)) {
      case MuxErrc::kCmdWrong:
        return "mux cmd wrong";
      case MuxErrc::kAddrTypeWrong:
        return "mux addr type wrong";
      case MuxErrc::kNetTypeError:
        return "mux net type error";
      case MuxErrc::kDataTooLong:
        return "mux data length out of range";
    }
    return "mux error";
  }
};

uint16_t Be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

std::string IPv4Text(const uint8_t* p) {
  return std::to_string(p[0]) + '.' + std::to_string(p[1]) + '.' + std::to_string(p[2]) + '.' + std::to_string(p[3]);
}

std::string IPv6Text(const uint8_t* p) {
  boost::asio::ip::address_v6::bytes_type b;
  std::copy(p, p + 16, b.begin());
  const boost::asio::ip::address_v6 a(b);
  // A mapped IPv4 address is that address: the refused destinations are written as IPv4.
  if (a.is_v4_mapped()) return IPv4Text(p + 12);
  return a.to_string();
}

}  // namespace

const boost::system::error_category& MuxCategory() {
  static const Category category;
  return category;
}

MuxFrameParse ParseMuxFrameHeader(std::span<const uint8_t> data) {
  MuxFrameParse p;
  auto need = [&](size_t n) {
    if (data.size() >= n) return false;
    p.wanted = n;
    return true;
  };
  size_t at = 6;
  if (need(at)) return p;
  MuxRequest& r = p.request;
  r.id = Be16(&data[2]);
  r.cmd = data[4];
  r.optD = (data[5] & kMuxOptData) != 0;
  switch (r.cmd) {
    case kMuxNew: {
      if (need(at + 4)) return p;
      r.netType = data[at];
      r.port = Be16(&data[at + 1]);
      r.addrType = data[at + 3];
      at += 4;
      switch (r.addrType) {
        case kMuxAddrIPv4:
          if (need(at + 4)) return p;
          r.addr = IPv4Text(&data[at]);
          at += 4;
          break;
        case kMuxAddrDomain: {
          if (need(at + 1)) return p;
          const size_t n = data[at];
          if (need(at + 1 + n)) return p;
          r.addr.assign(reinterpret_cast<const char*>(&data[at + 1]), n);
          at += 1 + n;
          break;
        }
        case kMuxAddrIPv6:
          if (need(at + 16)) return p;
          r.addr = IPv6Text(&data[at]);
          at += 16;
          break;
        default:
          p.status = MuxParseStatus::kBad;
          p.ec = MuxErrc::kAddrTypeWrong;
          return p;
      }
      break;
    }
    case kMuxKeep:
    case kMuxEnd:
    case kMuxKeepAlive:
      break;
    default:
      p.status = MuxParseStatus::kBad;
      p.ec = MuxErrc::kCmdWrong;
      return p;
  }
  if (r.optD) {
    if (need(at + 2)) return p;
    r.dataLength = Be16(&data[at]);
    at += 2;
  }
  p.status = MuxParseStatus::kOk;
  p.wanted = p.consumed = at;
  return p;
}

void WriteMuxDataHeader(uint16_t id, size_t n, std::span<uint8_t, kMuxDataHeader> out) {
  out[0] = 0;
  out[1] = 4;
  out[2] = uint8_t(id >> 8);
  out[3] = uint8_t(id);
  out[4] = kMuxKeep;
  out[5] = kMuxOptData;
  out[6] = uint8_t(n >> 8);
  out[7] = uint8_t(n);
}

void WriteMuxCloseFrame(uint16_t id, std::span<uint8_t, kMuxCloseFrame> out) {
  out[0] = 0;
  out[1] = 4;
  out[2] = uint8_t(id >> 8);
  out[3] = uint8_t(id);
  out[4] = kMuxEnd;
  out[5] = 0;
}

}  // namespace tarv::server::mux
