// An authenticated VMess connection: reading its request header (legacy or AEAD envelope, vmess_header.h) and
// relaying its data stream (vmess_stream.h) to a TCP target or as UDP datagrams.
//
// Byte accounting: the 16 authentication bytes count; the request header does not. Upload counts every length
// field and every chunk body read from the client (tag and padding included; of the end chunk its length field),
// download every chunk written (length field included; the response header is not counted). All through the
// session's counting stream.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include "server/session/session.h"
#include "server/vmess/vmess_crypto.h"
#include "server/vmess/vmess_header.h"
#include "server/vmess/vmess_user.h"

namespace tarv::util {
class Buffer;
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
  RequestHeader Header;
  VMessUserPtr vmessUser;
  bool isVMessAEAD = false;

  uint8_t AddrType() const { return Header.addrType; }
  const std::string& Addr() const { return Header.addr; }
  uint16_t Port() const { return Header.port; }
  uint8_t Cmd() const { return Header.cmd; }

  // What the session is handed: the target and the relay of the command (TCP, UDP, or Mux, whose session runs
  // until the client stream ends), with VMess's debug lines for the screening; "cmd wrong: %d" for another
  // command.
  boost::system::result<session::Handover> HandOver(serveruser::Admission admission,
                                                    session::CountingStreamPtr client) const;
};

// Reads the request header that follows the 16 authentication bytes, in the envelope `auth` says.
net::awaitable<boost::system::result<VMessRequest>> ParseVMessRequest(util::Buffer& buffer, const VMessAuthInfo& auth);

}  // namespace tarv::server::vmess
