#include "server/shadowsocks/ss_stream_codec.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/shadowsocks/shadowsocks_user.h"
#include "server/shadowsocks/ss_error.h"
#include "support/ss_client.h"

namespace tarv::server::shadowsocks {
namespace {

using test::Bytes;
using Opened = SSChunkOpener::Opened;

SSCredentialPtr Credential(const char* cipher, const char* password) {
  panel::paneldata::User r;
  r.Id = 1;
  r.Port = 8388;
  r.Cipher = cipher;
  r.Password = password;
  return CreateShadowsocksUser(r, nullptr)->Credential();
}

// Feeds the opener from `stream` the way the relay does: the bytes in hand grow by `step` at a time, every
// opened piece is dropped from the front. Returns the payloads, and the first error (if any).
struct Fed {
  std::vector<std::string> payloads;
  boost::system::error_code error;
};
Fed FeedInSteps(SSChunkOpener& opener, Bytes stream, size_t step) {
  Fed fed;
  size_t begin = 0;
  size_t end = 0;
  while (begin < stream.size()) {
    const bool payload = opener.state() == SSChunkOpener::State::kPayload;
    auto r = opener.Open(std::span(stream).subspan(begin, end - begin));
    if (!r) {
      fed.error = r.error();
      break;
    }
    if (r->used == 0) {
      if (end == stream.size()) break;
      end = std::min(stream.size(), end + step);
      continue;
    }
    if (payload) {
      // In place: the payload starts where its sealed bytes did.
      EXPECT_EQ(r->payload.data(), stream.data() + begin);
      fed.payloads.push_back(test::ToString(r->payload));
    }
    begin += r->used;
  }
  return fed;
}

struct Client {
  SSCredentialPtr cred;
  test::SSStreamSealer sealer{*cred};
  Bytes stream = sealer.Salt();
  void Add(const Bytes& b) { stream.insert(stream.end(), b.begin(), b.end()); }
  void Chunk(std::string_view payload) { Add(sealer.Chunk(test::ToBytes(payload))); }
};

TEST(SSChunkOpener, OpensAStreamHoweverItArrives) {
  for (const char* cipher : {"aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "chacha20-ietf-poly1305"}) {
    Client c{Credential(cipher, "pw")};
    const std::vector<std::string> want = {"GET / HTTP/1.1", "", std::string(kSSBlockSize - kSSTagSize, 'z'), "x"};
    for (const auto& p : want) c.Chunk(p);
    for (size_t step : {size_t(1), size_t(7), size_t(50), c.stream.size()}) {
      SSChunkOpener opener(*c.cred);
      auto fed = FeedInSteps(opener, c.stream, step);
      EXPECT_FALSE(fed.error) << cipher << " step " << step << ": " << fed.error.message();
      EXPECT_EQ(fed.payloads, want) << cipher << " step " << step;
      EXPECT_EQ(opener.state(), SSChunkOpener::State::kLength);
    }
  }
}

TEST(SSChunkOpener, NeedsEachPieceWhole) {
  Client c{Credential("chacha20-ietf-poly1305", "pw")};
  c.Chunk("hello");
  SSChunkOpener opener(*c.cred);
  auto in = std::span(c.stream);
  struct Step {
    SSChunkOpener::State state;
    size_t need;
  } steps[] = {
      {SSChunkOpener::State::kSalt, 32},
      {SSChunkOpener::State::kLength, kSSLengthSize},
      {SSChunkOpener::State::kPayload, 5 + kSSTagSize},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(opener.state(), s.state);
    ASSERT_EQ(opener.Need(), s.need);
    auto part = opener.Open(in.first(s.need - 1));
    ASSERT_TRUE(part);
    EXPECT_EQ(part->used, 0u);
    EXPECT_EQ(opener.state(), s.state);  // nothing taken, nothing opened
    auto whole = opener.Open(in);
    ASSERT_TRUE(whole) << whole.error().message();
    EXPECT_EQ(whole->used, s.need);
    in = in.subspan(s.need);
  }
  EXPECT_TRUE(in.empty());
}

TEST(SSChunkOpener, BrokenStreamsFailForGood) {
  auto cred = Credential("aes-256-gcm", "pw");
  struct Case {
    const char* name;
    size_t flip;  // byte of the first chunk to flip (after the salt); npos: none
    uint16_t announced;
    boost::system::error_code want;
    SSChunkOpener::State state;
  } cases[] = {
      {"forged length", 3, 5, SSErrc::kDecrypt, SSChunkOpener::State::kBadTag},
      {"forged payload", kSSLengthSize + 2, 5, SSErrc::kDecrypt, SSChunkOpener::State::kBadTag},
      {"forged length tag", kSSLengthSize - 1, 5, SSErrc::kDecrypt, SSChunkOpener::State::kBadTag},
      {"one byte above the block", std::string::npos, uint16_t(kSSBlockSize - kSSTagSize + 1), SSErrc::kChunkTooLarge,
       SSChunkOpener::State::kTooLarge},
      {"largest length", std::string::npos, 0xFFFF, SSErrc::kChunkTooLarge, SSChunkOpener::State::kTooLarge},
  };
  for (const auto& k : cases) {
    Client c{cred};
    if (k.announced == 5) {
      c.Chunk("hello");
    } else {
      c.Add(c.sealer.Length(k.announced));
    }
    if (k.flip != std::string::npos) c.stream[cred->SaltSize() + k.flip] ^= 0x01;
    SSChunkOpener opener(*cred);
    auto fed = FeedInSteps(opener, c.stream, c.stream.size());
    EXPECT_EQ(fed.error, k.want) << k.name << ": " << fed.error.message();
    EXPECT_TRUE(fed.payloads.empty()) << k.name;
    EXPECT_EQ(opener.state(), k.state) << k.name;
    // Whatever follows, the stream stays broken.
    Bytes more = c.sealer.Chunk(test::ToBytes("later"));
    auto again = opener.Open(more);
    ASSERT_FALSE(again) << k.name;
    EXPECT_EQ(again.error(), k.want) << k.name;
  }
}

TEST(SSChunkOpener, FirstLengthOpenedElsewhereIsNotHeldToTheBlock) {
  // The request's trial decryption opens the first length; the opener goes on from its payload, with nonce 1.
  Client c{Credential("aes-128-gcm", "pw")};
  const std::string first(20000, 'f');
  c.Chunk(first);
  c.Chunk("second");
  SSChunkOpener opener(*c.cred);
  auto salt = opener.Open(c.stream);
  ASSERT_TRUE(salt);
  opener.LengthOpened(first.size());
  EXPECT_EQ(opener.Need(), first.size() + kSSTagSize);
  auto fed = FeedInSteps(opener, Bytes(c.stream.begin() + long(salt->used + kSSLengthSize), c.stream.end()), 4096);
  EXPECT_FALSE(fed.error) << fed.error.message();
  EXPECT_EQ(fed.payloads, (std::vector<std::string>{first, "second"}));
}

TEST(SSChunkOpener, ReleasingTheContextBetweenPiecesKeepsTheNonce) {
  Client c{Credential("chacha20-ietf-poly1305", "pw")};
  c.Chunk("one");
  c.Chunk("two");
  SSChunkOpener opener(*c.cred);
  auto in = std::span(c.stream);
  std::string got;
  while (!in.empty()) {
    auto r = opener.Open(in);
    ASSERT_TRUE(r && r->used > 0);
    got += test::ToString(r->payload);
    in = in.subspan(r->used);
    opener.Release();  // an idle stream gives its context back
  }
  EXPECT_EQ(got, "onetwo");
}

// The server's side: what the sealer writes, an independent client-side opener must read.
TEST(SSChunkSealer, SaltOnceThenChunksInPlace) {
  for (const char* cipher : {"aes-128-gcm", "chacha20-ietf-poly1305"}) {
    auto cred = Credential(cipher, "pw");
    const size_t s = cred->SaltSize();
    SSChunkSealer sealer(*cred);
    test::SSStreamOpener client(*cred);
    EXPECT_EQ(sealer.Headroom(), s + kSSLengthSize);
    std::string want;
    for (size_t n : {size_t(5), size_t(0), kSSMaxPayload}) {
      const size_t head = sealer.Headroom();
      Bytes buf(head + 3 + n + kSSTagSize, 0xEE);  // 3 spare bytes in front: the chunk starts after them
      for (size_t i = 0; i < n; ++i) buf[3 + head + i] = uint8_t('a' + i % 26);
      want += test::ToString(std::span(buf).subspan(3 + head, n));
      auto sealed = sealer.Seal(buf, 3 + head, n);
      ASSERT_TRUE(sealed) << cipher << ": " << sealed.error().message();
      EXPECT_EQ(sealed->data(), buf.data() + 3) << cipher;
      EXPECT_EQ(sealed->size(), head + n + kSSTagSize) << cipher;
      EXPECT_EQ(buf[2], 0xEE) << cipher;  // nothing written in front of the chunk
      EXPECT_TRUE(client.Feed(*sealed)) << cipher << " n " << n;
      EXPECT_EQ(sealer.state(), SSChunkSealer::State::kSealing);
      EXPECT_EQ(sealer.Headroom(), kSSLengthSize);  // the salt went out with the first chunk
      sealer.Release();
    }
    EXPECT_EQ(client.TakeData(), want) << cipher;
    EXPECT_EQ(client.ChunkSizes(), (std::vector<size_t>{5, 0, kSSMaxPayload})) << cipher;
  }
}

TEST(SSChunkSealer, RefusesWhatDoesNotFit) {
  auto cred = Credential("aes-256-gcm", "pw");
  SSChunkSealer sealer(*cred);
  const size_t head = sealer.Headroom();
  struct Case {
    const char* name;
    size_t size;
    size_t at;
    size_t n;
  } cases[] = {
      {"payload over 0x3FFF", head + kSSMaxPayload + 1 + kSSTagSize, head, kSSMaxPayload + 1},
      {"no room for the salt", head - 1 + 5 + kSSTagSize, head - 1, 5},
      {"no room for the tag", head + 5 + kSSTagSize - 1, head, 5},
      {"payload past the end", head + 4, head + 8, 0},
  };
  for (const auto& c : cases) {
    Bytes buf(c.size);
    auto r = sealer.Seal(buf, c.at, c.n);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), make_error_code(SSErrc::kChunkTooLarge)) << c.name;
    EXPECT_EQ(sealer.state(), SSChunkSealer::State::kNoSalt) << c.name;  // nothing drawn, nothing sealed
  }
}

TEST(SSStreamCodec, SealerOutputOpensWithTheOpener) {
  auto cred = Credential("aes-192-gcm", "pw");
  SSChunkSealer sealer(*cred);
  Bytes stream;
  std::vector<std::string> want;
  for (const std::string p : {"alpha", "", "gamma"}) {
    Bytes buf(kSSMaxSaltSize + kSSLengthSize + p.size() + kSSTagSize);
    std::copy(p.begin(), p.end(), buf.begin() + long(kSSMaxSaltSize + kSSLengthSize));
    auto sealed = sealer.Seal(buf, kSSMaxSaltSize + kSSLengthSize, p.size());
    ASSERT_TRUE(sealed);
    stream.insert(stream.end(), sealed->begin(), sealed->end());
    want.push_back(p);
  }
  SSChunkOpener opener(*cred);
  auto fed = FeedInSteps(opener, stream, 3);
  EXPECT_FALSE(fed.error);
  EXPECT_EQ(fed.payloads, want);
}

}  // namespace
}  // namespace tarv::server::shadowsocks
