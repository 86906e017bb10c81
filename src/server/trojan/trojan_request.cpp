// ParseTrojanRequest, StartHandle and the TCP relay of a Trojan connection.
#include "server/trojan/trojan_request.h"

#include <array>
#include <span>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/trojan/trojan_relay.h"
#include "util/buffer.h"
#include "util/logger/logger.h"
#include "util/network/dial.h"
#include "util/network/listener.h"
#include "util/network/relay.h"

namespace tarv::server::trojan {

namespace {

using util::BufferPtr;
using util::network::IoResult;

// Header bytes of the longest request: CRLF, command, a 255-byte domain block, CRLF.
constexpr size_t kMaxRequestHeader = 3 + 1 + 1 + 255 + 2 + 2;

// Both directions of a connect relay, every byte counted into the user. Only the first chunk from the client is
// checked for the BitTorrent handshake: that is where a client speaking it sends it, and looking further would cost
// every chunk.
net::awaitable<void> handleTCP(BufferPtr client, BufferPtr remote, TrojanUserPtr user) {
  util::network::CopyOptions up{.blockSize = kTrojanRelayBlock,
                                .count = [user](int64_t n) { return user->AddUp(n); },
                                .refuseFirst = IsBitTorrentHandshake};
  util::network::CopyOptions down{.blockSize = kTrojanRelayBlock,
                                  .count = [user](int64_t n) { return user->AddDown(n); }};
  co_await util::network::RelayBoth(
      util::network::CopyBlocks(client, remote, std::move(up)),
      "handle trojan tcp panic:", util::network::CopyBlocks(remote, client, std::move(down)),
      "handle trojan tcp remote panic:");
}

}  // namespace

// In trojan_udp.cpp.
net::awaitable<void> handleUDPAssociate(BufferPtr client, TrojanUserPtr user, std::shared_ptr<TargetScreen> targets);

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
