// An authenticated VLESS connection: the rest of its request header (vless_header.h), the flow it asks for, and
// the relay of its TCP stream, UDP packets or Mux frames, handed to the session.
//
// Byte accounting: VER and UUID (17 bytes) count; the rest of the header does not. Upload counts every byte read
// from the client after the header (UDP: the datagrams, not their length fields); download every byte written to
// it after the 2-byte response header (UDP: each datagram plus 2). All through the session's counting stream.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include "server/session/session.h"
#include "server/vless/vless_header.h"

namespace tarv::util {
class Buffer;
}

namespace tarv::server::vless {

namespace net = boost::asio;

struct VLESSRequest {
  uint8_t ver = 0;
  uint8_t cmd = 0;
  session::Target target;  // TCP or UDP; empty for Mux
  std::string Flow;        // Addons.Flow

  bool IsMux() const { return cmd == kCmdMux; }

  // Applies the flow the node asks for (`requiredFlow`) to the client's wire stream, then gives what the session
  // is handed: the target and the relay of the command. The error refuses the request ("unknown request flow",
  // "flow doesn't support UDP", ..., "cmd wrong: %d").
  boost::system::result<session::Handover> HandOver(serveruser::Admission admission, session::CountingStreamPtr client,
                                                    std::string_view requiredFlow) const;
};

// Reads the header after VER and UUID from the wire (not counted). The error is the failing read's, "invalid
// addons" or "wrong addr type: %d".
net::awaitable<boost::system::result<VLESSRequest>> ParseVLESSRequest(uint8_t version, util::Buffer& buffer);

}  // namespace tarv::server::vless
