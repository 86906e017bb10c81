// The frame decoder on its own: frames cut anywhere between reads, masking, control frames and the frames a
// client may not send.
#include "util/network/ws_frame.h"

#include <string>
#include <vector>

#include <boost/beast/websocket/error.hpp>
#include <gtest/gtest.h>

namespace tarv::util::network {
namespace {

namespace wserr = boost::beast::websocket;
using Bytes = std::vector<uint8_t>;

// One frame as a client writes it. `first` is the first header byte (FIN, RSV, opcode).
Bytes Frame(uint8_t first, const std::string& payload, bool masked = true, uint8_t keySeed = 0x3c) {
  Bytes f{first};
  const uint8_t maskBit = masked ? 0x80 : 0;
  const uint64_t n = payload.size();
  if (n < 126) {
    f.push_back(maskBit | uint8_t(n));
  } else if (n <= 0xffff) {
    f.insert(f.end(), {uint8_t(maskBit | 126), uint8_t(n >> 8), uint8_t(n)});
  } else {
    f.push_back(maskBit | 127);
    for (int i = 7; i >= 0; --i) f.push_back(uint8_t(n >> (8 * i)));
  }
  const uint8_t key[4] = {keySeed, uint8_t(keySeed * 7 + 1), uint8_t(keySeed ^ 0xa5), 0x5a};
  if (masked) f.insert(f.end(), key, key + 4);
  for (size_t i = 0; i < n; ++i) f.push_back(uint8_t(payload[i]) ^ (masked ? key[i & 3] : 0));
  return f;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct Fed {
  std::string payload;
  boost::system::error_code ec;
  int pings = 0;
  std::string lastPing;
};

// Feeds `wire` in pieces ending at `cuts`, as WSBuffer does: the carry first, then the bytes read.
Fed Feed(WsFrameDecoder& d, const Bytes& wire, std::vector<size_t> cuts) {
  Fed fed;
  cuts.push_back(wire.size());
  size_t at = 0;
  for (size_t cut : cuts) {
    auto carry = d.Carry();
    Bytes buf(carry.begin(), carry.end());
    buf.insert(buf.end(), wire.begin() + long(at), wire.begin() + long(cut));
    at = cut;
    auto r = d.Decode(buf);
    fed.payload.append(buf.begin(), buf.begin() + long(r.payload));
    if (r.ping) {
      ++fed.pings;
      fed.lastPing.assign(d.PingPayload().begin(), d.PingPayload().end());
    }
    if (r.ec) {
      fed.ec = r.ec;
      break;
    }
  }
  return fed;
}

TEST(WsFrameDecoder, PayloadsSurviveEveryCut) {
  const std::string mid(300, 'm');  // a 16-bit length
  const Bytes wire =
      Cat({Frame(0x82, "hello "), Frame(0x82, ""), Frame(0x02, "frag"), Frame(0x89, "are you there"),
           Frame(0x00, "mented "), Frame(0x8a, "pong payload"), Frame(0x80, mid, true, 0x91), Frame(0x81, "text too")});
  const std::string want = "hello fragmented " + mid + "text too";
  for (size_t cut = 0; cut <= wire.size(); ++cut) {
    WsFrameDecoder d;
    Fed fed = Feed(d, wire, {cut});
    EXPECT_EQ(fed.payload, want) << "cut at " << cut;
    EXPECT_FALSE(fed.ec) << "cut at " << cut;
    EXPECT_EQ(fed.pings, 1) << "cut at " << cut;
    EXPECT_EQ(fed.lastPing, "are you there") << "cut at " << cut;  // the pong after it does not overwrite it
  }
  // Byte by byte.
  std::vector<size_t> every;
  for (size_t i = 1; i < wire.size(); ++i) every.push_back(i);
  WsFrameDecoder d;
  EXPECT_EQ(Feed(d, wire, every).payload, want);
}

TEST(WsFrameDecoder, SixtyFourBitLength) {
  std::string big(70000, 0);
  for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 31);
  const Bytes wire = Cat({Frame(0x82, big), Frame(0x82, "!")});
  for (size_t cut : {1, 9, 14, 15, 33333, 70013, 70014, 70015}) {
    WsFrameDecoder d;
    EXPECT_EQ(Feed(d, wire, {cut}).payload, big + "!") << "cut at " << cut;
  }
}

TEST(WsFrameDecoder, CloseEndsTheStreamAfterThePayloadBeforeIt) {
  WsFrameDecoder d;
  const Bytes wire = Cat({Frame(0x82, "last words"), Frame(0x88, "\x03\xe8"), Frame(0x82, "never read")});
  Bytes buf = wire;
  auto r = d.Decode(buf);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + long(r.payload)), "last words");
  EXPECT_EQ(r.ec, wserr::error::closed);
  Bytes more = Frame(0x82, "x");
  r = d.Decode(more);  // the error stays
  EXPECT_EQ(r.payload, 0u);
  EXPECT_EQ(r.ec, wserr::error::closed);
}

TEST(WsFrameDecoder, FramesNoClientMaySend) {
  struct Case {
    const char* name;
    Bytes wire;
    wserr::error want;
  };
  Bytes topBit = Frame(0x82, "");
  topBit[1] = 0x80 | 127;
  topBit.insert(topBit.begin() + 2, {0x80, 0, 0, 0, 0, 0, 0, 0});
  const Case cases[] = {
      {"reserved bit", Frame(0xc2, "x"), wserr::error::bad_reserved_bits},
      {"unmasked", Frame(0x82, "x", false), wserr::error::bad_unmasked_frame},
      {"reserved data opcode", Frame(0x83, "x"), wserr::error::bad_opcode},
      {"reserved control opcode", Frame(0x8b, "x"), wserr::error::bad_opcode},
      {"fragmented ping", Frame(0x09, "x"), wserr::error::bad_control_fragment},
      {"long ping", Frame(0x89, std::string(126, 'p')), wserr::error::bad_control_size},
      {"continuation first", Frame(0x80, "x"), wserr::error::bad_continuation},
      {"new message inside one", Cat({Frame(0x02, "a"), Frame(0x82, "b")}), wserr::error::bad_continuation},
      {"length top bit", topBit, wserr::error::bad_size},
  };
  for (const Case& c : cases) {
    WsFrameDecoder d;
    EXPECT_EQ(Feed(d, c.wire, {}).ec, c.want) << c.name;
    EXPECT_EQ(d.Error(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace tarv::util::network
