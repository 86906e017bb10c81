/*
 * Feeds hand-built PROXY protocol headers of both versions to ParseProxyHeader and compares
 * status, bytes consumed and source address. The V2 helpers assemble binary headers, with wrong
 * lengths where a case needs them, and the table covers complete, unfinished and malformed input.
 */
#include "util/network/proxy_protocol.h"

#include <gtest/gtest.h>

namespace tarv::util::network {
namespace {

using S = ProxyParseStatus;

// A negative lenOverride writes the body's real size; any other value is written as given, so the
// header can claim more than it carries. The length goes high byte first: 1000 becomes 0x03 0xe8.
std::string V2(uint8_t verCmd, uint8_t fam, std::string body, int lenOverride = -1) {
  // The explicit count of 12 keeps the NUL inside the signature, where a plain C string would end.
  std::string h("\r\n\r\n\0\r\nQUIT\n", 12);
  h.push_back(char(verCmd));
  h.push_back(char(fam));
  size_t len = lenOverride >= 0 ? size_t(lenOverride) : body.size();
  h.push_back(char(len >> 8));
  h.push_back(char(len & 0xff));
  return h + body;
}

// Ports are high byte first: 0xDC04 is 56324 and 0x01BB is 443. A tlv follows the 12 address bytes
// and counts towards the header's length.
std::string V2Inet(std::string tlv = "") {
  // src 192.0.2.1:56324 dst 198.51.100.2:443
  std::string b = {char(192), 0, 2, 1, char(198), 51, 100, 2, char(0xDC), 0x04, 0x01, char(0xBB)};
  return V2(0x21, 0x11, b + tlv);
}

// The 36 bytes are two 16-byte addresses and two 2-byte ports; the destination port stays 0.
std::string V2Inet6() {
  std::string b(36, '\0');
  b[0] = 0x20, b[1] = 0x01, b[2] = 0x0d, b[3] = char(0xb8), b[15] = 7;  // 2001:db8::7
  b[31] = 1;                                                            // ::1
  b[32] = 0x30, b[33] = 0x39;                                           // 12345
  return V2(0x21, 0x21, b);
}

// consumed and source matter only when status is kOk.
struct Case {
  std::string name;
  std::string input;
  S status;
  size_t consumed = 0;
  std::string source;  // "" when none
};

TEST(ProxyProtocol, ParsesVersionsOneAndTwo) {
  std::string v1 = "PROXY TCP4 203.0.113.9 10.0.0.1 40000 443\r\n";
  std::string inet = V2Inet();
  std::string inetTlv = V2Inet(std::string("\x04\x00\x02hi", 5));
  // Input that could still become a valid header gives kNeedMore, input that no further bytes can
  // mend gives kBad. So 20 bytes of an IPv4 header, 4 of its 12 address bytes, need more, while a
  // declared length of 8 is bad at once.
  Case cases[] = {
      {"v1 tcp4", v1 + "payload", S::kOk, v1.size(), "203.0.113.9:40000"},
      {"v1 tcp6", "PROXY TCP6 2001:db8::1 ::1 1 2\r\n", S::kOk, 32, "[2001:db8::1]:1"},
      {"v1 unknown keeps the peer", "PROXY UNKNOWN whatever\r\n", S::kOk, 24, ""},
      {"v1 unfinished", "PROXY TCP4 203.0.113.9 10.0", S::kNeedMore},
      {"v1 prefix only", "PRO", S::kNeedMore},
      {"v1 never ends", "PROXY TCP4 " + std::string(120, '1'), S::kBad},
      {"v1 family lies", "PROXY TCP4 2001:db8::1 10.0.0.1 1 2\r\n", S::kBad},
      {"v1 port out of range", "PROXY TCP4 1.2.3.4 5.6.7.8 70000 2\r\n", S::kBad},
      {"v1 missing field", "PROXY TCP4 1.2.3.4 5.6.7.8 1\r\n", S::kBad},
      {"v1 double blank", "PROXY TCP4  1.2.3.4 5.6.7.8 1 2\r\n", S::kBad},
      {"v1 unknown protocol", "PROXY UDP4 1.2.3.4 5.6.7.8 1 2\r\n", S::kBad},
      {"no header", "GET / HTTP/1.1\r\n\r\n", S::kBad},
      {"tls instead", "\x16\x03\x01\x02\x00", S::kBad},
      {"v2 inet", inet + "data", S::kOk, inet.size(), "192.0.2.1:56324"},
      {"v2 inet with tlv", inetTlv, S::kOk, inetTlv.size(), "192.0.2.1:56324"},
      {"v2 inet6", V2Inet6(), S::kOk, 16 + 36, "[2001:db8::7]:12345"},
      {"v2 local keeps the peer", V2(0x20, 0x00, ""), S::kOk, 16, ""},
      {"v2 unspec keeps the peer", V2(0x21, 0x00, ""), S::kOk, 16, ""},
      {"v2 signature only", inet.substr(0, 12), S::kNeedMore},
      {"v2 body short", inet.substr(0, 20), S::kNeedMore},
      {"v2 length lies short", V2(0x21, 0x11, std::string(8, '\0')), S::kBad},
      {"v2 bad version", V2(0x11, 0x11, std::string(12, '\0')), S::kBad},
      {"v2 bad command", V2(0x22, 0x11, std::string(12, '\0')), S::kBad},
      {"v2 bad family", V2(0x21, 0x41, std::string(12, '\0')), S::kBad},
      {"v2 broken signature", std::string("\r\n\r\n\0\r\nQUIT!", 12), S::kBad},
  };
  for (auto& c : cases) {
    auto r =
        ParseProxyHeader(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(c.input.data()), c.input.size()));
    EXPECT_EQ(r.status, c.status) << c.name;
    if (c.status != S::kOk) continue;
    EXPECT_EQ(r.consumed, c.consumed) << c.name;
    std::string src;
    // No source leaves src empty, which is what the cases that keep the peer expect.
    if (r.source) {
      auto a = r.source->address();
      src = (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" + std::to_string(r.source->port());
    }
    EXPECT_EQ(src, c.source) << c.name;
  }
}

// wanted is the whole header, not the missing part: 16 fixed bytes plus the claimed 1000 give
// 1016, though only 28 bytes are present.
TEST(ProxyProtocol, LongVersionTwoHeaderReportsItsLength) {
  std::string h = V2(0x21, 0x11, std::string(12, '\0'), 1000);
  auto r = ParseProxyHeader(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(h.data()), h.size()));
  EXPECT_EQ(r.status, S::kNeedMore);
  EXPECT_EQ(r.wanted, 1016u);
}

}  // namespace
}  // namespace tarv::util::network
