// The UDP sockets the relays send and receive datagrams on.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/result.hpp>

namespace tarv::util::network {

namespace net = boost::asio;

using UdpSocketPtr = std::shared_ptr<net::ip::udp::socket>;

// A UDP socket on all local addresses and `port` (0: any): IPv6 with IPv4 mapped where the host has IPv6, IPv4
// otherwise. Send to an IPv4 destination through MappedFor.
boost::system::result<UdpSocketPtr> OpenUdpSocket(const net::any_io_executor& ex, uint16_t port = 0);

// The address to send to from `socket`: an IPv4 address in its mapped form on a dual-stack socket; none for an
// IPv6 address on an IPv4 socket.
std::optional<net::ip::address> MappedFor(const net::ip::udp::socket& socket, net::ip::address addr);

}  // namespace tarv::util::network
