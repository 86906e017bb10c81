#include "server/shadowsocks/ss_error.h"

#include <string>

namespace tarv::server::shadowsocks {
namespace {

class Category : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "shadowsocks"; }
  std::string message(int ev) const override {
    switch (static_cast<SSErrc>(ev)) {
      case SSErrc::kSaltRepeated:
        return "salt repeated";
      case SSErrc::kDecrypt:
        return "cipher: message authentication failed";
      case SSErrc::kNoUser:
        return "no shadowsocks user on this port";
      case SSErrc::kUserGone:
        return "";
      case SSErrc::kChunkTooLarge:
        return "shadowsocks chunk larger than the block";
    }
    return "shadowsocks error";
  }
};

}  // namespace

const boost::system::error_category& SSErrorCategory() {
  static const Category category;
  return category;
}

}  // namespace tarv::server::shadowsocks
