// WsFrameDecoder: the server's reading half of WebSocket framing, without I/O. Raw bytes from the client go in
// (a whole buffer of them, which may hold many frames, or end inside one); the data frames' payloads come out
// unmasked and packed at the front of that same buffer, so a relay reads once and writes once however many
// small frames the client sent. Text, binary and continuation frames are all payload (the stream ignores
// message boundaries); pings are handed out to be answered; pongs are dropped; a close frame ends the stream.
//
// Errors (the stream cannot go on): websocket::error::closed after a close frame, or the protocol error of a
// frame no client may send (reserved bits or opcodes, an unmasked frame, a bad control frame, a continuation
// out of place, a 64-bit length with its top bit set).
//
// Thread safety: none; one per connection, used by its reading task.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include <boost/system/error_code.hpp>

namespace tarv::util::network {

class WsFrameDecoder {
 public:
  // The longest frame header: 2 bytes, a 64-bit length, a 4-byte mask.
  static constexpr size_t kMaxHeader = 14;
  static constexpr size_t kMaxControl = 125;

  struct Result {
    size_t payload = 0;            // payload bytes now at the front of the buffer
    boost::system::error_code ec;  // the stream's end; set after the payload bytes before it
    bool ping = false;             // a ping arrived: answer with PingPayload()
  };

  // The bytes of an unfinished frame header kept from the last call; the caller puts them at the front of the
  // next buffer, before the bytes newly read.
  std::span<const uint8_t> Carry() const { return {carry_.data(), carryLen_}; }

  // Decodes buf, which starts with Carry() (the carry is taken over). Once an error is returned, every later
  // call returns it again without decoding.
  Result Decode(std::span<uint8_t> buf);

  // The error returned once (none while the stream goes on).
  boost::system::error_code Error() const { return ec_; }
  // The payload of the close frame once Error() is websocket::error::closed.
  std::span<const uint8_t> ClosePayload() const { return {control_.data(), controlLen_}; }
  // The payload of the last whole ping (several pings in a row need only the last one answered).
  std::span<const uint8_t> PingPayload() const { return {ping_.data(), pingLen_}; }

 private:
  // Unmasks n payload bytes from src into dst (dst <= src), rotating the mask key along.
  void Unmask(uint8_t* dst, const uint8_t* src, size_t n);

  std::array<uint8_t, kMaxHeader> carry_{};
  size_t carryLen_ = 0;
  uint64_t remain_ = 0;  // payload bytes left in the current frame
  std::array<uint8_t, 4> key_{};
  size_t keyPos_ = 0;       // where in the key the next payload byte is
  bool inControl_ = false;  // the current frame is a control frame (its payload goes to control_)
  uint8_t controlOp_ = 0;
  bool inMessage_ = false;  // a fragmented data message awaits continuation frames
  std::array<uint8_t, kMaxControl> control_{};
  size_t controlLen_ = 0;
  std::array<uint8_t, kMaxControl> ping_{};
  size_t pingLen_ = 0;
  boost::system::error_code ec_;
};

}  // namespace tarv::util::network
