// An authenticated VLESS connection: the rest of its request header (vless_header.h), the flow it asks for, and
// the relay of its TCP stream or UDP packets to the target.
//
// Byte accounting: the server counts VER and UUID (17 bytes); the rest of the header is not counted. Upload
// counts every byte read from the client after the header (UDP: the datagrams, not their length fields);
// download every byte written to it after the 2-byte response header (UDP: each datagram plus 2). All through
// the user's limiters.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include "server/base_server.h"
#include "server/mux/mux_session.h"
#include "server/vless/vless_header.h"
#include "server/vmess/vmess_user.h"
#include "util/network/conn.h"

namespace tarv::util {
class Buffer;
}

namespace tarv::server::vless {

namespace net = boost::asio;
using vmess::VMessUser;
using vmess::VMessUserPtr;

struct VLESSRequest {
  uint8_t ver = 0;
  uint8_t cmd = 0;
  uint8_t AddrType = 0;  // 1, 2 or 3; 0 for Mux
  std::string Addr;      // the server replaces a domain by its resolved IP text
  uint16_t Port = 0;
  std::string Flow;  // Addons.Flow
  VMessUserPtr vmessUser;
  std::shared_ptr<util::Buffer> clientBuffer;
  // The server whose rules, refused destinations and resolver Mux sub-connections use; held so that it
  // outlives the session.
  std::shared_ptr<BaseServer> server;
  // The flow the node asks for (`vless_flow`).
  std::string requiredFlow;

  bool IsMux() const { return cmd == kCmdMux; }

  // Applies the flow and runs the command until the connection ends; the error that ended it. Closes the target
  // connection or socket; the caller closes the client.
  net::awaitable<boost::system::error_code> StartHandle();

  // The Mux session's reader and writer: Read counts what it reads as upload; Write puts the response header
  // in front of the first data, counts the data as download and writes under the lock, so that sub-connections
  // writing from several tasks keep their frames whole.
  net::awaitable<util::network::IoResult> Read(std::span<uint8_t> block);
  net::awaitable<util::network::IoResult> Write(std::span<const uint8_t> data);

  // The response header, once: true when it is still to be sent (and marks it sent).
  bool TakeHeader() {
    if (isWriteHeader) return false;
    isWriteHeader = true;
    return true;
  }
  bool isWriteHeader = false;

 private:
  net::awaitable<boost::system::error_code> applyFlow();
};

// Reads the header after VER and UUID from `buffer` (not counted). The error is the failing read's, "invalid
// addons" or "wrong addr type: %d".
net::awaitable<boost::system::result<VLESSRequest>> ParseVLESSRequest(uint8_t version,
                                                                      std::shared_ptr<util::Buffer> buffer,
                                                                      VMessUserPtr user);

}  // namespace tarv::server::vless
