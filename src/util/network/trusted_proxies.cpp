#include "util/network/trusted_proxies.h"

#include <mutex>
#include <string>

namespace tarv::util::network {

namespace ip = boost::asio::ip;

namespace {

std::mutex g_mutex;
std::shared_ptr<const IpBlockList> g_trusted = std::make_shared<const IpBlockList>();

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// An address as a header writes it, IPv4-mapped forms unmapped; nothing for anything else (a zone, a port, a
// name, "unknown").
std::optional<ip::address> HeaderAddress(std::string_view text) {
  text = Trim(text);
  if (text.empty() || text.find('%') != std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  ip::address a = ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return a;
}

}  // namespace

std::shared_ptr<const IpBlockList> TrustedProxies() {
  std::lock_guard lock(g_mutex);
  return g_trusted;
}

void SetTrustedProxies(IpBlockList blocks) {
  auto next = std::make_shared<const IpBlockList>(std::move(blocks));
  std::lock_guard lock(g_mutex);
  g_trusted.swap(next);
}

std::optional<ip::address> ForwardedClient(std::string_view realIp, std::string_view forwardedFor,
                                           const IpBlockList& trusted) {
  std::optional<ip::address> last;  // the left-most trusted address passed so far
  bool forwarded = false;
  while (!forwardedFor.empty()) {
    const size_t comma = forwardedFor.rfind(',');
    const std::string_view item = comma == std::string_view::npos ? forwardedFor : forwardedFor.substr(comma + 1);
    forwardedFor = comma == std::string_view::npos ? std::string_view() : forwardedFor.substr(0, comma);
    if (Trim(item).empty()) continue;
    forwarded = true;
    auto a = HeaderAddress(item);
    if (!a) break;
    if (!trusted.Find(*a)) return a;
    last = a;
  }
  if (forwarded) return last;
  return HeaderAddress(realIp);
}

}  // namespace tarv::util::network
