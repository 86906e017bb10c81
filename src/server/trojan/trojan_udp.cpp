// The UDP-associate relay of a Trojan connection: client frames out as datagrams, datagrams back as frames.
#include <array>
#include <optional>
#include <span>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/trojan/trojan_request.h"
#include "util/network/block_pool.h"
#include "util/network/relay.h"

namespace tarv::server::trojan {

namespace {

using udp = net::ip::udp;
using util::network::Block;
using util::network::IoResult;
constexpr auto kTuple = net::as_tuple(net::use_awaitable);

// Longest client frame header: a 255-byte domain block, length, CRLF.
constexpr size_t kMaxFrameHeader = 1 + 1 + 255 + 2 + 2 + 2;

// Reads a client frame header (address block, length, CRLF) field by field; none when the association must end.
// A header cut short counts whole up to the field it ended in.
net::awaitable<std::optional<TrojanUdpFrameParse>> readFrameHeader(session::CountingStream& client) {
  std::array<uint8_t, kMaxFrameHeader> head;
  size_t have = 0;
  TrojanUdpFrameParse p = ParseTrojanUdpFrameHeader({head.data(), have});
  while (p.status == ParseStatus::kNeedMore) {
    IoResult r = co_await client.ReadField({head.data() + have, p.wanted - have});
    if (r.ec) co_return std::nullopt;
    have += r.n;
    p = ParseTrojanUdpFrameHeader({head.data(), have});
  }
  if (p.status == ParseStatus::kBad || p.length > kTrojanMaxUdpPayload) co_return std::nullopt;
  co_return p;
}

// Client frames to datagrams; a refused or unresolvable destination drops its frame and the association goes on,
// as UDP loses datagrams.
net::awaitable<void> udpUp(std::shared_ptr<session::Session> session, util::network::UdpSocketPtr sock) {
  auto& client = session->Client();
  for (;;) {
    auto frame = co_await readFrameHeader(client);
    if (!frame) co_return;
    Block block = Block::Acquire(kTrojanMaxUdpPayload);
    IoResult r = co_await client.ReadFull({block.data(), frame->length});
    if (r.ec && r.n == 0) co_return;
    const session::Target target{
        .isName = frame->target.atyp == 3, .addr = frame->target.addr, .port = frame->target.port};
    // (g++ 12 destroys a braced temporary inside co_await twice: the target is a named object.)
    auto to = co_await session->Datagram(target, *sock);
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
net::awaitable<void> udpDown(session::CountingStreamPtr client, util::network::UdpSocketPtr sock) {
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
    const size_t headLen = WriteTrojanUdpHeader(sender, n, head);
    auto headEc = co_await client->WriteNoFlush({head.data(), headLen});
    if (headEc) co_return;
    IoResult w = co_await client->Write({block.data(), n});
    if (w.ec) co_return;
  }
}

}  // namespace

net::awaitable<void> RelayUdpAssociate(session::Session& session) {
  // One socket for every destination of the association.
  auto opened = util::network::OpenUdpSocket(co_await net::this_coro::executor);
  if (!opened) co_return;
  util::network::UdpSocketPtr sock = std::move(*opened);
  boost::system::error_code ec;
  sock->non_blocking(true, ec);  // udpDown receives after a readiness wait, never blocking
  if (ec) co_return;
  co_await util::network::RelayBoth(udpUp(session.shared_from_this(), sock),
                                    "handle trojan udp panic:", udpDown(session.ClientPtr(), sock),
                                    "handle trojan udp remote panic:");
  sock->close(ec);
}

}  // namespace tarv::server::trojan
