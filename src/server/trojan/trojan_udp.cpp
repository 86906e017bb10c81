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

namespace tarv::server::trojan {

namespace {

using udp = net::ip::udp;
using util::BufferPtr;
using util::network::Block;
using util::network::IoResult;
constexpr auto kTuple = net::as_tuple(net::use_awaitable);

// Longest client frame header: a 255-byte domain block, length, CRLF.
constexpr size_t kMaxFrameHeader = 1 + 1 + 255 + 2 + 2 + 2;

using SocketPtr = std::shared_ptr<udp::socket>;

// One socket for every destination of the association: dual-stack where the host has IPv6, IPv4 otherwise.
SocketPtr OpenSocket(const net::any_io_executor& ex) {
  auto sock = std::make_shared<udp::socket>(ex);
  boost::system::error_code ec;
  sock->open(udp::v6(), ec);
  if (!ec) sock->set_option(net::ip::v6_only(false), ec);
  if (!ec) sock->bind(udp::endpoint(udp::v6(), 0), ec);
  if (ec) {
    sock->close(ec);
    sock->open(udp::v4(), ec);
    if (!ec) sock->bind(udp::endpoint(udp::v4(), 0), ec);
  }
  if (!ec) sock->non_blocking(true, ec);
  if (ec) return nullptr;
  return sock;
}

// Where a frame goes: IP literals as they are, names through the server's rules and resolver; none for a
// refused or unresolvable destination (the frame is dropped, the association goes on, as UDP loses datagrams).
net::awaitable<std::optional<udp::endpoint>> Destination(const util::network::AtypAddrPort& target,
                                                         const udp::socket& sock, serveruser::BaseUser& user,
                                                         TrojanTargetFilter* targets) {
  if (targets && targets->IsRefusedTarget(target.addr)) co_return std::nullopt;
  std::string ip = target.addr;
  if (target.atyp == 3) {
    if (!targets) co_return std::nullopt;
    auto resolved = co_await targets->ResolveTarget(target.addr, user);
    if (!resolved) co_return std::nullopt;
    ip = std::move(*resolved);
  }
  boost::system::error_code ec;
  net::ip::address addr = net::ip::make_address(ip, ec);
  if (ec) co_return std::nullopt;
  const bool v6Socket = sock.local_endpoint(ec).protocol() == udp::v6();
  if (addr.is_v4() && v6Socket) addr = net::ip::make_address_v6(net::ip::v4_mapped, addr.to_v4());
  if (addr.is_v6() && !v6Socket) co_return std::nullopt;
  co_return udp::endpoint(addr, target.port);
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
net::awaitable<void> udpUp(BufferPtr client, SocketPtr sock, TrojanUserPtr user,
                           std::shared_ptr<TrojanTargetFilter> targets) {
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
net::awaitable<void> udpDown(BufferPtr client, SocketPtr sock, TrojanUserPtr user) {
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

net::awaitable<void> handleUDPAssociate(BufferPtr client, TrojanUserPtr user,
                                        std::shared_ptr<TrojanTargetFilter> targets) {
  auto ex = co_await net::this_coro::executor;
  SocketPtr sock = OpenSocket(ex);
  if (!sock) co_return;
  auto join = std::make_shared<detail::RelayJoin>(ex);
  detail::SpawnRelay(ex, udpUp(client, sock, user, std::move(targets)), "handle trojan udp panic:", join);
  detail::SpawnRelay(ex, udpDown(client, sock, user), "handle trojan udp remote panic:", join);
  co_await join->WaitFirst();
  boost::system::error_code ec;
  sock->close(ec);
}

}  // namespace tarv::server::trojan
