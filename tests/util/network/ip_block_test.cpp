// IP blocks and block lists: every spelling of an address meets its block, prefixes hold at their boundaries, and
// text that is not a block is refused with the block named.
#include "util/network/ip_block.h"

#include <gtest/gtest.h>

namespace tarv::util::network {
namespace {

net::ip::address A(const char* text) { return net::ip::make_address(text); }

TEST(IpBlock, PlainAddressUnwrapsMappedAndCompatibleForms) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"::ffff:127.0.0.1", "127.0.0.1"},
      {"::ffff:169.254.169.254", "169.254.169.254"},
      {"::10.0.0.1", "10.0.0.1"},
      {"::0.0.0.2", "0.0.0.2"},
      {"::", "::"},
      {"::1", "::1"},
      {"2001:db8::1", "2001:db8::1"},
      {"10.1.2.3", "10.1.2.3"},
      {"::ffff:0:1.2.3.4", "::ffff:0:102:304"},  // IPv4-translated: not a form of 1.2.3.4 here
  };
  for (const auto& c : cases) EXPECT_EQ(PlainAddress(A(c.in)).to_string(), c.want) << c.in;
}

TEST(IpBlock, ListFindsTheHoldingBlockAtItsBoundaries) {
  auto list = IpBlockList::Parse(" 10.0.0.0/8, 172.16.0.0/12,,127.0.0.0/8 ,::1/128 ,fc00::/7, 192.0.2.5, ::/128");
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->Blocks().size(), 7u);
  const struct {
    const char* addr;
    const char* block;  // null: in none
  } cases[] = {
      {"10.0.0.0", "10.0.0.0/8"},
      {"10.255.255.255", "10.0.0.0/8"},
      {"11.0.0.0", nullptr},
      {"9.255.255.255", nullptr},
      {"172.16.0.0", "172.16.0.0/12"},
      {"172.31.255.255", "172.16.0.0/12"},
      {"172.32.0.0", nullptr},
      {"172.15.255.255", nullptr},
      {"::ffff:10.9.8.7", "10.0.0.0/8"},
      {"::127.0.0.9", "127.0.0.0/8"},
      {"::1", "::1/128"},
      {"::2", nullptr},
      {"::", "::/128"},
      {"fc00::", "fc00::/7"},
      {"fdff:ffff::1", "fc00::/7"},
      {"fe00::", nullptr},
      {"192.0.2.5", "192.0.2.5"},
      {"192.0.2.6", nullptr},
  };
  for (const auto& c : cases) {
    const IpBlock* got = list->Find(A(c.addr));
    if (!c.block) {
      EXPECT_EQ(got, nullptr) << c.addr << " in " << got->text;
    } else {
      ASSERT_NE(got, nullptr) << c.addr;
      EXPECT_EQ(got->text, c.block) << c.addr;
    }
  }
  // A mapped IPv6 block is the IPv4 block it carries; /0 holds every address of its family.
  auto mapped = IpBlockList::Parse("::ffff:10.0.0.0/104,0.0.0.0/0");
  ASSERT_TRUE(mapped) << mapped.error();
  EXPECT_EQ(mapped->Find(A("10.3.2.1"))->text, "::ffff:10.0.0.0/104");
  EXPECT_EQ(mapped->Find(A("8.8.8.8"))->text, "0.0.0.0/0");
  EXPECT_EQ(mapped->Find(A("2001:db8::1")), nullptr);
  EXPECT_TRUE(IpBlockList::Parse("")->Empty());
  EXPECT_TRUE(IpBlockList::Parse(" , ")->Empty());
}

TEST(IpBlock, TextThatIsNoBlockIsRefusedByName) {
  const struct {
    const char* text;
    const char* why;
  } cases[] = {
      {"10.0.0.0/33", "not a prefix length"},
      {"::/129", "not a prefix length"},
      {"10.0.0.0/", "not a prefix length"},
      {"10.0.0.0/8x", "not a prefix length"},
      {"10.0.0.0/-1", "not a prefix length"},
      {"10.0.0.1/8", "address bits set beyond the prefix length"},
      {"fe80::1/10", "address bits set beyond the prefix length"},
      {"localhost", "not an IP address block"},
      {"10.0.0", "not an IP address block"},
      {"fe80::1%eth0/64", "not an IP address block"},
      {"::ffff:10.0.0.0/64", "IPv4-mapped block needs a prefix of 96 or more"},
  };
  for (const auto& c : cases) {
    auto list = IpBlockList::Parse(std::string("192.0.2.0/24,") + c.text);
    ASSERT_FALSE(list) << c.text;
    EXPECT_NE(list.error().find(std::string("\"") + c.text + "\""), std::string::npos) << list.error();
    EXPECT_NE(list.error().find(c.why), std::string::npos) << list.error();
  }
}

}  // namespace
}  // namespace tarv::util::network
