// Error codes of Shadowsocks request handling, so that callers and tests compare codes rather than texts.
#pragma once

#include <type_traits>

#include <boost/system/error_code.hpp>

namespace tarv::server::shadowsocks {

enum class SSErrc {
  // The salt was seen before (a replayed stream or datagram): "salt repeated".
  kSaltRepeated = 1,
  // No user's key opened the first sealed block: "cipher: message authentication failed".
  kDecrypt,
  // The port has no user to try at all.
  kNoUser,
  // The matched user is no longer served (removed meanwhile, or not a user of this port). Its text is empty.
  kUserGone,
  // A chunk longer than the relay block.
  kChunkTooLarge,
};

const boost::system::error_category& SSErrorCategory();

inline boost::system::error_code make_error_code(SSErrc e) { return {static_cast<int>(e), SSErrorCategory()}; }

}  // namespace tarv::server::shadowsocks

template <>
struct boost::system::is_error_code_enum<tarv::server::shadowsocks::SSErrc> : std::true_type {};
