// Outgoing TCP connections.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/system/result.hpp>

#include "util/network/conn.h"

namespace tarv::util::network {

namespace net = boost::asio;

// Opens a TCP connection to host:port from the calling coroutine's context (a host that is not an IP literal
// is resolved by the system resolver). No time-out beyond the system's own.
net::awaitable<boost::system::result<std::shared_ptr<Conn>>> DialTCP(std::string host, uint16_t port);
// The same to an address.
net::awaitable<boost::system::result<std::shared_ptr<Conn>>> DialTCP(net::ip::address addr, uint16_t port);

}  // namespace tarv::util::network
