// The VLESS header parser and its errors (no I/O).
#include "server/vless/vless_header.h"

#include <fmt/format.h>

#include "addons.pb.h"
#include "util/helpers.h"

namespace tarv::server::vless {

namespace {

class Category : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "vless"; }
  std::string message(int ev) const override {
    const int value = ev >> 8;
    switch (VLESSErrc(ev & 0xff)) {
      case VLESSErrc::kAddrTypeWrong:
        return fmt::format("wrong addr type: {}", value);
      case VLESSErrc::kAddonsInvalid:
        return "invalid addons";
      case VLESSErrc::kCmdWrong:
        return fmt::format("cmd wrong: {}", value);
      case VLESSErrc::kUnknownFlow:
        return "unknown request flow";
      case VLESSErrc::kNotXtls:
        return "failed to use flow, maybe is not \"xtls\"";
      case VLESSErrc::kFlowNoUdp:
        return "flow doesn't support UDP";
      case VLESSErrc::kFlowNoMux:
        return "flow doesn't support Mux";
      case VLESSErrc::kMuxUnavailable:
        return "mux not available";
      case VLESSErrc::kUdpTooLong:
        return "udp packet too long";
    }
    return "vless error";
  }
};

}  // namespace

const boost::system::error_category& VLESSCategory() {
  static const Category category;
  return category;
}

boost::system::error_code DecodeAddonsFlow(std::span<const uint8_t> block, std::string& flow) {
  protos::Addons addons;
  if (!addons.ParseFromArray(block.data(), int(block.size()))) return make_error_code(VLESSErrc::kAddonsInvalid);
  flow = std::move(*addons.mutable_flow());
  return {};
}

HeadVerdict JudgeVLESSHead(std::span<const uint8_t> prefix) {
  return prefix.size() >= kAuthSize ? HeadVerdict::kComplete : HeadVerdict::kNeedMore;
}

VLESSHeaderParse ParseVLESSHeader(std::span<const uint8_t> data) {
  VLESSHeaderParse p;
  if (data.empty()) {
    p.wanted = 1;
    return p;
  }
  const size_t addonsEnd = 1 + size_t(data[0]);
  const size_t cmdAt = addonsEnd;
  if (data.size() <= cmdAt) {
    p.wanted = cmdAt + 1;
    return p;
  }
  if (data[0] > 0) {
    if (auto ec = DecodeAddonsFlow(data.subspan(1, addonsEnd - 1), p.flow)) {
      p.status = ParseStatus::kBad;
      p.ec = ec;
      return p;
    }
  }
  p.cmd = data[cmdAt];
  if (p.cmd == kCmdMux) {
    p.status = ParseStatus::kOk;
    p.consumed = p.wanted = cmdAt + 1;
    return p;
  }
  const size_t portAt = cmdAt + 1;
  const size_t atypAt = portAt + 2;
  if (data.size() <= atypAt) {
    p.wanted = atypAt + 1;
    return p;
  }
  p.port = uint16_t(data[portAt] << 8 | data[portAt + 1]);
  p.atyp = data[atypAt];
  const size_t addrAt = atypAt + 1;
  size_t end = 0;
  switch (p.atyp) {
    case kAtypIPv4:
      end = addrAt + 4;
      break;
    case kAtypIPv6:
      end = addrAt + 16;
      break;
    case kAtypDomain:
      if (data.size() <= addrAt) {
        p.wanted = addrAt + 1;
        return p;
      }
      end = addrAt + 1 + data[addrAt];
      break;
    default:
      p.status = ParseStatus::kBad;
      p.ec = MakeVLESSError(VLESSErrc::kAddrTypeWrong, p.atyp);
      return p;
  }
  p.wanted = end;
  if (data.size() < end) return p;
  switch (p.atyp) {
    case kAtypIPv4:
      p.addr = util::IPv4Text(data.subspan(addrAt).first<4>());
      break;
    case kAtypIPv6:
      p.addr = util::IPv6Text(data.subspan(addrAt).first<16>());
      break;
    default:
      p.addr.assign(reinterpret_cast<const char*>(data.data()) + addrAt + 1, end - addrAt - 1);
  }
  p.status = ParseStatus::kOk;
  p.consumed = end;
  return p;
}

}  // namespace tarv::server::vless
