#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "panel/paneldata/paneldata.h"
#include "server/trojan/trojan_request.h"
#include "util/error.h"

namespace tarv::server::trojan {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes Str(const std::string& s) { return Bytes(s.begin(), s.end()); }

const Bytes kIPv4Block = {1, 10, 0, 0, 7, 0x01, 0xBB};  // 10.0.0.7:443
const Bytes kDomainBlock = Cat({{3, 11}, Str("example.com"), {0x00, 0x50}});
const Bytes kIPv6Block = Cat({{4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, {0x1F, 0x90}});

// Feeds a parser field by field the way the reading coroutine does: read up to `wanted`, parse again.
template <typename Parse>
auto FeedInSteps(const Bytes& all, Parse parse) {
  size_t have = 0;
  for (;;) {
    auto p = parse(std::span<const uint8_t>(all.data(), have));
    if (p.status != ParseStatus::kNeedMore) return std::make_pair(p, have);
    EXPECT_GT(p.wanted, have);
    if (p.wanted > all.size()) return std::make_pair(p, have);
    have = p.wanted;
  }
}

TEST(TrojanHeader, WholeRequestsOfEachAddressType) {
  struct Case {
    Bytes block;
    uint8_t atyp;
    std::string addr;
    uint16_t port;
  };
  for (const Case& c : {Case{kIPv4Block, 1, "10.0.0.7", 443}, Case{kDomainBlock, 3, "example.com", 80},
                        Case{kIPv6Block, 4, "2001:db8::1", 8080}}) {
    // Any two bytes stand in the separator positions; payload after the header is never consumed.
    const Bytes req = Cat({{'x', 'y', 1}, c.block, {0, 0}, Str("payload")});
    auto [p, have] = FeedInSteps(req, ParseTrojanHeader);
    ASSERT_EQ(p.status, ParseStatus::kOk) << c.addr;
    EXPECT_EQ(p.consumed, 3 + c.block.size() + 2);
    EXPECT_EQ(have, p.consumed) << "read past the header";
    EXPECT_EQ(p.cmd, 1);
    EXPECT_EQ(p.target.atyp, c.atyp);
    EXPECT_EQ(p.target.addr, c.addr);
    EXPECT_EQ(p.target.port, c.port);
  }
}

// The stream ends after `cut` bytes: the field being read, which the stream bills whole, ends at `counted`.
TEST(TrojanHeader, CountsOfAStreamCutShort) {
  const Bytes v4 = Cat({{13, 10, 1}, kIPv4Block, {13, 10}});
  const Bytes dom = Cat({{13, 10, 1}, kDomainBlock, {13, 10}});
  struct Case {
    const Bytes* req;
    size_t cut;
    int64_t counted;
  };
  const Case cases[] = {
      {&v4, 0, 2},    {&v4, 1, 2},     // separator: 2 whether or not it arrived
      {&v4, 2, 3},                     // command
      {&v4, 3, 4},                     // address type byte
      {&v4, 4, 8},    {&v4, 7, 8},     // IPv4 address: 1 + 4
      {&v4, 8, 10},   {&v4, 9, 10},    // port: the whole block (7)
      {&v4, 10, 12},  {&v4, 11, 12},   // final separator
      {&dom, 4, 5},                    // domain length byte: 2
      {&dom, 5, 16},  {&dom, 15, 16},  // the name: N + 2
      {&dom, 16, 18},                  // port: N + 4
  };
  for (const Case& c : cases) {
    auto p = ParseTrojanHeader(std::span<const uint8_t>(c.req->data(), c.cut));
    EXPECT_EQ(p.status, ParseStatus::kNeedMore) << c.cut;
    EXPECT_EQ(p.wanted, size_t(c.counted)) << "cut at " << c.cut;
  }
}

TEST(TrojanHeader, InvalidAddressTypeIsBadAfterTheTypeByte) {
  for (uint8_t atyp : {0, 2, 5, 255}) {
    const Bytes req = {13, 10, 1, atyp, 1, 2, 3, 4, 5, 6, 7, 8};
    auto p = ParseTrojanHeader(req);
    ASSERT_EQ(p.status, ParseStatus::kBad);
    EXPECT_EQ(util::AddrTypeOf(p.ec), atyp);
    EXPECT_EQ(p.ec.message(), "addr type wrong: " + std::to_string(atyp));
  }
}

TEST(TrojanHeader, UnknownCommandStillParses) {
  const Bytes req = Cat({{13, 10, 2}, kIPv4Block, {13, 10}});
  auto p = ParseTrojanHeader(req);
  ASSERT_EQ(p.status, ParseStatus::kOk);
  EXPECT_EQ(p.cmd, 2);
}

TEST(TrojanUdpFrame, WholeFramesAndCutCounts) {
  const Bytes frame = Cat({kIPv4Block, {0x00, 0x05, 13, 10}, Str("hello")});
  auto [p, have] = FeedInSteps(frame, ParseTrojanUdpFrameHeader);
  ASSERT_EQ(p.status, ParseStatus::kOk);
  EXPECT_EQ(p.consumed, 11u);
  EXPECT_EQ(have, 11u);
  EXPECT_EQ(p.length, 5);
  EXPECT_EQ(p.target.addr, "10.0.0.7");

  const Bytes big = Cat({kDomainBlock, {0x20, 0x01, 'a', 'b'}});
  auto q = ParseTrojanUdpFrameHeader(big);
  ASSERT_EQ(q.status, ParseStatus::kOk);
  EXPECT_EQ(q.length, 8193);  // over the limit: the relay ends the association after counting the header

  struct Cut {
    size_t at;
    int64_t counted;
  };
  for (Cut c : {Cut{0, 1}, Cut{3, 5}, Cut{5, 7}, Cut{7, 9}, Cut{8, 9}, Cut{9, 11}, Cut{10, 11}}) {
    auto r = ParseTrojanUdpFrameHeader(std::span<const uint8_t>(frame.data(), c.at));
    EXPECT_EQ(r.status, ParseStatus::kNeedMore) << c.at;
    EXPECT_EQ(r.wanted, size_t(c.counted)) << "cut at " << c.at;
  }
  EXPECT_EQ(ParseTrojanUdpFrameHeader(Bytes{2, 0, 0}).status, ParseStatus::kBad);
}

TEST(TrojanUdpFrame, ServerHeaderByAddressFamily) {
  std::array<uint8_t, kTrojanUdpHeaderMax> out{};
  using udp = net::ip::udp;
  size_t n = WriteTrojanUdpHeader(udp::endpoint(net::ip::make_address("127.0.0.2"), 53), 300, out);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + n), (Bytes{1, 127, 0, 0, 2, 0, 53, 0x01, 0x2C, 13, 10}));

  n = WriteTrojanUdpHeader(udp::endpoint(net::ip::make_address("::ffff:127.0.0.2"), 53), 0, out);
  EXPECT_EQ(n, 11u) << "IPv4-mapped senders are written as IPv4";
  EXPECT_EQ(out[0], 1);

  n = WriteTrojanUdpHeader(udp::endpoint(net::ip::make_address("2001:db8::1"), 8080), 7, out);
  ASSERT_EQ(n, 23u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + n), Cat({kIPv6Block, {0, 7, 13, 10}}));
}

TEST(TrojanHeader, BitTorrentHandshake) {
  const Bytes bt = Cat({{19}, Str("BitTorrent protocol")});
  EXPECT_TRUE(session::IsBitTorrentHandshake(bt));
  EXPECT_TRUE(session::IsBitTorrentHandshake(Cat({bt, Str("more")})));
  EXPECT_FALSE(session::IsBitTorrentHandshake(std::span<const uint8_t>(bt.data(), 19)));
  EXPECT_FALSE(session::IsBitTorrentHandshake(Cat({{18}, Str("BitTorrent protocol")})));
  EXPECT_FALSE(session::IsBitTorrentHandshake(Cat({{19}, Str("BitTorrent protocoL")})));
}

// The first bytes of a connection: a visitor is told apart at its first byte that no credential can hold.
TEST(TrojanHeader, JudgesTheFirstBytesAsEarlyAsTheyAllow) {
  const std::string cred = panel::paneldata::PasswordToTrojanAuthStr("pw");
  struct Case {
    std::string bytes;
    HeadVerdict want;
  } cases[] = {
      {"", HeadVerdict::kNeedMore},
      {cred.substr(0, 1), HeadVerdict::kNeedMore},
      {cred.substr(0, 55), HeadVerdict::kNeedMore},
      {cred, HeadVerdict::kComplete},
      {cred + "\r\n\x01", HeadVerdict::kComplete},  // the look-up decides from here
      {"G", HeadVerdict::kInvalid},
      {"GET / HTTP/1.0\r\n\r\n", HeadVerdict::kInvalid},
      {cred.substr(0, 30) + "A", HeadVerdict::kInvalid},  // upper case is not what clients send
      {cred.substr(0, 55) + "g", HeadVerdict::kInvalid},
      {std::string("\x16\x03\x01", 3), HeadVerdict::kInvalid},
  };
  for (const auto& c : cases) EXPECT_EQ(JudgeTrojanHead(Str(c.bytes)), c.want) << c.bytes;
}

}  // namespace
}  // namespace tarv::server::trojan
