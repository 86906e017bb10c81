// A set of address blocks written as the operator writes them: "10.0.0.0/8, 2001:db8::/32, 192.0.2.7".
//
// A bare address is a block of one. IPv4-mapped IPv6 forms ("::ffff:10.1.2.3", "::ffff:10.0.0.0/104") are taken
// as the IPv4 addresses they stand for, on both sides of the test, so a dual-stack socket's peers match the IPv4
// blocks written for them.
//
// Thread safety: immutable once parsed; any thread may ask.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "util/text_result.h"

namespace tarv::util::network {

class NetBlocks {
 public:
  NetBlocks() = default;  // empty: contains nothing

  // Parses a comma-separated list (blanks around items ignored, empty items skipped). A malformed item fails
  // the whole list with a text naming it: "not an address block: \"10.0.0.0/33\"".
  static TextResult<NetBlocks> Parse(std::string_view text);

  bool Contains(const boost::asio::ip::address& address) const;
  bool Empty() const { return v4_.empty() && v6_.empty(); }
  // The blocks in canonical form ("10.0.0.0/8, 2001:db8::/32"), host bits cleared.
  std::string Text() const;

 private:
  struct V4 {
    uint32_t network;
    uint32_t mask;
  };
  struct V6 {
    std::array<uint8_t, 16> network;
    int prefix;
  };
  std::vector<V4> v4_;
  std::vector<V6> v6_;
};

}  // namespace tarv::util::network
