// The Mux frame codec: headers of every status and address type, short input, bad status and address types, and
// the frames the server writes.
#include "server/mux/mux_frame.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarv::server::mux {
namespace {

std::vector<uint8_t> Bytes(std::initializer_list<int> v) { return {v.begin(), v.end()}; }

struct HeaderCase {
  const char* name;
  std::vector<uint8_t> bytes;
  MuxParseStatus status;
  size_t consumed;
  MuxRequest want;
  MuxErrc err = MuxErrc(0);
};

TEST(MuxFrame, ParsesHeaders) {
  std::vector<uint8_t> domain = Bytes({0, 20, 0, 7, 1, 1, 1, 0x01, 0xbb, 2, 11});
  for (char c : std::string("example.com")) domain.push_back(uint8_t(c));
  domain.insert(domain.end(), {0x00, 0x05});
  const std::vector<HeaderCase> cases = {
      {"new tcp ipv4 with data", Bytes({0, 12, 0, 1, 1, 1, 1, 0, 80, 1, 127, 0, 0, 2, 0x42, 0x68}), MuxParseStatus::kOk,
       16, MuxRequest{1, kMuxNew, kMuxTcp, true, kMuxAddrIPv4, "127.0.0.2", 80, 0x4268}},
      {"new tcp domain", domain, MuxParseStatus::kOk, domain.size(),
       MuxRequest{7, kMuxNew, kMuxTcp, true, kMuxAddrDomain, "example.com", 443, 5}},
      {"new ipv6 without data",
       Bytes({0, 24, 0xff, 0xfe, 1, 0, 2, 0, 53, 3, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}),
       MuxParseStatus::kOk, 26, MuxRequest{0xfffe, kMuxNew, kMuxUdp, false, kMuxAddrIPv6, "2001:db8::1", 53, 0}},
      {"new ipv4-mapped ipv6 reads as ipv4",
       Bytes({0, 24, 0, 2, 1, 0, 1, 0, 80, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1}),
       MuxParseStatus::kOk, 26, MuxRequest{2, kMuxNew, kMuxTcp, false, kMuxAddrIPv6, "127.0.0.1", 80, 0}},
      {"keep with data, other option bits ignored", Bytes({0, 4, 0, 3, 2, 0xff, 0x42, 0x69}), MuxParseStatus::kOk, 8,
       MuxRequest{3, kMuxKeep, 0, true, 0, "", 0, 17001}},
      {"end without data", Bytes({0, 4, 0, 3, 3, 2}), MuxParseStatus::kOk, 6, MuxRequest{3, kMuxEnd}},
      {"keepalive with data", Bytes({0, 4, 0, 0, 4, 1, 0, 0}), MuxParseStatus::kOk, 8,
       MuxRequest{0, kMuxKeepAlive, 0, true, 0, "", 0, 0}},
      {"empty", {}, MuxParseStatus::kNeedMore, 0, {}},
      {"short fixed part", Bytes({0, 4, 0, 3, 2}), MuxParseStatus::kNeedMore, 0, {}},
      {"short data length", Bytes({0, 4, 0, 3, 2, 1, 0}), MuxParseStatus::kNeedMore, 0, {}},
      {"short domain", Bytes({0, 20, 0, 7, 1, 0, 1, 0x01, 0xbb, 2, 11, 'e'}), MuxParseStatus::kNeedMore, 0, {}},
      {"status 0", Bytes({0, 4, 0, 3, 0, 0}), MuxParseStatus::kBad, 0, {}, MuxErrc::kCmdWrong},
      {"status 5", Bytes({0, 4, 0, 3, 5, 1, 0, 1}), MuxParseStatus::kBad, 0, {}, MuxErrc::kCmdWrong},
      {"address type 4",
       Bytes({0, 12, 0, 1, 1, 0, 1, 0, 80, 4, 1, 2, 3, 4}),
       MuxParseStatus::kBad,
       0,
       {},
       MuxErrc::kAddrTypeWrong},
      {"address type 0", Bytes({0, 12, 0, 1, 1, 0, 1, 0, 80, 0}), MuxParseStatus::kBad, 0, {}, MuxErrc::kAddrTypeWrong},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const MuxFrameParse p = ParseMuxFrameHeader(c.bytes);
    ASSERT_EQ(p.status, c.status);
    if (c.status == MuxParseStatus::kNeedMore) {
      EXPECT_GT(p.wanted, c.bytes.size());
      continue;
    }
    if (c.status == MuxParseStatus::kBad) {
      EXPECT_EQ(p.ec, make_error_code(c.err));
      continue;
    }
    EXPECT_EQ(p.consumed, c.consumed);
    const MuxRequest& r = p.request;
    EXPECT_EQ(r.id, c.want.id);
    EXPECT_EQ(r.cmd, c.want.cmd);
    EXPECT_EQ(r.optD, c.want.optD);
    EXPECT_EQ(r.dataLength, c.want.dataLength);
    if (r.cmd == kMuxNew) {
      EXPECT_EQ(r.addrType, c.want.addrType);
      EXPECT_EQ(r.addr, c.want.addr);
      EXPECT_EQ(r.port, c.want.port);
    }
  }
}

// Fed one byte at a time, a header asks for more until it is whole and never asks beyond its own end.
TEST(MuxFrame, WantedNeverReachesIntoData) {
  std::vector<uint8_t> frame = Bytes({0, 20, 0, 7, 1, 1, 1, 0x01, 0xbb, 2, 3, 'a', '.', 'b', 0, 2, 'x', 'y'});
  const size_t header = frame.size() - 2;
  for (size_t have = 0; have < header; ++have) {
    const auto p = ParseMuxFrameHeader(std::span(frame).first(have));
    ASSERT_EQ(p.status, MuxParseStatus::kNeedMore) << have;
    EXPECT_LE(p.wanted, header);
  }
  EXPECT_EQ(ParseMuxFrameHeader(frame).consumed, header);
}

TEST(MuxFrame, ServerFrames) {
  std::array<uint8_t, kMuxDataHeader> data;
  WriteMuxDataHeader(0x1234, 16992, data);
  EXPECT_EQ(std::vector<uint8_t>(data.begin(), data.end()), Bytes({0, 4, 0x12, 0x34, 2, 1, 0x42, 0x60}));
  std::array<uint8_t, kMuxCloseFrame> close;
  WriteMuxCloseFrame(0xabcd, close);
  EXPECT_EQ(std::vector<uint8_t>(close.begin(), close.end()), Bytes({0, 4, 0xab, 0xcd, 3, 0}));
  EXPECT_EQ(make_error_code(MuxErrc::kCmdWrong).message(), "mux cmd wrong");
  EXPECT_EQ(make_error_code(MuxErrc::kAddrTypeWrong).message(), "mux addr type wrong");
  EXPECT_EQ(make_error_code(MuxErrc::kNetTypeError).message(), "mux net type error");
}

}  // namespace
}  // namespace tarv::server::mux
