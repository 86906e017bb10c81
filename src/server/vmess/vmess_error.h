// Error codes of the VMess codec, so that callers and tests compare codes; the texts are the ones logged.
// Codes that name a value (the version byte, the command) carry it above the low 8 bits.
#pragma once

#include <cstdint>
#include <type_traits>

#include <boost/system/error_code.hpp>

namespace tarv::server::vmess {

enum class VMessErrc {
  kVersionWrong = 1,  // "vmess version wrong: %d"
  kOptsNotSupported,  // "not support opts:0"
  kFnvSumWrong,       // "fnv sum wrong"
  kInvalidSec,        // "invalid sec"
  kCmdWrong,          // "cmd wrong: %d"
  kAuthFailed,        // "cipher: message authentication failed"
  kChunkTooLong,      // "chunk length out of range"
};

const boost::system::error_category& VMessCategory();

inline boost::system::error_code make_error_code(VMessErrc e) { return {int(e), VMessCategory()}; }
// An error that names a byte value: kVersionWrong or kCmdWrong.
inline boost::system::error_code MakeVMessError(VMessErrc e, uint8_t value) {
  return {int(e) | (int(value) << 8), VMessCategory()};
}
// The kind of a VMess error without its value; 0 for other errors.
inline int VMessErrcOf(const boost::system::error_code& ec) {
  return &ec.category() == &VMessCategory() ? (ec.value() & 0xff) : 0;
}

}  // namespace tarv::server::vmess

template <>
struct boost::system::is_error_code_enum<tarv::server::vmess::VMessErrc> : std::true_type {};
