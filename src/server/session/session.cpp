#include "server/session/session.h"

#include <cstring>

#include "server/base_server.h"
#include "util/logger/logger.h"
#include "util/network/dial.h"
#include "util/network/relay.h"

namespace tarv::server::session {

serveruser::Admission Admit(const BaseServer& server, serveruser::BaseUserPtr user, util::Buffer& client,
                            const net::any_io_executor& ex) {
  return Admit(server, std::move(user), client.RemoteAddr().address().to_string(), ex);
}

serveruser::Admission Admit(const BaseServer& server, serveruser::BaseUserPtr user, std::string ip,
                            const net::any_io_executor& ex) {
  if (server.IsBlockedIp(ip)) {
    LOG_DEBUG("Block client ip", ip);
    return {};
  }
  const int64_t id = user ? user->Id() : 0;
  auto admission = serveruser::Admit(std::move(user), std::move(ip), ex);
  if (!admission) LOG_DEBUG("User", id, "alive ip limit");
  return admission;
}

bool IsBitTorrentHandshake(std::span<const uint8_t> chunk) {
  static constexpr char kProtocol[] = "BitTorrent protocol";
  return chunk.size() >= 20 && chunk[0] == 19 && std::memcmp(chunk.data() + 1, kProtocol, 19) == 0;
}

net::awaitable<void> Reached::Close() {
  if (tcp) co_await tcp->Close();
  if (udp) {
    boost::system::error_code ec;
    udp->close(ec);
  }
}

net::awaitable<boost::system::result<Reached>> Session::Reach(const session::Target& target) {
  // Screen in two steps: a literal target costs no coroutine frame of its own.
  auto addrs = ScreenAtOnce(*server_, *User(), target, h_.trace);
  if (!addrs) addrs = co_await ScreenLookUp(*server_, *User(), target, h_.trace);
  if (addrs->empty()) co_return make_error_code(boost::system::errc::permission_denied);
  Reached reached;
  if (target.network == Network::kTcp) {
    auto dialled = co_await DialFirst(*addrs, target.port);
    if (!dialled) co_return dialled.error();
    reached.tcp = util::CreateTCPBuffer(std::move(*dialled));
    co_return reached;
  }
  auto opened = util::network::OpenUdpSocket(co_await net::this_coro::executor);
  if (!opened) co_return opened.error();
  boost::system::error_code ec;
  (*opened)->non_blocking(true, ec);  // relays receive after a readiness wait, never blocking
  if (ec) co_return ec;
  for (const auto& addr : *addrs) {
    if (auto to = util::network::MappedFor(**opened, addr)) {
      reached.udp = std::move(*opened);
      reached.to = net::ip::udp::endpoint(*to, target.port);
      co_return reached;
    }
  }
  co_return make_error_code(boost::system::errc::address_family_not_supported);
}

net::awaitable<std::optional<net::ip::udp::endpoint>> Session::Datagram(const session::Target& target,
                                                                        const net::ip::udp::socket& socket) {
  auto addrs = ScreenAtOnce(*server_, *User(), target, h_.trace);  // (as Reach does: no frame per datagram)
  if (!addrs) addrs = co_await ScreenLookUp(*server_, *User(), target, h_.trace);
  for (const auto& addr : *addrs) {
    if (auto to = util::network::MappedFor(socket, addr)) co_return net::ip::udp::endpoint(*to, target.port);
  }
  co_return std::nullopt;
}

net::awaitable<boost::system::result<std::shared_ptr<util::network::Conn>>> DialFirst(
    const std::vector<net::ip::address>& addrs, uint16_t port) {
  boost::system::error_code last = make_error_code(boost::system::errc::permission_denied);
  for (const auto& addr : addrs) {
    auto dialled = co_await util::network::DialTCP(addr, port);
    if (dialled) co_return std::move(*dialled);
    last = dialled.error();
  }
  co_return last;
}

// Not a coroutine: the copy holds its own references, whatever becomes of the Session.
net::awaitable<void> Session::CopyUp() const {
  return util::network::CopyBlocks(h_.framed, reached_.tcp,
                                   {.blockSize = kUploadBlock, .refuseFirst = IsBitTorrentHandshake});
}

// Static, taking its Session: the one coroutine frame holds the Session for the whole run.
net::awaitable<void> Session::Serve(std::shared_ptr<Session> self) {
  Session& s = *self;
  if (s.h_.target) {
    auto reached = co_await s.Reach(*s.h_.target);
    if (!reached) co_return;
    s.reached_ = std::move(*reached);
  }
  if (s.h_.relay) {
    co_await s.h_.relay(s);
  } else if (s.reached_.tcp) {
    co_await util::network::RelayBoth(
        s.CopyUp(), "handle tcp panic:",
        util::network::CopyBlocks(s.reached_.tcp, s.h_.framed, {.blockSize = kRelayBlock}), "handle tcp remote panic:");
  }
  co_await s.reached_.Close();
}

// Not a coroutine: Serve's frame is the only one a session costs.
net::awaitable<void> Run(std::shared_ptr<BaseServer> server, Handover handover) {
  return Session::Serve(std::make_shared<Session>(std::move(server), std::move(handover)));
}

}  // namespace tarv::server::session
