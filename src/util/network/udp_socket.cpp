#include "util/network/udp_socket.h"

namespace tarv::util::network {

using boost::system::error_code;
using udp = net::ip::udp;

boost::system::result<UdpSocketPtr> OpenUdpSocket(const net::any_io_executor& ex, uint16_t port) {
  auto socket = std::make_shared<udp::socket>(ex);
  error_code ec;
  socket->open(udp::v6(), ec);
  if (!ec) {
    socket->set_option(net::ip::v6_only(false), ec);
    if (!ec) socket->bind(udp::endpoint(udp::v6(), port), ec);
    if (!ec) return socket;
    error_code ignored;
    socket->close(ignored);
  }
  socket->open(udp::v4(), ec);
  if (ec) return ec;
  socket->bind(udp::endpoint(udp::v4(), port), ec);
  if (ec) {
    error_code ignored;
    socket->close(ignored);
    return ec;
  }
  return socket;
}

std::optional<net::ip::address> MappedFor(const udp::socket& socket, net::ip::address addr) {
  error_code ec;
  const bool v6Socket = socket.local_endpoint(ec).protocol() == udp::v6();
  if (addr.is_v4() && v6Socket) return net::ip::make_address_v6(net::ip::v4_mapped, addr.to_v4());
  if (addr.is_v6() && !v6Socket) return std::nullopt;
  return addr;
}

}  // namespace tarv::util::network
