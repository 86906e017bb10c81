// Which peers may speak for someone else: the `trusted_proxies` blocks (a CDN's edge, a reverse proxy in front of
// the node). Only a connection from one of them may name its client in a PROXY header or in "X-Real-Ip" /
// "X-Forwarded-For"; from anyone else those are the sender's own claims and the peer address is the client.
//
// Thread safety: any thread; the set is replaced whole.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "util/network/ip_block.h"

namespace tarv::util::network {

// The process's trusted proxies; empty until set (start-up, from the configuration).
std::shared_ptr<const IpBlockList> TrustedProxies();
void SetTrustedProxies(IpBlockList blocks);

// The client a trusted proxy named in the forwarding headers of a request, or nothing (then the peer is the
// client). "X-Forwarded-For" (all its lines joined in order by commas) is walked from the right, as proxies
// append the peer they saw: the first address not trusted is the client; anything left of it was written by the
// client and is not looked at. An element that is not an address ends the walk there (the last trusted address
// passed, if any, is the client); when every element is trusted, the left-most one is. Only without any
// "X-Forwarded-For" element does "X-Real-Ip" count: a CDN appends to the former but passes a client's
// "X-Real-Ip" through unchanged.
std::optional<boost::asio::ip::address> ForwardedClient(std::string_view realIp, std::string_view forwardedFor,
                                                        const IpBlockList& trusted);

}  // namespace tarv::util::network
