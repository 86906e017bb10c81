#include "util/metrics/listen_address.h"

#include <charconv>

#include <fmt/format.h>

namespace tarv::util::metrics {

namespace net = boost::asio;

bool IsLoopback(const net::ip::address& address) {
  if (address.is_v4()) return address.to_v4().is_loopback();
  const auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) return net::ip::make_address_v4(net::ip::v4_mapped, v6).is_loopback();
  return v6.is_loopback();
}

TextResult<net::ip::tcp::endpoint> ParseListenAddress(std::string_view text, bool allowRemote) {
  auto bad = [&] {
    return TextResult<net::ip::tcp::endpoint>(
        boost::system::in_place_error,
        fmt::format("metrics_listen \"{}\": want an IP address and a port, for example 127.0.0.1:9464", text));
  };
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == text.size()) return bad();
  std::string_view host = text.substr(0, colon);
  const std::string_view portText = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return bad();  // an IPv6 address goes in brackets, or its last group would read as the port
  }
  unsigned port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (ec != std::errc() || end != portText.data() + portText.size() || port > 65535) return bad();
  boost::system::error_code parseError;
  const auto address = net::ip::make_address(std::string(host), parseError);
  if (parseError || host.find('%') != std::string_view::npos) return bad();
  if (!allowRemote && !IsLoopback(address)) {
    return TextResult<net::ip::tcp::endpoint>(
        boost::system::in_place_error,
        fmt::format("metrics_listen {} is not a loopback address: other hosts could read the users' traffic; "
                    "set metrics_allow_remote = true to allow it",
                    text));
  }
  return net::ip::tcp::endpoint(address, static_cast<uint16_t>(port));
}

}  // namespace tarv::util::metrics
