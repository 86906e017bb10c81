// An authenticated VMess connection: reading its request header (legacy or AEAD envelope, vmess_header.h) and
// relaying its data stream (vmess_stream.h) to a TCP target or as UDP datagrams.
//
// Byte accounting: the server counts the 16 authentication bytes; the header is not counted. Upload counts every
// length field and every chunk body read from the client (tag and padding included), download every chunk
// written (length field included; the response header is not counted). All through the user's limiters.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include "server/vmess/vmess_crypto.h"
#include "server/vmess/vmess_header.h"
#include "server/vmess/vmess_user.h"

namespace tarv::util {
class Buffer;
}
namespace tarv::server::mux {
struct MuxScreen;
}

namespace tarv::server::vmess {

namespace net = boost::asio;

// Who a connection's first 16 bytes authenticated, and how.
struct VMessAuthInfo {
  VMessUserPtr VMessUser;
  uint32_t Time = 0;  // the hash's second (legacy) or the low 32 bits of the ID's time (AEAD)
  bool IsVMessAEAD = false;
  Bytes16 EAUID{};  // the AEAD authentication ID, or the legacy hash, as received

  // The command key of the user's first ID (alter IDs share it); none when the user has no IDs any more.
  std::optional<Bytes16> GetCmdKey() const { return VMessUser ? VMessUser->GetCmdKey() : std::nullopt; }
  // The legacy header IV.
  Bytes16 GetIV() const { return LegacyHeaderIv(Time); }
};

// Client block: the largest chunk body accepted. Server block: room for the response header, the length field,
// at most 15000 bytes of TCP payload (16000 of a datagram), the tag and the padding.
inline constexpr size_t kClientBlock = 17000;
inline constexpr size_t kServerBlock = 16384;
inline constexpr size_t kMaxTcpPayload = 15000;
inline constexpr size_t kMaxUdpPayload = 16000;

struct VMessRequest {
  RequestHeader Header;  // Header.addr is replaced by the resolved IP text before StartHandle
  VMessUserPtr vmessUser;
  bool isVMessAEAD = false;
  // How the sub-connections of a Mux request (command 3) screen their targets; without it a Mux request ends.
  std::shared_ptr<const mux::MuxScreen> muxScreen;

  uint8_t AddrType() const { return Header.addrType; }
  const std::string& Addr() const { return Header.addr; }
  uint16_t Port() const { return Header.port; }
  uint8_t Cmd() const { return Header.cmd; }

  // Relays until the first direction ends and returns the error that ended it ("cmd wrong: %d" for an unknown
  // command); a Mux request runs its session until the client stream ends. Closes the target connection or
  // socket; the caller closes the client.
  net::awaitable<boost::system::error_code> StartHandle(std::shared_ptr<util::Buffer> client);
};

// Reads the request header that follows the 16 authentication bytes, in the envelope `auth` says.
net::awaitable<boost::system::result<VMessRequest>> ParseVMessRequest(util::Buffer& buffer, const VMessAuthInfo& auth);

}  // namespace tarv::server::vmess
