#include "server/shadowsocks/shadowsocks_udp.h"

#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include "server/shadowsocks/ss_error.h"

namespace tarv::server::shadowsocks {
namespace {

ShadowsocksUserPtr User(int64_t id, int64_t port, const char* cipher, const char* password) {
  panel::paneldata::User r;
  r.Id = id;
  r.Port = port;
  r.Cipher = cipher;
  r.Password = password;
  // The result is null for an unsupported cipher, and the tests dereference it unchecked, so pass
  // only supported names.
  return CreateShadowsocksUser(r, nullptr);
}

std::vector<uint8_t> RandomBytes(size_t n) {
  std::vector<uint8_t> b(n);
  RAND_bytes(b.data(), int(n));
  return b;
}

// addr 127.0.0.2:53 followed by the data.
std::vector<uint8_t> Payload(std::string_view data) {
  // Type 1 marks IPv4, and the port is written high byte first: 0, 53.
  std::vector<uint8_t> p{1, 127, 0, 0, 2, 0, 53};
  for (char c : data) p.push_back(uint8_t(c));
  return p;
}

std::vector<uint8_t> Packet(const ShadowsocksUserPtr& u, std::string_view data) {
  // A fresh salt of the cipher's own length on each call keeps two packets with equal data from
  // counting as a replay.
  return SealUdpPacket(*u->Credential(), RandomBytes(u->SaltSize()), Payload(data));
}

struct ShadowsocksUdpTest : ::testing::Test {
  IpUserCache cache;
  SSUserTable port;
  std::vector<uint8_t> out = std::vector<uint8_t>(kSSUdpBufferSize);
  ShadowsocksUserPtr wide = User(1, 9000, "chacha20-ietf-poly1305", "first");  // 32-byte salt
  ShadowsocksUserPtr narrow = User(2, 9000, "aes-128-gcm", "second");          // 16-byte salt
  ShadowsocksUserPtr elsewhere = User(3, 9001, "aes-256-gcm", "third");
  void SetUp() override {
    // `elsewhere` stays out of this table, so the port knows only users 1 and 2.
    port.Store(wide);
    port.Store(narrow);
  }
};

TEST_F(ShadowsocksUdpTest, FindsTheUserOnAPortSharedByTwoCiphersAndCachesIt) {
  auto pkt = Packet(narrow, "query");
  auto r = unpackUdp(cache, "10.0.0.1", pkt, port, out);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->user, narrow);
  EXPECT_EQ(std::vector<uint8_t>(r->payload.begin(), r->payload.end()), Payload("query"));
  auto map = cache.GetUserMap("10.0.0.1");
  ASSERT_TRUE(map);
  EXPECT_TRUE(map->Contains(2));
  EXPECT_FALSE(map->Contains(1));

  // From the cache next time; the wide user still matches through the port's table.
  auto again = unpackUdp(cache, "10.0.0.1", Packet(narrow, "q2"), port, out);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->user, narrow);
  auto w = unpackUdp(cache, "10.0.0.1", Packet(wide, "w"), port, out);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->user, wide);
  // The second match is added beside the first rather than replacing it.
  EXPECT_EQ(cache.GetUserMap("10.0.0.1")->Size(), 2u);
}

TEST_F(ShadowsocksUdpTest, BadPacketsAreRefused) {
  auto replayed = Packet(wide, "once");
  ASSERT_TRUE(unpackUdp(cache, "10.0.0.2", replayed, port, out));

  auto forged = Packet(wide, "forged");
  // One flipped bit in the trailing tag breaks authentication; the salt is new, so the failure is
  // not a replay.
  forged.back() ^= 0x80;
  const std::vector<uint8_t> empty;
  struct Case {
    const char* name;
    std::vector<uint8_t> packet;
    SSErrc want;
  } cases[] = {
      {"replayed salt", replayed, SSErrc::kSaltRepeated},
      {"random bytes", RandomBytes(200), SSErrc::kDecrypt},
      {"wrong tag", forged, SSErrc::kDecrypt},
      {"shorter than salt + tag", RandomBytes(20), SSErrc::kDecrypt},
      {"empty", empty, SSErrc::kDecrypt},
      {"salt and tag, nothing sealed", RandomBytes(32 + 16), SSErrc::kDecrypt},
  };
  for (const auto& c : cases) {
    // The replay arrives from a different IP than the accepted original, so changing address does
    // not get a used salt through.
    auto r = unpackUdp(cache, "10.0.0.3", c.packet, port, out);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), make_error_code(c.want)) << c.name;
  }
}

TEST_F(ShadowsocksUdpTest, CachedUserOfAnotherPortIsNeitherTriedNorShadowsItsTwin) {
  SSUserTable other;
  other.Store(elsewhere);
  ASSERT_TRUE(unpackUdp(cache, "10.0.0.4", Packet(elsewhere, "a"), other, out));
  ASSERT_TRUE(cache.GetUserMap("10.0.0.4")->Contains(3));
  auto r = unpackUdp(cache, "10.0.0.4", Packet(elsewhere, "b"), port, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), make_error_code(SSErrc::kDecrypt));

  // The same password and cipher on this port belong to another user: each port finds its own, whichever of the
  // two the IP's cache met first, every time.
  auto twin = User(4, 9000, "aes-256-gcm", "third");
  port.Store(twin);
  for (int round = 0; round < 3; ++round) {
    auto here = unpackUdp(cache, "10.0.0.4", Packet(elsewhere, "here"), port, out);
    ASSERT_TRUE(here) << round;
    EXPECT_EQ(here->user, twin) << round;
    auto there = unpackUdp(cache, "10.0.0.4", Packet(elsewhere, "there"), other, out);
    ASSERT_TRUE(there) << round;
    EXPECT_EQ(there->user, elsewhere) << round;
  }
  EXPECT_EQ(cache.GetUserMap("10.0.0.4")->Size(), 2u);
}

TEST_F(ShadowsocksUdpTest, PortWithoutUsers) {
  SSUserTable none;
  auto r = unpackUdp(cache, "10.0.0.5", Packet(wide, "x"), none, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), make_error_code(SSErrc::kNoUser));
}

// The client's view of a reply: salt, then addr ‖ data sealed with nonce 0.
std::vector<uint8_t> OpenReply(const ShadowsocksUserPtr& u, std::span<const uint8_t> pkt) {
  const size_t s = u->SaltSize();
  auto aead = u->GetDecrypter(pkt.first(s));
  // Needs a packet of at least salt plus 16 tag bytes, or the unsigned subtraction wraps; the
  // caller asserts the exact size first.
  std::vector<uint8_t> plain(pkt.size() - s - 16);
  std::array<uint8_t, 12> nonce{};
  if (!aead->Open(nonce, pkt.subspan(s), plain.data())) return {};
  return plain;
}

TEST_F(ShadowsocksUdpTest, RepliesCarryTheSourceAddress) {
  namespace ip = boost::asio::ip;
  struct Case {
    ip::udp::endpoint source;
    // An IPv4-mapped IPv6 source is expected in the 7-byte IPv4 form, a true IPv6 one in 19 bytes.
    // Port 5353 is 0x14e9.
    std::vector<uint8_t> addr;
  } cases[] = {
      {{ip::make_address("127.0.0.2"), 53}, {1, 127, 0, 0, 2, 0, 53}},
      {{ip::make_address("::ffff:127.0.0.3"), 5353}, {1, 127, 0, 0, 3, 0x14, 0xe9}},
      {{ip::make_address("::1"), 443}, {4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x01, 0xbb}},
  };
  for (const auto& c : cases) {
    for (const auto& u : {wide, narrow}) {
      std::vector<uint8_t> buf(kSSUdpBufferSize);
      const std::string data = "answer";
      // The data goes in at a fixed offset, leaving room ahead for the longest salt and address.
      std::copy(data.begin(), data.end(), buf.begin() + kSSReplyDataOffset);
      auto pkt = SealUdpReply(*u->Credential(), buf, data.size(), c.source);
      ASSERT_EQ(pkt.size(), u->SaltSize() + c.addr.size() + data.size() + 16);
      auto plain = OpenReply(u, pkt);
      std::vector<uint8_t> want = c.addr;
      want.insert(want.end(), data.begin(), data.end());
      EXPECT_EQ(plain, want);
    }
  }
  // Largest reply that fits, and one byte more (dropped).
  std::vector<uint8_t> buf(kSSUdpBufferSize);
  ip::udp::endpoint v6(ip::make_address("::1"), 1);
  // A 32-byte salt and IPv6 source give the largest overhead, 32 + 19 + 16 = 67 bytes, so the
  // maximum data fills the buffer exactly.
  EXPECT_EQ(SealUdpReply(*wide->Credential(), buf, kSSMaxReplyData, v6).size(), kSSUdpBufferSize - 0);
  EXPECT_TRUE(SealUdpReply(*wide->Credential(), buf, kSSMaxReplyData + 1, v6).empty());
}

}  // namespace
}  // namespace tarv::server::shadowsocks
