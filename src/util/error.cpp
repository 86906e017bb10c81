#include "util/error.h"

#include <string>

#include <fmt/format.h>

namespace tarv::util {
namespace {

class UtilCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "tarv.util"; }
  std::string message(int ev) const override {
    switch (static_cast<Errc>(ev)) {
      case Errc::kOutOfData:
        return "";
      case Errc::kWebSocketNoConn:
        return "websocket not support GetConn()";
      case Errc::kBadProxyHeader:
        return "invalid PROXY protocol header";
    }
    return "unknown error";
  }
};

// The value is the type byte + 1, so that type 0 is still an error (value 0 means success).
class AddrTypeCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "tarv.addr_type"; }
  std::string message(int ev) const override { return fmt::format("addr type wrong: {}", ev - 1); }
};

const AddrTypeCategory& AddrTypeCat() {
  static const AddrTypeCategory cat;
  return cat;
}

}  // namespace

const boost::system::error_category& ErrorCategory() {
  static const UtilCategory cat;
  return cat;
}

boost::system::error_code MakeAddrTypeError(uint8_t type) { return {int(type) + 1, AddrTypeCat()}; }

int AddrTypeOf(const boost::system::error_code& ec) { return ec.category() == AddrTypeCat() ? ec.value() - 1 : -1; }

}  // namespace tarv::util
