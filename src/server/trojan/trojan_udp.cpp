// The UDP-associate relay of a Trojan connection: client frames out as datagrams, datagrams back as frames.
#include <array>
#include <optional>
#include <span>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/trojan/trojan_relay.h"
#include "server/trojan/trojan_request.h"
#include "util/buffer.h"
#include "util/network/block_pool.h"
#include "util/network/relay.h"
#include "util/network/udp_socket.h"

namespace tarv::server::trojan {

namespace {

using udp = net::ip::udp;
using util::BufferPtr;
using util::network::Block;
using util::network::IoResult;
constexpr auto kTuple = net::as_tuple(net::use_awaitable);

// Longest client frame header: a 255-byte domain block, length, CRLF.
constexpr size_t kMaxFrameHeader = 1 + 1 + 255 + 2 + 2 + 2;

using util::network::UdpSocketPtr;

// Where a frame goes: IP literals as they are, names through the server's rules and resolver; none for a
// refused or unresolvable destination (the frame is dropped, the association goes on, as UDP loses datagrams).
net::awaitable<std::optional<udp::endpoint>> Destination(const util::network::AtypAddrPort& target,
                                                         const udp::socket& sock, serveruser::BaseUser& user,
                                                         TargetScreen* targets) {
  std::string ip = target.addr;
  if (targets) {
    auto screened = co_await targets->ScreenTarget(target.atyp, target.addr, user);
    if (!screened) co_return std::nullopt;
    ip = std::move(*screened);
  } else if (target.atyp == 3) {
    co_return std::nullopt;
  }
  boost::system::error_code ec;
  const net::ip::address addr = net::ip::make_address(ip, ec);
  if (ec) co_return std::nullopt;
  auto to = util::network::MappedFor(sock, addr);
  if (!to) co_return std::nullopt;
  co_return udp::endpoint(*to, target.port);
}

// Reads a client frame header (address block, length, CRLF), counted as upload; none when the association must end.
net::awaitable<std::optional<TrojanUdpFrameParse>> readFrameHeader(util::Buffer& client, serveruser::BaseUser& user) {
  std::array<uint8_t, kMaxFrameHeader> head;
  size_t have = 0;
  TrojanUdpFrameParse p = ParseTrojanUdpFrameHeader({head.data(), have});
  while (p.status == ParseStatus::kNeedMore) {
    IoResult r = co_await client.ReadFull({head.data() + have, p.wanted - have});
    have += r.n;
    if (r.ec) {
      co_await detail::CountUp(user, ParseTrojanUdpFrameHeader({head.data(), have}).counted);
      co_return std::nullopt;
    }
    p = ParseTrojanUdpFrameHeader({head.data(), have});
  }
  co_await detail::CountUp(user, p.counted);
  if (p.status == ParseStatus::kBad || p.length > kTrojanMaxUdpPayload) co_return std::nullopt;
  co_return p;
}

// Client frames to datagrams.
net::awaitable<void> udpUp(BufferPtr client, UdpSocketPtr sock, TrojanUserPtr user,
                           std::shared_ptr<TargetScreen> targets) {
  for (;;) {
    auto frame = co_await readFrameHeader(*client, *user);
    if (!frame) co_return;
    Block block = Block::Acquire(kTrojanMaxUdpPayload);
    IoResult r = co_await client->ReadFull({block.data(), frame->length});
    if (r.n > 0) co_await detail::CountUp(*user, int64_t(r.n));
    if (r.ec && r.n == 0) co_return;
    auto to = co_await Destination(frame->target, *sock, *user, targets.get());
    if (!to) {
      if (r.ec) co_return;
      continue;
    }
    // A cut-short payload still goes out with what arrived, then the association ends.
    auto [ec, sent] = co_await sock->async_send_to(net::buffer(block.data(), r.n), *to, kTuple);
    if (ec || r.ec) co_return;
  }
}

// Datagrams, from whoever sends them, to client frames. The block is taken only once a datagram is there.
net::awaitable<void> udpDown(BufferPtr client, UdpSocketPtr sock, TrojanUserPtr user) {
  std::array<uint8_t, kTrojanUdpHeaderMax> head;
  for (;;) {
    auto [waitEc] = co_await sock->async_wait(udp::socket::wait_read, kTuple);
    if (waitEc) co_return;
    Block block = Block::Acquire(kTrojanMaxUdpPayload);  // a longer datagram is cut to the frame limit
    udp::endpoint sender;
    boost::system::error_code ec;
    const size_t n = sock->receive_from(net::buffer(block.data(), block.size()), sender, 0, ec);
    if (ec == net::error::would_block || ec == net::error::try_again) continue;
    if (ec) co_return;
    co_await detail::CountDown(*user, int64_t(n));
    const size_t headLen = WriteTrojanUdpHeader(sender, n, head);
    co_await detail::CountDown(*user, int64_t(headLen));
    auto headEc = co_await client->WriteNoFlush({head.data(), headLen});
    if (headEc) co_return;
    IoResult w = co_await client->Write({block.data(), n});
    if (w.ec) co_return;
  }
}

}  // namespace

net::awaitable<void> handleUDPAssociate(BufferPtr client, TrojanUserPtr user, std::shared_ptr<TargetScreen> targets) {
  // One socket for every destination of the association.
  auto opened = util::network::OpenUdpSocket(co_await net::this_coro::executor);
  if (!opened) co_return;
  UdpSocketPtr sock = std::move(*opened);
  boost::system::error_code ec;
  sock->non_blocking(true, ec);  // udpDown receives after a readiness wait, never blocking
  if (ec) co_return;
  co_await util::network::RelayBoth(udpUp(client, sock, user, std::move(targets)),
                                    "handle trojan udp panic:", udpDown(client, sock, user),
                                    "handle trojan udp remote panic:");
  sock->close(ec);
}

}  // namespace tarv::server::trojan
