// The `metrics_listen` setting: "IP:port" ("127.0.0.1:9464", "[::1]:9464"). Metrics tell who uses the node
// and how much, so an address other hosts can reach is refused unless `metrics_allow_remote` is on.
#pragma once

#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "util/text_result.h"

namespace tarv::util::metrics {

// The endpoint to bind, or the reason the text is refused (the whole line the check and the start log).
// A host name is refused too: the address must not depend on a resolver. Port 0 picks a free port.
TextResult<boost::asio::ip::tcp::endpoint> ParseListenAddress(std::string_view text, bool allowRemote);

bool IsLoopback(const boost::asio::ip::address& address);

}  // namespace tarv::util::metrics
