// The destinations users may never reach: the refused blocks less the allowed ones, and the local names.
// Immutable once built; read by every connection.
#pragma once

#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "util/network/ip_block.h"

namespace tarv::server::session {

namespace net = boost::asio;

class Destinations {
 public:
  // Nothing refused (tests that build their own).
  Destinations() = default;
  Destinations(util::network::IpBlockList refused, util::network::IpBlockList allowed)
      : refused_(std::move(refused)), allowed_(std::move(allowed)) {}
  // From refused_networks and allowed_networks. Text that does not parse (start-up refuses it, so only a test
  // can get here) refuses what the default refuses and allows nothing: never more open than the default.
  static Destinations FromConfig();

  // The refused block holding `addr` when no allowed block holds it; null when it may be dialled. Mapped and
  // compatible IPv6 forms are matched as the IPv4 address they carry.
  const util::network::IpBlock* Refusing(const net::ip::address& addr) const {
    const auto* block = refused_.Find(addr);
    if (!block || allowed_.Find(addr)) return nullptr;
    return block;
  }

  // "localhost" and names under it (any case, a final dot or not): the node itself whatever DNS says.
  static bool IsLocalName(std::string_view name);

 private:
  util::network::IpBlockList refused_;
  util::network::IpBlockList allowed_;
};

}  // namespace tarv::server::session
