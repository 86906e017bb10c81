#include "server/vless/vless_header.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "addons.pb.h"

namespace tarv::server::vless {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes Str(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The addons length byte and block for a flow, encoded by the protobuf library itself.
Bytes AddonsBlock(const std::string& flow, const std::string& seed = "") {
  protos::Addons a;
  a.set_flow(flow);
  a.set_seed(seed);
  const std::string wire = a.SerializeAsString();
  return Cat({{uint8_t(wire.size())}, Str(wire)});
}

const Bytes kIPv4 = {0x01, 0xBB, 1, 10, 0, 0, 7};  // port 443, 10.0.0.7
const Bytes kDomain = Cat({{0x00, 0x50, 2, 11}, Str("example.com")});
const Bytes kIPv6 = {0x1F, 0x90, 3, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// Feeds the parser the way the reading coroutine does: read up to `wanted`, parse again.
std::pair<VLESSHeaderParse, size_t> FeedInSteps(const Bytes& all) {
  size_t have = 0;
  for (;;) {
    auto p = ParseVLESSHeader(std::span<const uint8_t>(all.data(), have));
    if (p.status != ParseStatus::kNeedMore) return {p, have};
    EXPECT_GT(p.wanted, have);
    if (p.wanted > all.size()) return {p, have};
    have = p.wanted;
  }
}

TEST(VLESSHeader, WholeRequests) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::string flow;
    uint8_t cmd, atyp;
    std::string addr;
    uint16_t port;
  };
  const std::vector<Case> cases = {
      {"tcp ipv4, no addons", Cat({{0, kCmdTcp}, kIPv4}), "", 1, 1, "10.0.0.7", 443},
      {"udp domain", Cat({{0, kCmdUdp}, kDomain}), "", 2, 2, "example.com", 80},
      {"ipv6", Cat({{0, kCmdTcp}, kIPv6}), "", 1, 3, "2001:db8::1", 8080},
      {"flow", Cat({AddonsBlock("xtls-rprx-direct"), {kCmdTcp}, kIPv4}), "xtls-rprx-direct", 1, 1, "10.0.0.7", 443},
      {"flow and seed", Cat({AddonsBlock("xtls-rprx-origin", "seed"), {kCmdTcp}, kIPv4}), "xtls-rprx-origin", 1, 1,
       "10.0.0.7", 443},
      // An unknown field (number 9, varint 5) is skipped.
      {"unknown field", Cat({{4, 0x48, 0x05, 0x0a, 0x00}, {kCmdTcp}, kIPv4}), "", 1, 1, "10.0.0.7", 443},
      {"mux ends after the command", {0, kCmdMux}, "", 3, 0, "", 0},
      // The command is not checked by the parser: an unknown one still reads a target.
      {"unknown command", Cat({{0, 9}, kIPv4}), "", 9, 1, "10.0.0.7", 443},
      // Decoded as it is; the flow check refuses it as an unknown flow.
      {"flow that is not UTF-8", Cat({{4, 0x0a, 0x02, 0xff, 0xfe, kCmdTcp}, kIPv4}), "\xff\xfe", 1, 1, "10.0.0.7", 443},
      {"empty domain", {0, kCmdTcp, 0, 80, 2, 0}, "", 1, 2, "", 80},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes withPayload = Cat({c.bytes, Str("payload")});
    auto [p, have] = FeedInSteps(withPayload);
    ASSERT_EQ(p.status, ParseStatus::kOk) << p.ec.message();
    EXPECT_EQ(p.consumed, c.bytes.size());
    EXPECT_EQ(have, c.bytes.size()) << "read past the header";
    EXPECT_EQ(p.flow, c.flow);
    EXPECT_EQ(p.cmd, c.cmd);
    EXPECT_EQ(p.atyp, c.atyp);
    EXPECT_EQ(p.addr, c.addr);
    EXPECT_EQ(p.port, c.port);
  }
}

TEST(VLESSHeader, CutAnywhereNeedsMoreAndNeverReadsPastTheEnd) {
  for (const Bytes& whole :
       {Cat({AddonsBlock("xtls-rprx-direct"), {kCmdTcp}, kDomain}), Cat({{0, kCmdUdp}, kIPv6}), Bytes{0, kCmdMux}}) {
    for (size_t cut = 0; cut < whole.size(); ++cut) {
      auto p = ParseVLESSHeader(std::span<const uint8_t>(whole.data(), cut));
      EXPECT_EQ(p.status, ParseStatus::kNeedMore) << cut;
      EXPECT_GT(p.wanted, cut);
      EXPECT_LE(p.wanted, whole.size()) << cut;
    }
  }
}

TEST(VLESSHeader, InvalidInput) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"address type 0", {0, kCmdTcp, 0, 80, 0}, "wrong addr type: 0"},
      {"address type 4 (SOCKS IPv6)", {0, kCmdTcp, 0, 80, 4}, "wrong addr type: 4"},
      {"address type 255", {0, kCmdUdp, 0, 80, 255}, "wrong addr type: 255"},
      {"addons cut inside a field", {3, 0x0a, 0x05, 'x', kCmdTcp}, "invalid addons"},
      {"addons with a bad wire type", {2, 0x0f, 0x00, kCmdTcp}, "invalid addons"},
      {"addons field number 0", {2, 0x00, 0x00, kCmdTcp}, "invalid addons"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [p, have] = FeedInSteps(c.bytes);
    ASSERT_EQ(p.status, ParseStatus::kBad);
    EXPECT_EQ(p.ec.message(), c.error);
  }
}

TEST(VLESSHeader, ErrorTextsNameTheirValue) {
  EXPECT_EQ(MakeVLESSError(VLESSErrc::kCmdWrong, 7).message(), "cmd wrong: 7");
  EXPECT_EQ(VLESSErrcOf(MakeVLESSError(VLESSErrc::kAddrTypeWrong, 9)), int(VLESSErrc::kAddrTypeWrong));
}

TEST(VLESSHeader, UdpLengthField) {
  std::array<uint8_t, 2> b;
  PutUdpLength(8192, b);
  EXPECT_EQ(b, (std::array<uint8_t, 2>{0x20, 0x00}));
  EXPECT_EQ(UdpLength(b), 8192);
}

// The first bytes of a connection: any version, then a UUID only the user table can judge.
TEST(VLESSHeader, JudgesTheFirstBytesAsEarlyAsTheyAllow) {
  const Bytes uuid(16, 0xab);
  struct Case {
    Bytes bytes;
    HeadVerdict want;
  } cases[] = {
      {{}, HeadVerdict::kNeedMore},
      {{0}, HeadVerdict::kNeedMore},
      {Cat({{0}, Bytes(uuid.begin(), uuid.begin() + 15)}), HeadVerdict::kNeedMore},
      {Cat({{0}, uuid}), HeadVerdict::kComplete},
      {Cat({{0}, uuid, {0, 1}}), HeadVerdict::kComplete},
      {{7}, HeadVerdict::kNeedMore},
      {Str("GET / HTTP/1.0\r\n\r\n"), HeadVerdict::kComplete},
  };
  for (const auto& c : cases) EXPECT_EQ(JudgeVLESSHead(c.bytes), c.want) << c.bytes.size();
}

}  // namespace
}  // namespace tarv::server::vless
