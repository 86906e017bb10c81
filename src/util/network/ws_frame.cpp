#include "util/network/ws_frame.h"

#include <algorithm>
#include <cstring>

#include <boost/beast/websocket/error.hpp>

namespace tarv::util::network {

namespace {
namespace wserr = boost::beast::websocket;

enum Opcode : uint8_t { kCont = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10 };

// The header's length: 2 bytes, the extended length, the mask (always there for a client); 0 while the first
// two bytes are missing.
size_t HeaderSize(const uint8_t* p, size_t have) {
  if (have < 2) return 0;
  const uint8_t len7 = p[1] & 0x7f;
  return 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((p[1] & 0x80) ? 4 : 0);
}
}  // namespace

void WsFrameDecoder::Unmask(uint8_t* dst, const uint8_t* src, size_t n) {
  // Eight bytes at a time with the key rotated to where this payload stands; each word is loaded before it
  // is stored, so moving the bytes towards the front as they go is safe.
  uint8_t k8[8];
  for (size_t i = 0; i < 8; ++i) k8[i] = key_[(keyPos_ + i) & 3];
  uint64_t k;
  std::memcpy(&k, k8, 8);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, src + i, 8);
    w ^= k;
    std::memcpy(dst + i, &w, 8);
  }
  for (; i < n; ++i) dst[i] = src[i] ^ k8[i & 7];
  keyPos_ = (keyPos_ + n) & 3;
}

WsFrameDecoder::Result WsFrameDecoder::Decode(std::span<uint8_t> buf) {
  Result res;
  uint8_t* const base = buf.data();
  size_t in = 0;
  const size_t end = buf.size();
  if (ec_) {
    res.ec = ec_;
    return res;
  }
  carryLen_ = 0;
  while (in < end) {
    if (remain_ > 0) {
      const size_t n = size_t(std::min<uint64_t>(remain_, end - in));
      if (inControl_) {
        Unmask(control_.data() + controlLen_, base + in, n);
        controlLen_ += n;
      } else {
        Unmask(base + res.payload, base + in, n);
        res.payload += n;
      }
      in += n;
      remain_ -= n;
      if (remain_ > 0) break;
    } else {
      // A frame header.
      const uint8_t* p = base + in;
      const size_t have = end - in;
      const size_t hs = HeaderSize(p, have);
      if (hs == 0 || have < hs) {
        std::memcpy(carry_.data(), p, have);
        carryLen_ = have;
        break;
      }
      const bool fin = p[0] & 0x80;
      const uint8_t op = p[0] & 0x0f;
      uint64_t len = p[1] & 0x7f;
      if (len == 126) {
        len = uint64_t(p[2]) << 8 | p[3];
      } else if (len == 127) {
        len = 0;
        for (int i = 0; i < 8; ++i) len = len << 8 | p[2 + i];
      }
      if (p[0] & 0x70)
        res.ec = wserr::error::bad_reserved_bits;
      else if (!(p[1] & 0x80))
        res.ec = wserr::error::bad_unmasked_frame;
      else if (len >> 63)
        res.ec = wserr::error::bad_size;
      else if (op >= kClose) {
        if (op > kPong)
          res.ec = wserr::error::bad_opcode;
        else if (!fin)
          res.ec = wserr::error::bad_control_fragment;
        else if (len > kMaxControl)
          res.ec = wserr::error::bad_control_size;
      } else if (op > kBinary) {
        res.ec = wserr::error::bad_opcode;
      } else if (op == kCont ? !inMessage_ : inMessage_) {
        res.ec = wserr::error::bad_continuation;
      }
      if (res.ec) {
        ec_ = res.ec;
        return res;
      }
      std::memcpy(key_.data(), p + hs - 4, 4);
      keyPos_ = 0;
      remain_ = len;
      inControl_ = op >= kClose;
      in += hs;
      if (inControl_) {
        controlOp_ = op;
        controlLen_ = 0;
      } else {
        inMessage_ = !fin;
      }
    }
    if (inControl_ && remain_ == 0) {
      // A whole control frame.
      inControl_ = false;
      if (controlOp_ == kClose) {
        res.ec = ec_ = wserr::error::closed;
        return res;
      }
      if (controlOp_ == kPing) {
        std::memcpy(ping_.data(), control_.data(), controlLen_);
        pingLen_ = controlLen_;
        res.ping = true;
      }
    }
  }
  return res;
}

}  // namespace tarv::util::network
