// The Trojan request that follows the 56-byte credential on an authenticated connection, and its relay.
//
// Request, client to server (after the credential):
//
//   +------+-----+------------------------+------+---------
//   | CRLF | CMD | ATYP | ADDR     | PORT | CRLF | payload ...
//   +------+-----+------------------------+------+---------
//   |  2   |  1  |  1   | 4/1+N/16 |  2   |  2   |
//
//   CMD 1 connect (TCP), 3 UDP associate. ATYP 1 IPv4, 3 domain (length byte N, then N bytes), 4 IPv6; the
//   port is big-endian. Neither CRLF is checked (clients differ in what they send there).
//
// UDP frame, client to server (repeated):            UDP frame, server to client (one per datagram):
//
//   +------+----------+------+--------+------+----       +------+--------+------+--------+------+----
//   | ATYP | ADDR     | PORT | LENGTH | CRLF | ..        | ATYP | ADDR   | PORT | LENGTH | CRLF | ..
//   +------+----------+------+--------+------+----       +------+--------+------+--------+------+----
//   |  1   | 4/1+N/16 |  2   |   2    |  2   | L         |  1   | 4 / 16 |  2   |   2    |  2   | L
//
//   LENGTH is big-endian, at most 8192. The server writes ATYP 1 for an IPv4 sender (IPv4-mapped IPv6 senders
//   included) and 4 otherwise; its header is 11 or 23 bytes.
//
// Every byte read from or written to the client is counted into the user (upload / download) by the session's
// counting stream; a header field, read whole with ReadField, is counted whole once its read has begun.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include "server/first_bytes.h"
#include "server/session/session.h"
#include "util/network/addr.h"

namespace tarv::server::trojan {

namespace net = boost::asio;

inline constexpr uint8_t kTrojanCmdConnect = 1;
inline constexpr uint8_t kTrojanCmdUdpAssociate = 3;
// The largest UDP payload a frame may carry (either way; a longer datagram from a target is cut to it).
inline constexpr size_t kTrojanMaxUdpPayload = 8192;
// The largest server-to-client UDP frame header (IPv6 sender).
inline constexpr size_t kTrojanUdpHeaderMax = 23;

// ---- parsers over the bytes received so far (no I/O) ----

enum class ParseStatus {
  kNeedMore,  // a valid beginning; read the field that ends at `wanted` and parse again
  kOk,        // a whole header of `consumed` bytes
  kBad,       // an invalid address type (`ec`: "addr type wrong: %d")
};

// What a header parse found. `wanted` is the end of the next field (2 for the first CRLF, 3 for the command, then
// the address block's type, address, domain length and name, port, then its CRLF): the reader reads one field at
// a time, which the counting stream bills whole once its read has begun, so a stream cut in the middle of a field
// counts up to that field's end. `wanted` never reaches past the header's end, so reading exactly up to it never
// consumes payload.
struct TrojanHeaderParse {
  ParseStatus status = ParseStatus::kNeedMore;
  size_t wanted = 0;
  size_t consumed = 0;
  uint8_t cmd = 0;
  util::network::AtypAddrPort target;  // atyp, addr, port (count and ec as the block reader left them)
  boost::system::error_code ec;
};

// Whether `prefix`, the first bytes of a connection, could begin a request: the credential is 56 lower-case hex
// digits, so any other byte among them rules it out at once; kComplete at 56. The separator after it is not judged
// (clients differ there, and an unknown credential is refused by its look-up anyway).
HeadVerdict JudgeTrojanHead(std::span<const uint8_t> prefix);

// The request header: CRLF, command, address block, CRLF.
TrojanHeaderParse ParseTrojanHeader(std::span<const uint8_t> data);

// A client UDP frame header: address block, length, CRLF. `length` is set once kOk.
struct TrojanUdpFrameParse {
  ParseStatus status = ParseStatus::kNeedMore;
  size_t wanted = 0;
  size_t consumed = 0;
  util::network::AtypAddrPort target;
  uint16_t length = 0;
  boost::system::error_code ec;
};
TrojanUdpFrameParse ParseTrojanUdpFrameHeader(std::span<const uint8_t> data);

// The server-to-client frame header for a datagram of `payloadLength` bytes from `sender`;
// returns its length (11 or 23).
size_t WriteTrojanUdpHeader(const net::ip::udp::endpoint& sender, size_t payloadLength,
                            std::span<uint8_t, kTrojanUdpHeaderMax> out);

// ---- request handling ----

struct TrojanRequest {
  uint8_t Cmd = 0;
  session::Target Target;  // the connect target (command 1); a UDP association's frames name their own

  // What the session is handed: the target (command 1) or the UDP association's relay (command 3); none, with
  // "cmd wrong: <cmd>" logged, for another command.
  std::optional<session::Handover> HandOver(serveruser::Admission admission, session::CountingStreamPtr client) const;
};

// Reads the request that follows the credential through the counting stream (every header byte counted, also
// when the read fails, as described above). The error is the failing read's or "addr type wrong: %d".
net::awaitable<boost::system::result<TrojanRequest>> ParseTrojanRequest(session::CountingStream& stream);

// The UDP association: client frames out as datagrams, each destination screened; datagrams back as frames.
net::awaitable<void> RelayUdpAssociate(session::Session& session);

}  // namespace tarv::server::trojan
