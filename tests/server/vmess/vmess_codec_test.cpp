#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/vmess/vmess_crypto.h"
#include "server/vmess/vmess_error.h"
#include "server/vmess/vmess_header.h"
#include "server/vmess/vmess_stream.h"
#include "support/hex.h"
#include "util/error.h"

namespace tarv::server::vmess {
namespace {

using test::Hex;

Bytes16 Seq(uint8_t start) {
  Bytes16 b;
  for (int i = 0; i < 16; ++i) b[i] = uint8_t(start + i);
  return b;
}

// Values from an independent implementation of the nested-HMAC definition.
TEST(Kdf, NestedHmacLevels) {
  const Bytes16 key = Seq(0);
  EXPECT_EQ(Hex(Kdf(key, {})), "ebdb909829820c287b7d7601fe00d5b093f4485a027311c2205e9007d5fc9c16");
  EXPECT_EQ(Hex(Kdf(key, {AsBytes("AES Auth ID Encryption")})),
            "9fa4289c41650861a45b34aeab3879fe4785dce57ab3f68cfb0cc60fca69460a");
  EXPECT_EQ(Hex(Kdf(key, {AsBytes("VMess Header AEAD Key"), AsBytes(std::string(16, 'A')), AsBytes("NNNNNNNN")})),
            "d7d6740a7f7f83be358cf6bc6f6193762c7bfc7bf87980e81e1ef550db7a8e15");
  // A path element longer than the block is first hashed by the level below.
  EXPECT_EQ(Hex(Kdf(key, {AsBytes(std::string(100, 'L'))})),
            "cad711d32d0b7d495079a96cc7878ce888ed45624b4066c4e980ef9c9d63e4e7");
  EXPECT_EQ(Fnv1a32(AsBytes("hello")), 0x4f9f2cabu);
}

RequestHeader Sample() {
  RequestHeader h;
  h.ver = 1;
  h.iv = Seq(1);
  h.key = Seq(17);
  h.v = 0x42;
  h.opt = kOptChunkStream | kOptChunkMasking | kOptGlobalPadding;
  h.padding = 5;
  h.sec = kSecAes128Gcm;
  h.cmd = kCmdTcp;
  h.port = 8443;
  h.addrType = 1;
  h.addr = "127.0.0.2";
  return h;
}

TEST(ParseRequestHeader, AddressForms) {
  struct Case {
    uint8_t cmd;
    uint8_t atyp;
    std::string addr;
  };
  for (const Case& c : {Case{kCmdTcp, 1, "127.0.0.2"}, Case{kCmdUdp, 2, "example.test"},
                        Case{kCmdTcp, 3, "2001:db8::7"}, Case{kCmdMux, 0, ""}}) {
    RequestHeader h = Sample();
    h.cmd = c.cmd;
    h.addrType = c.atyp;
    h.addr = c.addr;
    auto parsed = ParseRequestHeader(EncodeRequestHeader(h));
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(parsed->addr, c.addr);
    EXPECT_EQ(parsed->addrType, c.atyp);
    EXPECT_EQ(parsed->port, c.cmd == kCmdMux ? 0 : 8443);
    EXPECT_EQ(parsed->sec, kSecAes128Gcm);
    EXPECT_EQ(parsed->v, 0x42);
    EXPECT_EQ(parsed->key, Seq(17));
    EXPECT_TRUE(parsed->optM() && parsed->optPadding());
  }
}

TEST(ParseRequestHeader, Refusals) {
  auto encoded = [](auto edit) {
    RequestHeader h = Sample();
    edit(h);
    return EncodeRequestHeader(h);
  };
  std::vector<uint8_t> badSum = encoded([](RequestHeader&) {});
  badSum.back() ^= 0x80;
  std::vector<uint8_t> badType = encoded([](RequestHeader&) {});
  badType[40] = 4;
  std::vector<uint8_t> cut = encoded([](RequestHeader& h) {
    h.addrType = 2;
    h.addr = "example.test";
  });
  cut.resize(44);
  struct Case {
    std::vector<uint8_t> bytes;
    std::string error;
  };
  for (const Case& c :
       {Case{encoded([](RequestHeader& h) { h.ver = 2; }), "vmess version wrong: 2"},
        Case{encoded([](RequestHeader& h) { h.opt = kOptChunkMasking; }), "not support opts:0"},
        Case{badType, "addr type wrong: 4"}, Case{badSum, "fnv sum wrong"},
        Case{std::vector<uint8_t>(1, 1), "not support opts:0"}, Case{{}, "vmess version wrong: 0"}, Case{cut, ""}}) {
    auto parsed = ParseRequestHeader(c.bytes);
    ASSERT_FALSE(parsed) << c.error;
    EXPECT_EQ(parsed.error().message(), c.error);
  }
}

// The legacy envelope: the whole header is known after 42 bytes plus what they announce, at full width.
TEST(LegacyHeader, LongestDomainWithMostPadding) {
  RequestHeader h = Sample();
  h.addrType = 2;
  h.addr = std::string(255, 'd');
  h.padding = 15;
  std::vector<uint8_t> plain = EncodeRequestHeader(h);
  ASSERT_EQ(plain.size(), 42u + 255 + 15 + 4);
  const Bytes16 cmdKey = Seq(50);
  const uint32_t time = 1700000000;
  std::vector<uint8_t> wire = plain;
  Aes128Cfb(cmdKey, LegacyHeaderIv(time), true).Update(wire);

  Aes128Cfb dec(cmdKey, LegacyHeaderIv(time), false);
  std::vector<uint8_t> got(wire.begin(), wire.begin() + kLegacyHeadSize);
  dec.Update(got);
  auto rest = LegacyHeaderRemaining(std::span<const uint8_t, kLegacyHeadSize>(got.data(), kLegacyHeadSize));
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, 255u - 1 + 1 + 15 + 4);
  std::vector<uint8_t> tail(wire.begin() + kLegacyHeadSize, wire.end());
  dec.Update(tail);
  got.insert(got.end(), tail.begin(), tail.end());
  auto parsed = ParseRequestHeader(got);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->addr, h.addr);

  std::array<uint8_t, kLegacyHeadSize> v2{};
  v2[0] = 2;
  EXPECT_EQ(LegacyHeaderRemaining(v2).error().message(), "vmess version wrong: 2");
}

TEST(AeadHeader, SealOpenAndTheAuthIdAsAdditionalData) {
  const Bytes16 cmdKey = Seq(9);
  const Bytes16 authId = MakeAuthId(cmdKey, 1700000000, 0x01020304);
  const std::array<uint8_t, 8> nonce = {1, 2, 3, 4, 5, 6, 7, 8};
  const std::vector<uint8_t> header = EncodeRequestHeader(Sample());
  const std::vector<uint8_t> sealed = SealAeadHeader(cmdKey, authId, nonce, header);
  const std::span<const uint8_t> s(sealed);
  auto length = OpenAeadHeaderLength(cmdKey, authId, s.first<18>(), nonce);
  ASSERT_TRUE(length);
  EXPECT_EQ(*length, header.size());
  auto opened = OpenAeadHeader(cmdKey, authId, nonce, s.subspan(26));
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, header);

  Bytes16 otherId = authId;
  otherId[0] ^= 1;
  EXPECT_EQ(OpenAeadHeaderLength(cmdKey, otherId, s.first<18>(), nonce).error(),
            make_error_code(VMessErrc::kAuthFailed));
  EXPECT_FALSE(OpenAeadHeader(cmdKey, otherId, nonce, s.subspan(26)));
}

TEST(AeadHeader, AuthIdWindowAndChecksum) {
  const Bytes16 cmdKey = Seq(3);
  AesBlock block(AuthIdKey(cmdKey));
  const int64_t now = 1700000000;
  struct Case {
    int64_t offset;
    bool admitted;
  };
  for (const Case& c : {Case{0, true}, Case{120, true}, Case{-120, true}, Case{121, false}, Case{-121, false}}) {
    const auto plain = block.Decrypt(MakeAuthId(cmdKey, now + c.offset, 77));
    EXPECT_EQ(CheckAuthId(plain, now).has_value(), c.admitted) << c.offset;
  }
  auto plain = block.Decrypt(MakeAuthId(cmdKey, now, 77));
  plain[9] ^= 1;  // the random part, covered by the checksum
  EXPECT_FALSE(CheckAuthId(plain, now));
  // Another user's key decrypts it to noise.
  EXPECT_FALSE(CheckAuthId(AesBlock(AuthIdKey(Seq(4))).Decrypt(MakeAuthId(cmdKey, now, 77)), now));
}

TEST(ResponseHeader, BothForms) {
  const ResponseKeys legacy = MakeResponseKeys(false, Seq(17), Seq(1));
  EXPECT_EQ(legacy.key, Md5(Seq(17)));
  std::array<uint8_t, kAeadResponseHeaderSize> out;
  ASSERT_EQ(WriteResponseHeader(false, legacy, 0x42, out), 4u);
  Aes128Cfb(legacy.key, legacy.iv, false).Update(std::span(out).first(4));
  EXPECT_EQ(Hex(std::span(out).first(4)), "42000000");

  const ResponseKeys aead = MakeResponseKeys(true, Seq(17), Seq(1));
  ASSERT_EQ(WriteResponseHeader(true, aead, 0x42, out), 38u);
  std::array<uint8_t, 2> len;
  std::array<uint8_t, 12> n1, n2;
  const Bytes32 d1 = Kdf(aead.iv, {AsBytes("AEAD Resp Header Len IV")});
  const Bytes32 d2 = Kdf(aead.iv, {AsBytes("AEAD Resp Header IV")});
  std::copy_n(d1.begin(), 12, n1.begin());
  std::copy_n(d2.begin(), 12, n2.begin());
  ASSERT_FALSE(GcmOpen(Kdf16(aead.key, {AsBytes("AEAD Resp Header Len Key")}), n1, std::span(out).first(18), {}, len));
  EXPECT_EQ(Hex(len), "0004");
  std::array<uint8_t, 4> body;
  ASSERT_FALSE(GcmOpen(Kdf16(aead.key, {AsBytes("AEAD Resp Header Key")}), n2, std::span(out).subspan(18), {}, body));
  EXPECT_EQ(Hex(body), "42000000");
}

// A sealer and an opener over the same parameters: what one writes the other reads, chunk after chunk.
struct Pipe {
  explicit Pipe(StreamParams p) : sealer(p), opener(p) {}
  ChunkSealer sealer;
  ChunkOpener opener;
  std::vector<uint8_t> Seal(const std::string& payload) {
    std::vector<uint8_t> block(2 + payload.size() + kChunkMaxTail);
    std::copy(payload.begin(), payload.end(), block.begin() + 2);
    auto n = sealer.Seal(block, 2, payload.size());
    EXPECT_TRUE(n);
    block.resize(n ? *n : 0);
    return block;
  }
  // The payload, "<end>" for an end chunk, or the error text.
  std::string Open(std::vector<uint8_t> chunk) {
    auto size = opener.DecodeSize(std::span<const uint8_t, 2>(chunk.data(), 2));
    if (size.end) return "<end>";
    EXPECT_EQ(size.length, chunk.size() - 2);
    auto n = opener.Open(std::span(chunk).subspan(2, size.length), size.padding);
    if (!n) return n.error().message();
    return std::string(chunk.begin() + 2, chunk.begin() + 2 + long(*n));
  }
};

TEST(ChunkStream, RoundTripsForEachSecurityAndOption) {
  for (uint8_t sec : {kSecAes128Gcm, kSecChacha20Poly1305, kSecNone}) {
    for (auto [m, p] : {std::pair{false, false}, {true, false}, {true, true}}) {
      Pipe pipe({sec, Seq(17), Seq(1), m, p});
      for (const std::string& payload : {std::string("first"), std::string(15000, 'x'), std::string("third")}) {
        EXPECT_EQ(pipe.Open(pipe.Seal(payload)), payload) << int(sec) << m << p;
      }
      EXPECT_EQ(pipe.Open(pipe.Seal("")), "<end>");
    }
  }
}

// One read of the target scattered into the sealer's slots comes out as chunks back to back, and the stream
// goes on in order after it (the paddings drawn ahead are used by the next chunks): the opener gets every byte
// back, no chunk larger than the slot.
TEST(ChunkStream, ReadsSealedIntoSlotsOpenChunkByChunk) {
  constexpr size_t kPayload = 15000, kOffset = 40;
  const struct {
    std::vector<size_t> reads;  // bytes of each read, each followed by one chunk sealed alone
    size_t slots;               // slots handed to the sealer
  } cases[] = {
      {{1, 15000, 15001}, 4},
      {{60000, 59999}, 4},
      {{60000}, 1},
      {{45000, 3}, 8},
  };
  for (uint8_t sec : {kSecAes128Gcm, kSecChacha20Poly1305, kSecNone}) {
    for (auto [m, p] : {std::pair{false, false}, {true, false}, {true, true}}) {
      for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << int(sec) << m << p << " case of " << c.reads.size() << " reads");
        const StreamParams params{sec, Seq(17), Seq(1), m, p};
        ChunkSealer sealer(params);
        std::vector<uint8_t> wire, sent;
        uint8_t next = 0;
        auto fill = [&](std::span<uint8_t> to) {
          for (auto& b : to) sent.push_back(b = next++);
        };
        for (size_t n : c.reads) {
          std::vector<uint8_t> block(65536);
          std::vector<std::span<uint8_t>> slots(c.slots);
          const size_t count = sealer.Slots(block, kOffset, kPayload, slots);
          ASSERT_EQ(count, std::min<size_t>(c.slots, 4));  // four fit in 64 KiB with the most padding
          size_t left = std::min(n, count * kPayload);
          for (size_t i = 0; left > 0; ++i) {
            const size_t k = std::min(left, kPayload);
            fill(slots[i].first(k));
            left -= k;
          }
          auto total = sealer.SealSlots(block, kOffset, kPayload, std::min(n, count * kPayload));
          ASSERT_TRUE(total);
          wire.insert(wire.end(), block.begin() + kOffset - 2, block.begin() + long(kOffset - 2 + *total));
          std::vector<uint8_t> alone(2 + 5 + kChunkMaxTail);
          fill(std::span(alone).subspan(2, 5));
          auto one = sealer.Seal(alone, 2, 5);
          ASSERT_TRUE(one);
          wire.insert(wire.end(), alone.begin(), alone.begin() + long(*one));
        }
        std::vector<uint8_t> end(2 + kChunkMaxTail);
        auto endLength = sealer.Seal(end, 2, 0);
        ASSERT_TRUE(endLength);
        wire.insert(wire.end(), end.begin(), end.begin() + long(*endLength));

        ChunkOpener opener(params);
        std::vector<uint8_t> got;
        size_t at = 0;
        bool ended = false;
        while (at + 2 <= wire.size() && !ended) {
          auto size = opener.DecodeSize(std::span<const uint8_t, 2>(wire.data() + at, 2));
          ended = size.end;
          if (ended) break;
          ASSERT_LE(at + 2 + size.length, wire.size());
          auto n = opener.Open(std::span(wire).subspan(at + 2, size.length), size.padding);
          ASSERT_TRUE(n);
          ASSERT_LE(*n, kPayload);
          got.insert(got.end(), wire.begin() + long(at + 2), wire.begin() + long(at + 2 + *n));
          at += 2 + size.length;
        }
        EXPECT_TRUE(ended);
        EXPECT_EQ(at + *endLength, wire.size());
        EXPECT_EQ(got, sent);
      }
    }
  }
}

// With M and P the padding value is drawn before the length mask, 2 bytes each.
TEST(ChunkStream, PaddingThenMaskOrder) {
  const Bytes16 iv = Seq(1);
  Pipe pipe({kSecAes128Gcm, Seq(17), iv, true, true});
  auto chunk = pipe.Seal("abc");
  Shake128 shake(iv);
  const size_t padding = shake.NextUint16() % 64;
  const uint16_t mask = shake.NextUint16();
  const uint16_t length = uint16_t((chunk[0] << 8 | chunk[1]) ^ mask);
  EXPECT_EQ(length, 3 + 16 + padding);
  EXPECT_EQ(chunk.size(), 2 + length);
}

TEST(ChunkStream, TamperedTagAndUnsupportedTypes) {
  Pipe pipe({kSecAes128Gcm, Seq(17), Seq(1), true, true});
  auto chunk = pipe.Seal("payload");
  chunk[3] ^= 1;
  EXPECT_EQ(pipe.Open(chunk), "cipher: message authentication failed");

  for (uint8_t sec : {kSecAes128Cfb, uint8_t(0), uint8_t(9)}) {
    ChunkOpener opener({sec, Seq(17), Seq(1), false, false});
    std::vector<uint8_t> body(8);
    EXPECT_EQ(opener.Open(body, 0).error().message(), "invalid sec");
    ChunkSealer sealer({sec, Seq(17), Seq(1), false, false});
    std::vector<uint8_t> block(100);
    EXPECT_EQ(sealer.Seal(block, 2, 8).error().message(), "invalid sec");
  }
  // Type 5: a zero length ends the stream; anything else is payload.
  ChunkOpener none({kSecNone, Seq(17), Seq(1), false, false});
  const std::array<uint8_t, 2> zero{0, 0};
  EXPECT_TRUE(none.DecodeSize(zero).end);
}

// The counter is 16 bits: chunk 65536 (the 65537th) uses the nonce of chunk 0.
TEST(ChunkStream, NonceCounterWraps) {
  ChunkNonce n(Seq(100));
  const auto first = n.Next();
  EXPECT_EQ(first[0], 0);
  EXPECT_EQ(first[1], 0);
  EXPECT_EQ(first[2], 102);
  EXPECT_EQ(n.Next()[1], 1);
  for (int i = 2; i < 65536; ++i) n.Next();
  EXPECT_EQ(n.Next(), first);
}

}  // namespace
}  // namespace tarv::server::vmess
