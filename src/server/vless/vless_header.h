// The VLESS request header and UDP packets as bytes (no I/O).
//
// Request, client to server:
//
//   +-----+------+-----+--------+-----+------+------+-----------+---------
//   | VER | UUID | A   | ADDONS | CMD | PORT | ATYP | ADDR      | payload ...
//   +-----+------+-----+--------+-----+------+------+-----------+---------
//   |  1  |  16  |  1  |   A    |  1  |  2   |  1   | 4/1+N/16  |
//
//   The server reads VER and UUID itself; the parser here starts at A. ADDONS is a protobuf `Addons` message
//   (addons.proto), absent when A is 0. CMD 1 TCP, 2 UDP, 3 Mux; a Mux request ends after CMD. ATYP 1 IPv4,
//   2 domain (length byte N, then N bytes), 3 IPv6. PORT is big-endian. VER is echoed, never checked.
//
// Response, server to client, once, in front of the first bytes back:  VER, 0 (no response addons).
//
// UDP packet, both directions after the header:  a big-endian length L (2 bytes), then L bytes of datagram.
// Client packets carry no address: every datagram goes to the request's target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include <boost/system/error_code.hpp>

#include "server/first_bytes.h"

namespace tarv::server::vless {

inline constexpr uint8_t kCmdTcp = 1;
inline constexpr uint8_t kCmdUdp = 2;
inline constexpr uint8_t kCmdMux = 3;

inline constexpr uint8_t kAtypIPv4 = 1;
inline constexpr uint8_t kAtypDomain = 2;
inline constexpr uint8_t kAtypIPv6 = 3;

inline constexpr std::string_view kFlowOrigin = "xtls-rprx-origin";
inline constexpr std::string_view kFlowDirect = "xtls-rprx-direct";

// Version byte and UUID, read by the server before the parser's part.
inline constexpr size_t kAuthSize = 17;
// The longest header after VER and UUID: addons, command, port, a 255-byte name.
inline constexpr size_t kMaxHeader = 1 + 255 + 1 + 2 + 1 + 1 + 255;
// The largest UDP datagram a client packet may carry, and the one the target may send back (room for the
// length field in a block of the same size).
inline constexpr size_t kMaxUdpPayload = 8192;
inline constexpr size_t kMaxUdpDownPayload = kMaxUdpPayload - 2;

enum class VLESSErrc {
  kAddrTypeWrong = 1,  // "wrong addr type: %d"
  kAddonsInvalid,      // "invalid addons"
  kCmdWrong,           // "cmd wrong: %d"
  kUnknownFlow,        // "unknown request flow"
  kNotXtls,            // "failed to use flow, maybe is not \"xtls\""
  kFlowNoUdp,          // "flow doesn't support UDP"
  kFlowNoMux,          // "flow doesn't support Mux"
  kMuxUnavailable,     // "mux not available"
  kUdpTooLong,         // "udp packet too long"
};
const boost::system::error_category& VLESSCategory();
inline boost::system::error_code make_error_code(VLESSErrc e) { return {int(e), VLESSCategory()}; }
// An error that names a byte value: kAddrTypeWrong or kCmdWrong.
inline boost::system::error_code MakeVLESSError(VLESSErrc e, uint8_t value) {
  return {int(e) | (int(value) << 8), VLESSCategory()};
}
inline int VLESSErrcOf(const boost::system::error_code& ec) {
  return &ec.category() == &VLESSCategory() ? (ec.value() & 0xff) : 0;
}

enum class ParseStatus {
  kNeedMore,  // a valid beginning: read until the data holds `wanted` bytes and parse again
  kOk,        // a whole header of `consumed` bytes
  kBad,       // invalid (`ec`)
};

struct VLESSHeaderParse {
  ParseStatus status = ParseStatus::kNeedMore;
  // Never past the header's end, so reading exactly up to it never consumes payload.
  size_t wanted = 0;
  size_t consumed = 0;
  std::string flow;  // Addons.Flow, empty without addons
  uint8_t cmd = 0;
  uint8_t atyp = 0;  // 0 for Mux
  std::string addr;  // IPv4 dotted, IPv6 canonical, or the name's bytes as they are
  uint16_t port = 0;
  boost::system::error_code ec;
};

// Whether `prefix`, the first bytes of a connection, could begin a request: the version (echoed, never checked)
// and a UUID, which only the user table can judge, so no prefix is ruled out here; kComplete at kAuthSize.
HeadVerdict JudgeVLESSHead(std::span<const uint8_t> prefix);

// Parses the header from the addons length on (the bytes after VER and UUID received so far).
VLESSHeaderParse ParseVLESSHeader(std::span<const uint8_t> data);

// Decodes an `Addons` message; the flow, or kAddonsInvalid for bytes that are not a valid message.
boost::system::error_code DecodeAddonsFlow(std::span<const uint8_t> block, std::string& flow);

// The UDP length field.
inline uint16_t UdpLength(std::span<const uint8_t, 2> b) { return uint16_t(b[0] << 8 | b[1]); }
inline void PutUdpLength(size_t n, std::span<uint8_t, 2> out) {
  out[0] = uint8_t(n >> 8);
  out[1] = uint8_t(n);
}

}  // namespace tarv::server::vless

template <>
struct boost::system::is_error_code_enum<tarv::server::vless::VLESSErrc> : std::true_type {};
