#include "util/network/net_blocks.h"

#include <charconv>

#include <fmt/format.h>


namespace tarv::util::network {

namespace ip = boost::asio::ip;

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// An IPv4-mapped IPv6 address as the IPv4 address it stands for; anything else as it is.
ip::address Unmapped(const ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return a;
}

uint32_t MaskV4(int prefix) { return prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix); }

bool InV6(const std::array<uint8_t, 16>& a, const std::array<uint8_t, 16>& network, int prefix) {
  const int whole = prefix / 8;
  for (int i = 0; i < whole; ++i)
    if (a[i] != network[i]) return false;
  if (const int rest = prefix % 8; rest != 0) {
    const auto mask = static_cast<uint8_t>(0xFF << (8 - rest));
    if ((a[whole] & mask) != network[whole]) return false;
  }
  return true;
}

}  // namespace

TextResult<NetBlocks> NetBlocks::Parse(std::string_view text) {
  NetBlocks blocks;
  while (!text.empty()) {
    const size_t comma = text.find(',');
    const std::string_view item = Trim(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (item.empty()) continue;
    auto bad = [&] { return fmt::format("not an address block: \"{}\"", item); };

    const size_t slash = item.find('/');
    const std::string addressText(item.substr(0, slash));
    boost::system::error_code ec;
    // A zone ("fe80::1%eth0") names an interface, not a block.
    if (addressText.find('%') != std::string::npos) return bad();
    ip::address address = ip::make_address(addressText, ec);
    if (ec) return bad();
    const int width = address.is_v4() ? 32 : 128;
    int prefix = width;
    if (slash != std::string_view::npos) {
      const std::string_view p = item.substr(slash + 1);
      auto [end, err] = std::from_chars(p.data(), p.data() + p.size(), prefix);
      if (p.empty() || err != std::errc() || end != p.data() + p.size() || prefix < 0 || prefix > width) return bad();
    }
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
      // ::ffff:a.b.c.d/n covers IPv4 addresses only when its prefix reaches past the mapping's 96 bits.
      if (prefix < 96) return bad();
      address = Unmapped(address);
      prefix -= 96;
    }
    if (address.is_v4()) {
      const uint32_t mask = MaskV4(prefix);
      blocks.v4_.push_back({address.to_v4().to_uint() & mask, mask});
    } else {
      V6 block{address.to_v6().to_bytes(), prefix};
      for (int bit = prefix; bit < 128; ++bit) block.network[bit / 8] &= static_cast<uint8_t>(~(0x80 >> (bit % 8)));
      blocks.v6_.push_back(block);
    }
  }
  return blocks;
}

bool NetBlocks::Contains(const ip::address& address) const {
  const ip::address a = Unmapped(address);
  if (a.is_v4()) {
    const uint32_t v = a.to_v4().to_uint();
    for (const auto& b : v4_)
      if ((v & b.mask) == b.network) return true;
    return false;
  }
  const auto bytes = a.to_v6().to_bytes();
  for (const auto& b : v6_)
    if (InV6(bytes, b.network, b.prefix)) return true;
  return false;
}

std::string NetBlocks::Text() const {
  std::string out;
  auto add = [&out](const std::string& s) { out += (out.empty() ? "" : ", ") + s; };
  for (const auto& b : v4_) {
    add(fmt::format("{}/{}", ip::address_v4(b.network).to_string(), b.mask == 0 ? 0 : 32 - __builtin_ctz(b.mask)));
  }
  for (const auto& b : v6_) add(fmt::format("{}/{}", ip::address_v6(b.network).to_string(), b.prefix));
  return out;
}

}  // namespace tarv::util::network
