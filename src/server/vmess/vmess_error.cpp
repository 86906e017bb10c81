#include "server/vmess/vmess_error.h"

#include <string>

#include <fmt/format.h>

namespace tarv::server::vmess {

namespace {

class Category : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "vmess"; }
  std::string message(int ev) const override {
    const int value = ev >> 8;
    switch (VMessErrc(ev & 0xff)) {
      case VMessErrc::kVersionWrong:
        return fmt::format("vmess version wrong: {}", value);
      case VMessErrc::kOptsNotSupported:
        return "not support opts:0";
      case VMessErrc::kFnvSumWrong:
        return "fnv sum wrong";
      case VMessErrc::kInvalidSec:
        return "invalid sec";
      case VMessErrc::kCmdWrong:
        return fmt::format("cmd wrong: {}", value);
      case VMessErrc::kAuthFailed:
        return "cipher: message authentication failed";
      case VMessErrc::kChunkTooLong:
        return "chunk length out of range";
    }
    return "vmess error";
  }
};

}  // namespace

const boost::system::error_category& VMessCategory() {
  static const Category category;
  return category;
}

}  // namespace tarv::server::vmess
