#include "util/network/trusted_proxies.h"

#include <gtest/gtest.h>

#include "util/network/net_blocks.h"

namespace tarv::util::network {
namespace {

namespace ip = boost::asio::ip;

NetBlocks Blocks(std::string_view text) {
  auto b = NetBlocks::Parse(text);
  EXPECT_TRUE(b) << text;
  return b ? *b : NetBlocks();
}

TEST(NetBlocks, ParsesListsAndNormalises) {
  struct Case {
    const char* text;
    const char* canonical;
  } cases[] = {
      {"", ""},
      {" , ,", ""},
      {"10.0.0.0/8", "10.0.0.0/8"},
      {"10.1.2.3/8", "10.0.0.0/8"},  // host bits cleared
      {"192.0.2.7", "192.0.2.7/32"},
      {" 10.0.0.0/8 ,2001:db8::1/32 ", "10.0.0.0/8, 2001:db8::/32"},
      {"::ffff:10.1.0.0/112", "10.1.0.0/16"},  // IPv4-mapped: the IPv4 block
      {"::ffff:192.0.2.9", "192.0.2.9/32"},
      {"0.0.0.0/0, ::/0", "0.0.0.0/0, ::/0"},
  };
  for (const auto& c : cases) EXPECT_EQ(Blocks(c.text).Text(), c.canonical) << c.text;
}

TEST(NetBlocks, RefusesMalformedItemsNamingThem) {
  for (const char* text : {"10.0.0.0/33", "10.0.0.0/", "10.0.0.0/x", "10.0.0.0/-1", "2001:db8::/129", "example.com",
                           "10.0.0.0/8, nonsense", "fe80::1%eth0", "::ffff:10.0.0.0/95", "10.0.0.0/8/8"}) {
    auto b = NetBlocks::Parse(text);
    ASSERT_FALSE(b) << text;
    EXPECT_TRUE(b.error().starts_with("not an address block: \"")) << b.error();
  }
  EXPECT_EQ(NetBlocks::Parse("10.0.0.0/8, 10.0.0.0/33").error(), "not an address block: \"10.0.0.0/33\"");
}

TEST(NetBlocks, ContainsAcrossFamiliesAndMappedForms) {
  const NetBlocks b = Blocks("10.0.0.0/8, 192.0.2.128/25, 2001:db8:8000::/33, ::1");
  struct Case {
    const char* address;
    bool in;
  } cases[] = {
      {"10.0.0.0", true},         {"10.255.255.255", true},    {"11.0.0.0", false},
      {"9.255.255.255", false},   {"192.0.2.128", true},       {"192.0.2.127", false},
      {"::ffff:10.9.9.9", true},  {"::ffff:11.0.0.1", false},  {"2001:db8:8000::1", true},
      {"2001:db8:7fff::1", false}, {"2001:db8:ffff:ffff::", true}, {"::1", true},
      {"::2", false},             {"127.0.0.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(b.Contains(ip::make_address(c.address)), c.in) << c.address;
  EXPECT_FALSE(NetBlocks().Contains(ip::make_address("10.0.0.1")));
  EXPECT_TRUE(Blocks("0.0.0.0/0").Contains(ip::make_address("::ffff:1.2.3.4")));
  EXPECT_FALSE(Blocks("0.0.0.0/0").Contains(ip::make_address("2001:db8::1")));
}

TEST(ForwardedClient, TakesTheRightMostUntrustedAddress) {
  const NetBlocks trusted = Blocks("127.0.0.0/8, 10.0.0.0/8, 2001:db8::/32");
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
  EXPECT_TRUE(TrustedProxies()->Contains(ip::make_address("10.2.3.4")));
  EXPECT_TRUE(before->Empty());  // a holder keeps the set it took
  SetTrustedProxies(NetBlocks());
  EXPECT_TRUE(TrustedProxies()->Empty());
}

}  // namespace
}  // namespace tarv::util::network
