#include "util/network/trusted_proxies.h"

#include <gtest/gtest.h>

#include "util/network/ip_block.h"

namespace tarv::util::network {
namespace {

namespace ip = boost::asio::ip;

IpBlockList Blocks(std::string_view text) {
  auto b = IpBlockList::Parse(text);
  EXPECT_TRUE(b) << text;
  return b ? *b : IpBlockList();
}

TEST(ForwardedClient, TakesTheRightMostUntrustedAddress) {
  const IpBlockList trusted = Blocks("127.0.0.0/8, 10.0.0.0/8, 2001:db8::/32");
  struct Case {
    const char* realIp;
    const char* forwardedFor;
    const char* client;  // "" = none (the peer is the client)
  } cases[] = {
      {"", "", ""},
      {"", "203.0.113.5", "203.0.113.5"},
      // What the client wrote stays left of what the proxies appended.
      {"", "6.6.6.6, 203.0.113.5", "203.0.113.5"},
      {"", "6.6.6.6, 203.0.113.5, 10.0.0.2", "203.0.113.5"},
      {"", " 203.0.113.5 ,10.0.0.2,127.0.0.1 ", "203.0.113.5"},
      {"", "2001:db8::9, 10.1.1.1", "2001:db8::9"},  // every element trusted: the left-most
      {"", "::ffff:203.0.113.7", "203.0.113.7"},
      {"", "2001:db9::1", "2001:db9::1"},
      // An element that is no address ends the walk.
      {"", "203.0.113.5, unknown, 10.0.0.2", "10.0.0.2"},
      {"", "203.0.113.5, 203.0.113.6:443", ""},
      {"", "203.0.113.5, fe80::1%eth0", ""},
      {"", ", ,", ""},
      // X-Real-Ip only without any X-Forwarded-For element: a CDN passes the client's one through.
      {"198.51.100.4", "", "198.51.100.4"},
      {" 198.51.100.4 ", ", ", "198.51.100.4"},
      {"6.6.6.6", "203.0.113.5", "203.0.113.5"},
      {"not-an-ip", "", ""},
  };
  for (const auto& c : cases) {
    auto got = ForwardedClient(c.realIp, c.forwardedFor, trusted);
    EXPECT_EQ(got ? got->to_string() : "", c.client) << c.realIp << " | " << c.forwardedFor;
  }
}

TEST(TrustedProxies, ReplacedWhole) {
  EXPECT_TRUE(TrustedProxies()->Empty());
  auto before = TrustedProxies();
  SetTrustedProxies(Blocks("10.0.0.0/8"));
  EXPECT_TRUE(TrustedProxies()->Find(ip::make_address("10.2.3.4")));
  EXPECT_TRUE(before->Empty());  // a holder keeps the set it took
  SetTrustedProxies(IpBlockList());
  EXPECT_TRUE(TrustedProxies()->Empty());
}

}  // namespace
}  // namespace tarv::util::network
