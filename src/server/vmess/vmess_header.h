// The VMess request header and its two envelopes, and the response header; parsing and sealing only, no I/O.
//
// Request header, once decrypted (integers big-endian):
//
//   +-----+---------+----------+---+-----+---------+-----+-----+------+------+----------+-----+-------+
//   | VER | DATA IV | DATA KEY | V | OPT | P | SEC | RSV | CMD | PORT | ATYP | ADDR     | PAD | FNV1a |
//   +-----+---------+----------+---+-----+---------+-----+-----+------+------+----------+-----+-------+
//   |  1  |   16    |    16    | 1 |  1  |    1    |  1  |  1  |  2   |  1   | 4/1+N/16 |  P  |   4   |
//
//   VER 1. OPT 0x01 chunk stream (required), 0x04 length masking, 0x08 padding. The high nibble of byte 35 is the
//   padding length P, the low one the security type. CMD 1 TCP, 2 UDP, 3 Mux (Mux: no PORT, ATYP, ADDR). ATYP 1
//   IPv4, 2 domain (length byte N, N bytes), 3 IPv6. FNV1a: 32-bit FNV-1a of every byte before it.
//
// Legacy envelope: AUTH (16, HMAC-MD5 of the time under one of the user's IDs) then the header under AES-128-CFB
// with the command key and the IV MD5(time x 4). AEAD envelope:
//
//   +---------+------------------+-------------+----------------------+
//   | AUTH ID | sealed length L  | CONN NONCE  | sealed header        |
//   +---------+------------------+-------------+----------------------+
//   |   16    |    2 + 16 tag    |      8      |      L + 16 tag      |
//
//   AUTH ID: AES-128 under KDF(cmd key, "AES Auth ID Encryption") of time (8) | random (4) | CRC-32 of those 12.
//   Both seals are AES-128-GCM with KDF-derived keys and nonces and the AUTH ID as additional data.
//
// Response header (server to client, before the first chunk): [V, 0, 0, 0], legacy: under AES-128-CFB with the
// response key and IV; AEAD: sealed length (2 + 16) then the sealed 4 bytes (4 + 16), 38 bytes in all.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/system/result.hpp>

#include "server/first_bytes.h"
#include "server/vmess/vmess_crypto.h"

namespace tarv::server::vmess {

inline constexpr uint8_t kCmdTcp = 1;
inline constexpr uint8_t kCmdUdp = 2;
inline constexpr uint8_t kCmdMux = 3;

inline constexpr uint8_t kSecAes128Cfb = 1;
inline constexpr uint8_t kSecAes128Gcm = 3;
inline constexpr uint8_t kSecChacha20Poly1305 = 4;
inline constexpr uint8_t kSecNone = 5;

inline constexpr uint8_t kOptChunkStream = 0x01;
inline constexpr uint8_t kOptChunkMasking = 0x04;
inline constexpr uint8_t kOptGlobalPadding = 0x08;

inline constexpr size_t kAuthSize = 16;
inline constexpr size_t kLegacyHeadSize = 42;
inline constexpr size_t kAeadSealedLengthSize = 18;
inline constexpr size_t kConnectionNonceSize = 8;
inline constexpr size_t kAeadResponseHeaderSize = 38;
inline constexpr size_t kLegacyResponseHeaderSize = 4;
// How far an AEAD authentication ID's time may be from the server's, either way.
inline constexpr int64_t kAuthIdWindow = 120;

// A decoded request header.
struct RequestHeader {
  uint8_t ver = 0;
  Bytes16 iv{};
  Bytes16 key{};
  uint8_t v = 0;
  uint8_t opt = 0;
  uint8_t padding = 0;
  uint8_t sec = 0;
  uint8_t cmd = 0;
  uint16_t port = 0;
  uint8_t addrType = 0;  // 0 for Mux
  std::string addr;      // empty for Mux

  bool optS() const { return opt & kOptChunkStream; }
  bool optM() const { return opt & kOptChunkMasking; }
  bool optPadding() const { return opt & kOptGlobalPadding; }
};

// Whether `prefix`, the first bytes of a connection, could begin a request: the 16-byte authentication ID or hash
// looks random, so only its look-up rules it out; kComplete at kAuthSize.
HeadVerdict JudgeVMessHead(std::span<const uint8_t> prefix);

// `parseRequest`: checks and decodes a whole decrypted header. Errors: "vmess version wrong: %d", "not support
// opts:0", "addr type wrong: %d", the byte reader's out-of-data error for a cut address, "fnv sum wrong".
boost::system::result<RequestHeader> ParseRequestHeader(std::span<const uint8_t> header);

// Legacy form: the IV of the header cipher for the authenticated second.
Bytes16 LegacyHeaderIv(uint32_t time);
// Legacy form: checks the version and options of the first 42 decrypted bytes and returns how many header bytes
// follow them (the rest of the address, the padding and the hash).
boost::system::result<size_t> LegacyHeaderRemaining(std::span<const uint8_t, kLegacyHeadSize> head);

// AEAD form: the key that decrypts a user's authentication IDs.
Bytes16 AuthIdKey(const Bytes16& cmdKey);
// AEAD form: the time of a decrypted authentication ID when its checksum holds and it lies within
// kAuthIdWindow seconds of `now`.
std::optional<int64_t> CheckAuthId(const Bytes16& plain, int64_t now);
// AEAD form: opens the sealed length and the sealed header.
boost::system::result<uint16_t> OpenAeadHeaderLength(const Bytes16& cmdKey, std::span<const uint8_t, 16> authId,
                                                     std::span<const uint8_t, kAeadSealedLengthSize> sealed,
                                                     std::span<const uint8_t, kConnectionNonceSize> nonce);
boost::system::result<std::vector<uint8_t>> OpenAeadHeader(const Bytes16& cmdKey, std::span<const uint8_t, 16> authId,
                                                           std::span<const uint8_t, kConnectionNonceSize> nonce,
                                                           std::span<const uint8_t> sealed);

// The client side of the envelopes (tests, fuzz seeds, benchmarks).
Bytes16 MakeAuthId(const Bytes16& cmdKey, int64_t time, uint32_t random);
std::vector<uint8_t> SealAeadHeader(const Bytes16& cmdKey, const Bytes16& authId,
                                    std::span<const uint8_t, kConnectionNonceSize> nonce,
                                    std::span<const uint8_t> header);
// Encodes a header (the hash included) from its fields, with `padding` bytes of zeros.
std::vector<uint8_t> EncodeRequestHeader(const RequestHeader& h);

// Response keys: SHA-256 (AEAD) or MD5 (legacy) of the request data key and IV, 16 bytes each.
struct ResponseKeys {
  Bytes16 key;
  Bytes16 iv;
};
ResponseKeys MakeResponseKeys(bool aead, const Bytes16& requestKey, const Bytes16& requestIv);
// Writes the response header into `out`; returns its length (4 legacy, 38 AEAD).
size_t WriteResponseHeader(bool aead, const ResponseKeys& keys, uint8_t v,
                           std::span<uint8_t, kAeadResponseHeaderSize> out);

}  // namespace tarv::server::vmess
