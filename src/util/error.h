// Error codes of the connection plumbing, so callers and tests compare codes rather than texts.
#pragma once

#include <cstdint>
#include <type_traits>

#include <boost/system/error_code.hpp>

namespace tarv::util {

enum class Errc {
  // A BytesReader read past the end of its data. Its text is empty on purpose: callers print it as it is.
  kOutOfData = 1,
  // A WebSocket buffer has no raw connection to hand out.
  kWebSocketNoConn,
  // A listener with the PROXY protocol on got no valid header from the client.
  kBadProxyHeader,
};

const boost::system::error_category& ErrorCategory();

inline boost::system::error_code make_error_code(Errc e) { return {static_cast<int>(e), ErrorCategory()}; }

// "addr type wrong: %d" for an invalid address type byte (0 included, hence the offset inside).
boost::system::error_code MakeAddrTypeError(uint8_t type);
// The type byte carried by an error made by MakeAddrTypeError, or -1 for any other error.
int AddrTypeOf(const boost::system::error_code& ec);

}  // namespace tarv::util

template <>
struct boost::system::is_error_code_enum<tarv::util::Errc> : std::true_type {};
