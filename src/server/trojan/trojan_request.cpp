// ParseTrojanRequest, StartHandle and the TCP relay of a Trojan connection.
#include "server/trojan/trojan_request.h"

#include <array>
#include <span>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/trojan/trojan_relay.h"
#include "util/buffer.h"
#include "util/logger/logger.h"
#include "util/network/block_pool.h"
#include "util/network/dial.h"
#include "util/network/listener.h"

namespace tarv::server::trojan {

namespace detail {

RelayJoin::RelayJoin(const net::any_io_executor& ex) : wake_(ex, util::network::Clock::time_point::max()) {}

void RelayJoin::Done() {
  if (++done_ == 1) wake_.cancel();
}

net::awaitable<void> RelayJoin::WaitFirst() {
  if (done_ == 0) co_await wake_.async_wait(net::as_tuple(net::use_awaitable));
}

void SpawnRelay(const net::any_io_executor& ex, net::awaitable<void> direction, const char* faultLine,
                std::shared_ptr<RelayJoin> join) {
  net::co_spawn(ex, std::move(direction), [faultLine, join = std::move(join)](std::exception_ptr e) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& fault) {
        log::Println(faultLine, fault.what());
      } catch (...) {
        log::Println(faultLine, "unknown fault");
      }
    }
    join->Done();
  });
}

}  // namespace detail

namespace {

using util::BufferPtr;
using util::network::Block;
using util::network::IoResult;

// Header bytes of the longest request: CRLF, command, a 255-byte domain block, CRLF.
constexpr size_t kMaxRequestHeader = 3 + 1 + 1 + 255 + 2 + 2;

// One direction of a connect relay. Only the first chunk from the client is checked for the BitTorrent
// handshake: that is where a client speaking it sends it, and looking further would cost every chunk.
net::awaitable<void> tcpCopy(BufferPtr from, BufferPtr to, TrojanUserPtr user, bool fromClient) {
  for (bool first = true;; first = false) {
    Block block;
    IoResult r = co_await from->ReadBlock(block, kTrojanRelayBlock);
    if (r.n > 0) co_await (fromClient ? detail::CountUp : detail::CountDown)(*user, int64_t(r.n));
    std::span<const uint8_t> chunk(block.data(), r.n);
    if (r.ec) {
      if (r.n > 0) co_await to->Write(chunk);
      co_return;
    }
    if (fromClient && first && IsBitTorrentHandshake(chunk)) co_return;
    // (g++ 12 miscompiles co_await inside an if condition: await first, then test.)
    IoResult w = co_await to->Write(chunk);
    if (w.ec) co_return;
  }
}

net::awaitable<void> handleTCP(BufferPtr client, BufferPtr remote, TrojanUserPtr user) {
  auto ex = co_await net::this_coro::executor;
  auto join = std::make_shared<detail::RelayJoin>(ex);
  detail::SpawnRelay(ex, tcpCopy(client, remote, user, true), "handle trojan tcp panic:", join);
  detail::SpawnRelay(ex, tcpCopy(remote, client, user, false), "handle trojan tcp remote panic:", join);
  co_await join->WaitFirst();
}

}  // namespace

// In trojan_udp.cpp.
net::awaitable<void> handleUDPAssociate(BufferPtr client, TrojanUserPtr user,
                                        std::shared_ptr<TrojanTargetFilter> targets);

net::awaitable<boost::system::result<TrojanRequest>> ParseTrojanRequest(util::Buffer& buffer, TrojanUserPtr user) {
  std::array<uint8_t, kMaxRequestHeader> head;
  size_t have = 0;
  for (;;) {
    TrojanHeaderParse p = ParseTrojanHeader({head.data(), have});
    if (p.status == ParseStatus::kOk) {
      co_await detail::CountUp(*user, int64_t(p.consumed));
      TrojanRequest req;
      req.TrojanUser = std::move(user);
      req.Cmd = p.cmd;
      req.AddrType = p.target.atyp;
      req.Addr = std::move(p.target.addr);
      req.Port = p.target.port;
      co_return req;
    }
    if (p.status == ParseStatus::kBad) {
      co_await detail::CountUp(*user, p.counted);
      co_return p.ec;
    }
    IoResult r = co_await buffer.ReadFull({head.data() + have, p.wanted - have});
    have += r.n;
    if (r.ec) {
      co_await detail::CountUp(*user, ParseTrojanHeader({head.data(), have}).counted);
      co_return r.ec;
    }
  }
}

net::awaitable<void> TrojanRequest::StartHandle(std::shared_ptr<util::Buffer> client) {
  switch (Cmd) {
    case kTrojanCmdConnect: {
      auto dialled = co_await util::network::DialTCP(Addr, Port);
      if (!dialled) co_return;
      auto remote = util::CreateTCPBuffer(std::move(*dialled));
      co_await handleTCP(client, remote, TrojanUser);
      co_await remote->Close();
      co_return;
    }
    case kTrojanCmdUdpAssociate:
      co_await handleUDPAssociate(std::move(client), TrojanUser, Targets);
      co_return;
    default:
      log::Println("cmd wrong:", int(Cmd));
      co_return;
  }
}

}  // namespace tarv::server::trojan
