// The VMess data stream, both directions, without I/O: chunk lengths (masked and padded), sealing and opening.
//
// Chunk (either way):
//
//   +--------+--------------------------------+---------+
//   | LENGTH | sealed payload (payload + tag) | padding |
//   +--------+--------------------------------+---------+
//   |   2    |      payload + overhead        | 0 .. 63 |
//
//   LENGTH (big-endian) counts everything after it. With option M it is XORed with the next 2 bytes of the
//   direction's SHAKE128 stream over the data IV; with options M and P, 2 bytes drawn before those give the
//   padding length (modulo 64). Overhead: 16 for AES-128-GCM (3) and ChaCha20-Poly1305 (4), nonce = the 16-bit
//   chunk counter followed by IV bytes 2..11; 0 for none (5). An end chunk carries an empty sealed payload.
//
// Security type 1 (AES-128-CFB) is refused with "invalid sec", as is every other unknown type: the clients served
// use the AEAD types or none.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include <boost/system/result.hpp>

#include "server/vmess/shake128.h"
#include "server/vmess/vmess_crypto.h"

namespace tarv::server::vmess {

// Length field plus the most a sealed chunk adds behind its payload: a tag and 63 bytes of padding.
inline constexpr size_t kChunkLengthSize = 2;
inline constexpr size_t kChunkMaxTail = 16 + 63;

// The per-chunk nonce of one direction: the counter wraps at 65536.
class ChunkNonce {
 public:
  explicit ChunkNonce(const Bytes16& iv);
  std::array<uint8_t, 12> Next();

 private:
  std::array<uint8_t, 12> nonce_;
  uint16_t count_ = 0;
};

// The parameters of one direction: data key and IV (client stream) or response key and IV (server stream).
struct StreamParams {
  uint8_t sec = 0;
  Bytes16 key{};
  Bytes16 iv{};
  bool optM = false;
  bool optPadding = false;
};

// The ChaCha20-Poly1305 key of a data key: MD5 of the key, then MD5 of that.
std::array<uint8_t, 32> Chacha20Key(const Bytes16& key);

// What each direction keeps: the security type, the SHAKE128 stream for masks and padding, the nonce and the cipher.
class ChunkCodec {
 protected:
  ChunkCodec(const StreamParams& params, bool encrypt);

  struct Draw {  // small: a connection keeps a few drawn ahead
    uint16_t padding = 0;
    uint16_t mask = 0;
  };
  // This chunk's padding length and length mask, drawn from the stream in that order (zero where not in use).
  Draw draw();

  uint8_t sec_;
  bool padding_;
  std::optional<Shake128> shake_;
  ChunkNonce nonce_;
  std::unique_ptr<AeadCipher> aead_;
};

// The client-to-server side: decodes lengths and opens chunk bodies in order.
class ChunkOpener : private ChunkCodec {
 public:
  explicit ChunkOpener(const StreamParams& params) : ChunkCodec(params, false) {}

  struct Size {
    size_t length = 0;   // bytes of the body that follows
    size_t padding = 0;  // of which padding at its end
    bool end = false;    // an end chunk: nothing follows, the stream is over
  };
  // Draws this chunk's padding and mask from the stream (once per chunk, in that order).
  Size DecodeSize(std::span<const uint8_t, kChunkLengthSize> field);
  // Opens a body of `size.length` bytes in place; the payload is at its start. Errors: "invalid sec", the
  // authentication failure.
  boost::system::result<size_t> Open(std::span<uint8_t> body, size_t padding);
};

// The server-to-client side.
class ChunkSealer : private ChunkCodec {
 public:
  explicit ChunkSealer(const StreamParams& params) : ChunkCodec(params, true) {}

  // The payload lies in `block` at [offset, offset + n) with kChunkMaxTail bytes of room behind it and
  // kChunkLengthSize before it. Seals it in place, pads it, writes the length field in front and returns the chunk
  // length (length field included) starting at offset - 2. Error "invalid sec" for a type it cannot seal.
  boost::system::result<size_t> Seal(std::span<uint8_t> block, size_t offset, size_t n);

  // The most slots one read may use.
  static constexpr size_t kMaxSlots = 4;
  // The payload slots of one scattered read of up to slots.size() chunks of `payload` bytes each: the first at
  // `offset`, every next one where the chunk before it ends once sealed full, so that the chunks of a read lie
  // back to back with no copying. That takes the paddings of those chunks, which are drawn ahead and used by the
  // next chunks sealed, in order. Fills as many slots as fit in `block` (kChunkMaxTail behind each) and returns
  // that count.
  size_t Slots(std::span<uint8_t> block, size_t offset, size_t payload, std::span<std::span<uint8_t>> slots);
  // Seals the n bytes a read put into those slots (every slot before the last one used is full) as chunks of at
  // most `payload` bytes and returns their total length, from offset - 2 on.
  boost::system::result<size_t> SealSlots(std::span<uint8_t> block, size_t offset, size_t payload, size_t n);

 private:
  Draw next();

  std::array<Draw, kMaxSlots> ahead_;  // drawn ahead by Slots, not used yet
  uint8_t aheadCount_ = 0;
};

}  // namespace tarv::server::vmess
