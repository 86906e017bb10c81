// Mux frames: many sub-connections, each to its own TCP or UDP target, inside one decrypted VMess or VLESS
// stream. The codec only (no I/O); mux_session.h drives it.
//
// Frame, either way (integers big-endian):
//
//   +----------+----+--------+--------+-----+------+------+----------+--------+------+
//   | META LEN | ID | STATUS | OPTION | NET | PORT | ATYP | ADDR     | LENGTH | DATA |
//   +----------+----+--------+--------+-----+------+------+----------+--------+------+
//   |    2     | 2  |   1    |   1    |  1  |  2   |  1   | 4/1+N/16 |   2    |  L   |
//
//   NET, PORT, ATYP and ADDR only with STATUS 1 (New). LENGTH and DATA only with OPTION bit 0x01; L is at most
//   17000. META LEN is read and not used (the fields follow from STATUS). STATUS 1 New, 2 Keep, 3 End,
//   4 KeepAlive. NET 1 TCP, 2 UDP. ATYP 1 IPv4, 2 domain (length byte N, then N bytes), 3 IPv6.
//
// The server writes two kinds: data (META LEN 4, ID, 2, 0x01, LENGTH, DATA: 8 header bytes then up to 16992
// data bytes) and close (META LEN 4, ID, 3, 0: 6 bytes).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <type_traits>

#include <boost/system/error_code.hpp>

namespace tarv::server::mux {

enum MuxCmdType : uint8_t { kMuxNew = 1, kMuxKeep = 2, kMuxEnd = 3, kMuxKeepAlive = 4 };
enum MuxNetType : uint8_t { kMuxTcp = 1, kMuxUdp = 2 };
inline constexpr uint8_t kMuxAddrIPv4 = 1;
inline constexpr uint8_t kMuxAddrDomain = 2;
inline constexpr uint8_t kMuxAddrIPv6 = 3;
inline constexpr uint8_t kMuxOptData = 0x01;

// The session's block: the most data a frame may carry, and the most of a whole frame the server writes.
inline constexpr size_t kMuxBlock = 17000;
inline constexpr size_t kMuxMaxData = 17000;
inline constexpr size_t kMuxDataHeader = 8;
inline constexpr size_t kMuxMaxWriteData = kMuxBlock - kMuxDataHeader;  // 16992
inline constexpr size_t kMuxCloseFrame = 6;
// The longest frame header: New with a 255-byte name and a data length.
inline constexpr size_t kMuxMaxHeader = 2 + 2 + 1 + 1 + 1 + 2 + 1 + 1 + 255 + 2;

enum class MuxErrc {
  kCmdWrong = 1,   // "mux cmd wrong"
  kAddrTypeWrong,  // "mux addr type wrong"
  kNetTypeError,   // "mux net type error"
  kDataTooLong,    // "mux data length out of range"
};
const boost::system::error_category& MuxCategory();
inline boost::system::error_code make_error_code(MuxErrc e) { return {int(e), MuxCategory()}; }

// One decoded frame header (its data is not part of it).
struct MuxRequest {
  uint16_t id = 0;
  uint8_t cmd = 0;       // MuxCmdType
  uint8_t netType = 0;   // MuxNetType, New only
  bool optD = false;     // a data block follows
  uint8_t addrType = 0;  // New only
  std::string addr;      // IPv4 dotted, IPv6 canonical (IPv4-mapped: dotted) or the name's bytes; New only
  uint16_t port = 0;     // New only
  uint16_t dataLength = 0;
};

enum class MuxParseStatus {
  kNeedMore,  // a valid beginning: have at least `wanted` bytes and parse again
  kOk,        // a whole header of `consumed` bytes
  kBad,       // `ec`: "mux cmd wrong" or "mux addr type wrong"
};

struct MuxFrameParse {
  MuxParseStatus status = MuxParseStatus::kNeedMore;
  size_t wanted = 0;  // never beyond the header's end, so reading up to it never takes data bytes
  size_t consumed = 0;
  MuxRequest request;
  boost::system::error_code ec;
};

// Parses the frame header at the start of `data`. A data length above 17000 is reported as read; the session
// refuses it.
MuxFrameParse ParseMuxFrameHeader(std::span<const uint8_t> data);

// The 8-byte header of a server data frame carrying n bytes (n <= 16992).
void WriteMuxDataHeader(uint16_t id, size_t n, std::span<uint8_t, kMuxDataHeader> out);
// The 6-byte close frame.
void WriteMuxCloseFrame(uint16_t id, std::span<uint8_t, kMuxCloseFrame> out);

}  // namespace tarv::server::mux

template <>
struct boost::system::is_error_code_enum<tarv::server::mux::MuxErrc> : std::true_type {};
