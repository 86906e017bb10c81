// The Shadowsocks UDP packet, both ways:
//
//   +--------+---------------------------------------------+
//   |  salt  |  AEAD(subkey(salt), nonce 0)(addr ‖ data) ‖ tag |
//   +--------+---------------------------------------------+
//    16/24/32               variable                      16
//
// addr is the SOCKS-style target block (1 IPv4, 3 domain, 4 IPv6; big-endian port): the destination from the
// client, the source of the reply towards it. Pure functions on spans; the sockets are the server's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include <boost/asio/ip/udp.hpp>
#include <boost/system/result.hpp>

#include "server/shadowsocks/ip_user_cache.h"
#include "server/shadowsocks/shadowsocks_user.h"
#include "server/shadowsocks/ss_user_table.h"

namespace tarv::server::shadowsocks {

// Receive and reply buffers of the UDP path.
inline constexpr size_t kSSUdpBufferSize = 17000;
// Where a reply's data is received in its buffer: room in front for the largest salt and address (IPv6: 19).
inline constexpr size_t kSSReplyDataOffset = kSSMaxSaltSize + 19;
// The largest reply that still fits in the buffer with its tag; larger ones are dropped.
inline constexpr size_t kSSMaxReplyData = kSSUdpBufferSize - kSSReplyDataOffset - kSSTagSize;

struct UnpackedUdp {
  std::span<uint8_t> payload;  // the opened addr ‖ data, a view into the caller's out buffer
  ShadowsocksUserPtr user;
};

// Finds the user whose key opens the packet: the users cached for `ip` first, then the port's other users. Each
// salt length is checked once against the salt filter ("salt repeated" stops the search). On a match the cache
// entry is refreshed (or the user entered) and the salt remembered. The user must be one of the port's users.
// out must hold at least packet.size() bytes. Errors: SSErrc::kSaltRepeated, kDecrypt, kNoUser, kUserGone.
// May throw std::runtime_error from the salt filter's first use (a bad setting).
boost::system::result<UnpackedUdp> unpackUdp(IpUserCache& cache, const std::string& ip, std::span<const uint8_t> packet,
                                             const SSUserTable& table, std::span<uint8_t> out);

// Seals the reply received into buf (kSSUdpBufferSize bytes) at kSSReplyDataOffset, n bytes, from `source`:
// puts the source address and a fresh salt in front and the tag behind. Returns the packet to send (a view into
// buf), or an empty span when it cannot be made (data too large, no AEAD, no random bytes).
std::span<const uint8_t> SealUdpReply(const SSCredential& cred, std::span<uint8_t> buf, size_t n,
                                      const boost::asio::ip::udp::endpoint& source);

// Seals one packet the way a client does (tests, benchmarks, fuzzing): salt ‖ sealed(payload) ‖ tag.
std::vector<uint8_t> SealUdpPacket(const SSCredential& cred, std::span<const uint8_t> salt,
                                   std::span<const uint8_t> payload);

}  // namespace tarv::server::shadowsocks
