// ParseVLESSRequest and StartHandle: the flow check, then the TCP or UDP relay.
#include "server/vless/vless_request.h"

#include <array>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/trojan/trojan_relay.h"
#include "server/trojan/trojan_request.h"
#include "util/buffer.h"
#include "util/logger/logger.h"
#include "util/network/block_pool.h"
#include "util/network/dial.h"
#include "util/network/relay.h"
#include "util/network/udp_socket.h"
#include "util/xtls_buffer.h"

namespace tarv::server::vless {

namespace {

namespace detail = tarv::server::trojan::detail;
using udp = net::ip::udp;
using util::BufferPtr;
using util::network::Block;
using util::network::IoResult;
constexpr auto kTuple = net::as_tuple(net::use_awaitable);

// Block of each TCP direction. 32 KiB as the Trojan relay: a read from the target then fills two TLS records.
constexpr size_t kTcpBlock = 32768;
constexpr size_t kResponseHeaderSize = 2;

// Target bytes to the client, the response header in front of the first ones. The block is taken only once the
// target has data, so an idle connection holds none.
net::awaitable<void> tcpDown(VLESSRequest& req, BufferPtr client, std::shared_ptr<util::TCPBuffer> remote) {
  util::network::Conn& conn = *remote->Conn();
  for (;;) {
    Block block = Block::Acquire(kResponseHeaderSize + kTcpBlock);
    IoResult r = conn.TryRead(block.span().subspan(kResponseHeaderSize, kTcpBlock));
    if (r.ec == net::error::would_block) {
      block.Release();
      if (auto ec = co_await conn.WaitReady()) co_return;
      continue;
    }
    if (r.n == 0) co_return;
    co_await detail::CountDown(*req.vmessUser, int64_t(r.n));
    size_t start = kResponseHeaderSize;
    if (req.TakeHeader()) {
      block.data()[0] = req.ver;
      block.data()[1] = 0;
      start = 0;
    }
    IoResult w = co_await client->Write({block.data() + start, kResponseHeaderSize + r.n - start});
    if (w.ec || r.ec) co_return;
  }
}

net::awaitable<boost::system::error_code> handleTCP(VLESSRequest& req) {
  LOG_DEBUG("Start handle tcp");
  auto dialled = co_await util::network::DialTCP(req.Addr, req.Port);
  if (!dialled) co_return dialled.error();
  auto remote = util::CreateTCPBuffer(std::move(*dialled));
  auto user = req.vmessUser;
  util::network::CopyOptions up{.blockSize = kTcpBlock,
                                .count = [user](int64_t n) { return user->AddUp(n); },
                                .refuseFirst = trojan::IsBitTorrentHandshake};
  co_await util::network::RelayBoth(util::network::CopyBlocks(req.clientBuffer, remote, std::move(up)),
                                    "handle tcp panic", tcpDown(req, req.clientBuffer, remote),
                                    "handle tcp remote panic");
  co_await remote->Close();
  LOG_DEBUG("Handle tcp over");
  co_return boost::system::error_code{};
}

using util::network::UdpSocketPtr;

// Client packets to datagrams for the one target.
net::awaitable<void> udpUp(VLESSRequest& req, BufferPtr client, UdpSocketPtr sock) {
  for (;;) {
    std::array<uint8_t, 2> length;
    IoResult r = co_await client->ReadFull(length);
    if (r.ec) co_return;
    const size_t n = UdpLength(length);
    if (n > kMaxUdpPayload) {
      LOG_DEBUG("VLESS udp packet too long:", n);
      co_return;
    }
    Block block = Block::Acquire(kMaxUdpPayload);
    r = co_await client->ReadFull({block.data(), n});
    co_await detail::CountUp(*req.vmessUser, int64_t(r.n));
    if (r.n > 0 || !r.ec) {
      auto [ec, sent] = co_await sock->async_send(net::buffer(block.data(), r.n), kTuple);
      if (ec) co_return;
    }
    if (r.ec) co_return;
  }
}

// Datagrams from the target to client packets. The socket is connected to the target, so the system drops
// datagrams from anyone else before they reach the user's stream.
net::awaitable<void> udpDown(VLESSRequest& req, BufferPtr client, UdpSocketPtr sock) {
  constexpr size_t kRoom = kResponseHeaderSize + 2;
  for (;;) {
    auto [waitEc] = co_await sock->async_wait(udp::socket::wait_read, kTuple);
    if (waitEc) co_return;
    Block block = Block::Acquire(kRoom + kMaxUdpDownPayload);
    boost::system::error_code ec;
    const size_t n = sock->receive(net::buffer(block.data() + kRoom, kMaxUdpDownPayload), 0, ec);
    if (ec == net::error::would_block || ec == net::error::try_again) continue;
    // A refused earlier send shows up here; the target may still answer later ones.
    if (ec == net::error::connection_refused) continue;
    if (ec) co_return;
    co_await detail::CountDown(*req.vmessUser, int64_t(n + 2));
    PutUdpLength(n, std::span<uint8_t, 2>(block.data() + kResponseHeaderSize, 2));
    size_t start = kResponseHeaderSize;
    if (req.TakeHeader()) {
      block.data()[0] = req.ver;
      block.data()[1] = 0;
      start = 0;
    }
    IoResult w = co_await client->Write({block.data() + start, kRoom + n - start});
    if (w.ec) co_return;
  }
}

net::awaitable<boost::system::error_code> handleUDP(VLESSRequest& req) {
  LOG_DEBUG("Start handle udp");
  boost::system::error_code ec;
  const net::ip::address addr = net::ip::make_address(req.Addr, ec);
  if (ec) co_return ec;
  auto opened = util::network::OpenUdpSocket(co_await net::this_coro::executor);
  if (!opened) co_return opened.error();
  UdpSocketPtr sock = std::move(*opened);
  auto to = util::network::MappedFor(*sock, addr);
  if (!to) co_return net::error::address_family_not_supported;
  sock->connect(udp::endpoint(*to, req.Port), ec);
  if (!ec) sock->non_blocking(true, ec);
  if (ec) co_return ec;
  co_await util::network::RelayBoth(udpUp(req, req.clientBuffer, sock), "handle udp panic",
                                    udpDown(req, req.clientBuffer, sock), "handle udp remote panic");
  sock->close(ec);
  LOG_DEBUG("Handle udp over");
  co_return boost::system::error_code{};
}

// A Mux session's carrier: frames read straight from the client (counted as upload), each frame written in one
// piece with the response header in front of the first (the frame counted as download).
class VLESSMuxClient final : public mux::MuxClient {
 public:
  explicit VLESSMuxClient(VLESSRequest& req) : req_(req) {}
  size_t HeadRoom() const override { return kResponseHeaderSize; }
  net::awaitable<IoResult> Read(std::span<uint8_t> buf) override { co_return co_await req_.Read(buf); }
  net::awaitable<boost::system::error_code> WriteFrame(Block& block, size_t offset, size_t n) override {
    co_await detail::CountDown(*req_.vmessUser, int64_t(n));
    if (req_.TakeHeader()) {
      offset -= kResponseHeaderSize;
      n += kResponseHeaderSize;
      block.data()[offset] = req_.ver;
      block.data()[offset + 1] = 0;
    }
    IoResult w = co_await req_.clientBuffer->Write({block.data() + offset, n});
    co_return w.ec;
  }
  net::awaitable<void> Close() override { co_await req_.clientBuffer->Close(); }

 private:
  VLESSRequest& req_;
};

net::awaitable<boost::system::error_code> handleMux(VLESSRequest& req) {
  if (!req.server) co_return make_error_code(VLESSErrc::kMuxUnavailable);
  VLESSMuxClient carrier(req);
  // A named local: g++ 12 destroys a braced temporary inside co_await twice.
  mux::MuxSettings settings;
  settings.user = req.vmessUser;
  settings.screen = mux::ScreenOf(*req.server);
  co_return co_await mux::HandleMux(carrier, std::move(settings));
}

}  // namespace

net::awaitable<boost::system::result<VLESSRequest>> ParseVLESSRequest(uint8_t version,
                                                                      std::shared_ptr<util::Buffer> buffer,
                                                                      VMessUserPtr user) {
  std::array<uint8_t, kMaxHeader> head;
  size_t have = 0;
  for (;;) {
    VLESSHeaderParse p = ParseVLESSHeader({head.data(), have});
    if (p.status == ParseStatus::kBad) co_return p.ec;
    if (p.status == ParseStatus::kOk) {
      VLESSRequest req;
      req.ver = version;
      req.cmd = p.cmd;
      req.AddrType = p.atyp;
      req.Addr = std::move(p.addr);
      req.Port = p.port;
      req.Flow = std::move(p.flow);
      req.vmessUser = std::move(user);
      req.clientBuffer = std::move(buffer);
      co_return req;
    }
    IoResult r = co_await buffer->ReadFull({head.data() + have, p.wanted - have});
    have += r.n;
    if (r.ec) co_return r.ec;
  }
}

net::awaitable<boost::system::error_code> VLESSRequest::applyFlow() {
  if (Flow.empty()) co_return boost::system::error_code{};
  if (Flow != kFlowOrigin && Flow != kFlowDirect) {
    LOG_DEBUG("unknown request flow " + Flow);
    co_return make_error_code(VLESSErrc::kUnknownFlow);
  }
  if (Flow != requiredFlow) {
    LOG_DEBUG("wrong flow:", Flow, ", must be using flow:", requiredFlow);
    co_return boost::system::error_code{};
  }
  switch (cmd) {
    case kCmdTcp: {
      auto* xtls = dynamic_cast<util::XtlsBuffer*>(clientBuffer.get());
      if (!xtls || !xtls->IsXtls()) {
        LOG_DEBUG("failed to use " + Flow + ", maybe is not \"xtls\"");
        co_return make_error_code(VLESSErrc::kNotXtls);
      }
      // The 2-byte response header goes in front of the target's first bytes: not part of the inner stream.
      xtls->EnableSplice("XTLS", false, isWriteHeader ? 0 : 2);
      if (Flow == kFlowDirect) xtls->EnableDirect();
      co_return boost::system::error_code{};
    }
    case kCmdUdp:
      LOG_DEBUG(Flow + " doesn't support UDP");
      co_return make_error_code(VLESSErrc::kFlowNoUdp);
    case kCmdMux:
      LOG_DEBUG(Flow + " doesn't support Mux");
      co_return make_error_code(VLESSErrc::kFlowNoMux);
    default:
      co_return boost::system::error_code{};
  }
}

net::awaitable<boost::system::error_code> VLESSRequest::StartHandle() {
  if (auto ec = co_await applyFlow()) co_return ec;
  switch (cmd) {
    case kCmdTcp:
      co_return co_await handleTCP(*this);
    case kCmdUdp:
      co_return co_await handleUDP(*this);
    case kCmdMux:
      co_return co_await handleMux(*this);
    default:
      LOG_DEBUG("cmd wrong:", int(cmd));
      co_return MakeVLESSError(VLESSErrc::kCmdWrong, cmd);
  }
}

net::awaitable<IoResult> VLESSRequest::Read(std::span<uint8_t> block) {
  IoResult r = co_await clientBuffer->Read(block);
  co_await detail::CountUp(*vmessUser, int64_t(r.n));
  co_return r;
}

net::awaitable<IoResult> VLESSRequest::Write(std::span<const uint8_t> data) {
  co_await detail::CountDown(*vmessUser, int64_t(data.size()));
  if (TakeHeader()) {
    const std::array<uint8_t, kResponseHeaderSize> header{ver, 0};
    IoResult h = co_await clientBuffer->Write(header);
    if (h.ec) co_return IoResult{0, h.ec};
  }
  co_return co_await clientBuffer->Write(data);
}

}  // namespace tarv::server::vless
