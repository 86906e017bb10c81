// IP address blocks ("10.0.0.0/8", "fe80::/10") and the lists of them that say which destinations a node never
// dials. Addresses are compared in their plain form: an IPv4-mapped (::ffff:a.b.c.d) or IPv4-compatible
// (::a.b.c.d) IPv6 address is the IPv4 address it carries, so no spelling of an address escapes its block.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "util/text_result.h"

namespace tarv::util::network {

namespace net = boost::asio;

// The IPv4 address an IPv4-mapped or IPv4-compatible IPv6 address carries; any other address as it is. "::" and
// "::1" stay IPv6 (they are the unspecified and loopback addresses, not IPv4 ones).
net::ip::address PlainAddress(const net::ip::address& addr);

struct IpBlock {
  net::ip::address base;  // plain, host bits cleared
  unsigned prefix = 0;    // 0..32 for IPv4, 0..128 for IPv6
  std::string text;       // as written, for log lines

  bool Contains(const net::ip::address& plain) const;
};

// One block: an address with an optional "/prefix" (none: the address alone). A mapped IPv6 block is taken as the
// IPv4 block it carries ("::ffff:10.0.0.0/104" is 10.0.0.0/8). Host bits set below the prefix are an error, so a
// typo such as "10.0.0.1/8" is not silently widened.
TextResult<IpBlock> ParseIpBlock(std::string_view text);

class IpBlockList {
 public:
  IpBlockList() = default;
  // Comma-separated blocks; spaces around them and empty entries are ignored. The error names the first block
  // that does not parse.
  static TextResult<IpBlockList> Parse(std::string_view text);

  // The first block holding `addr` (any form), or null.
  const IpBlock* Find(const net::ip::address& addr) const;
  bool Empty() const { return blocks_.empty(); }
  const std::vector<IpBlock>& Blocks() const { return blocks_; }

 private:
  std::vector<IpBlock> blocks_;
};

}  // namespace tarv::util::network
