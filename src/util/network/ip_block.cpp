#include "util/network/ip_block.h"

#include <charconv>

#include <fmt/format.h>

namespace tarv::util::network {

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether the first `prefix` bits of a and b agree (both of the same family and length).
template <size_t N>
bool SamePrefix(const std::array<unsigned char, N>& a, const std::array<unsigned char, N>& b, unsigned prefix) {
  size_t i = 0;
  for (; prefix >= 8; prefix -= 8, ++i) {
    if (a[i] != b[i]) return false;
  }
  if (prefix == 0) return true;
  const auto mask = static_cast<unsigned char>(0xff << (8 - prefix));
  return (a[i] & mask) == (b[i] & mask);
}

template <size_t N>
bool HostBitsClear(const std::array<unsigned char, N>& a, unsigned prefix) {
  for (size_t bit = prefix; bit < N * 8; ++bit) {
    if (a[bit / 8] & (0x80 >> (bit % 8))) return false;
  }
  return true;
}

}  // namespace

net::ip::address PlainAddress(const net::ip::address& addr) {
  if (!addr.is_v6()) return addr;
  const auto v6 = addr.to_v6();
  if (v6.is_v4_mapped()) return net::ip::make_address_v4(net::ip::v4_mapped, v6);
  const auto b = v6.to_bytes();
  for (int i = 0; i < 12; ++i) {
    if (b[i] != 0) return addr;
  }
  // IPv4-compatible: ::a.b.c.d, except :: and ::1 themselves.
  if (b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] <= 1) return addr;
  return net::ip::address_v4({b[12], b[13], b[14], b[15]});
}

bool IpBlock::Contains(const net::ip::address& plain) const {
  if (plain.is_v4() != base.is_v4()) return false;
  if (plain.is_v4()) return SamePrefix(plain.to_v4().to_bytes(), base.to_v4().to_bytes(), prefix);
  return SamePrefix(plain.to_v6().to_bytes(), base.to_v6().to_bytes(), prefix);
}

TextResult<IpBlock> ParseIpBlock(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return TextResult<IpBlock>(boost::system::in_place_error, fmt::format("\"{}\": {}", text, why));
  };
  const size_t slash = text.find('/');
  const std::string addrText(text.substr(0, slash));
  boost::system::error_code ec;
  net::ip::address addr = net::ip::make_address(addrText, ec);
  if (ec || addrText.find('%') != std::string::npos) return bad("not an IP address block");
  unsigned prefix = addr.is_v4() ? 32 : 128;
  if (slash != std::string_view::npos) {
    const std::string_view digits = text.substr(slash + 1);
    auto [end, perr] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
    if (digits.empty() || perr != std::errc() || end != digits.data() + digits.size() ||
        prefix > (addr.is_v4() ? 32u : 128u)) {
      return bad("not a prefix length for this address");
    }
  }
  const net::ip::address plain = PlainAddress(addr);
  if (addr.is_v6() && plain.is_v4()) {
    // A mapped or compatible block: its last 32 bits are the IPv4 block.
    if (prefix < 96) return bad("an IPv4-mapped block needs a prefix of 96 or more");
    prefix -= 96;
  }
  const bool clear =
      plain.is_v4() ? HostBitsClear(plain.to_v4().to_bytes(), prefix) : HostBitsClear(plain.to_v6().to_bytes(), prefix);
  if (!clear) return bad("address bits set beyond the prefix length");
  return IpBlock{plain, prefix, std::string(text)};
}

TextResult<IpBlockList> IpBlockList::Parse(std::string_view text) {
  IpBlockList list;
  while (!text.empty()) {
    const size_t comma = text.find(',');
    const std::string_view item = Trim(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (item.empty()) continue;
    auto block = ParseIpBlock(item);
    if (!block) return TextResult<IpBlockList>(boost::system::in_place_error, block.error());
    list.blocks_.push_back(std::move(*block));
  }
  return list;
}

const IpBlock* IpBlockList::Find(const net::ip::address& addr) const {
  if (blocks_.empty()) return nullptr;
  const net::ip::address plain = PlainAddress(addr);
  for (const auto& block : blocks_) {
    if (block.Contains(plain)) return &block;
  }
  return nullptr;
}

}  // namespace tarv::util::network
