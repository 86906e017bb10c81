// ParseVLESSRequest and the relays a request hands the session: the flow check, then TCP, UDP or Mux.
#include "server/vless/vless_request.h"

#include <array>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/mux/mux_session.h"
#include "util/buffer.h"
#include "util/logger/logger.h"
#include "util/network/block_pool.h"
#include "util/network/relay.h"
#include "util/xtls_buffer.h"

namespace tarv::server::vless {

namespace {

using udp = net::ip::udp;
using util::network::Block;
using util::network::IoResult;
using SessionPtr = std::shared_ptr<session::Session>;
constexpr auto kTuple = net::as_tuple(net::use_awaitable);

constexpr size_t kResponseHeaderSize = 2;

// The 2-byte response header in front of the first bytes to the client; not counted.
struct ResponseHeader {
  uint8_t ver = 0;
  bool sent = false;
  // Puts the header in the room in front of `at` when it is still due; the bytes to write start at the result.
  size_t Put(Block& block, size_t at) {
    if (sent) return at;
    sent = true;
    block.data()[at - kResponseHeaderSize] = ver;
    block.data()[at - kResponseHeaderSize + 1] = 0;
    return at - kResponseHeaderSize;
  }
};

// Target bytes to the client, the response header in front of the first ones. The block is taken only once the
// target has data, so an idle connection holds none.
net::awaitable<void> tcpDown(SessionPtr session, ResponseHeader header) {
  auto client = session->ClientPtr();
  util::network::Conn& conn = *session->Target().tcp->Conn();
  for (;;) {
    Block block = Block::Acquire(kResponseHeaderSize + session::kRelayBlock);
    IoResult r = conn.TryRead(block.span().subspan(kResponseHeaderSize, session::kRelayBlock));
    if (r.ec == net::error::would_block) {
      block.Release();
      if (auto ec = co_await conn.WaitReady()) co_return;
      continue;
    }
    if (r.n == 0) co_return;
    const size_t start = header.Put(block, kResponseHeaderSize);
    IoResult w = co_await client->WriteFramed({block.data() + start, kResponseHeaderSize + r.n - start},
                                              kResponseHeaderSize - start);
    if (w.ec || r.ec) co_return;
  }
}

net::awaitable<void> relayTcp(SessionPtr session, uint8_t ver) {
  LOG_DEBUG("Start handle tcp");
  co_await util::network::RelayBoth(session->CopyUp(), "handle tcp panic", tcpDown(session, ResponseHeader{ver}),
                                    "handle tcp remote panic");
  LOG_DEBUG("Handle tcp over");
}

// Client packets to datagrams for the one target; the length fields are read uncounted.
net::awaitable<void> udpUp(SessionPtr session, util::network::UdpSocketPtr sock) {
  auto client = session->ClientPtr();
  for (;;) {
    std::array<uint8_t, 2> length;
    IoResult r = co_await client->Wire()->ReadFull(length);
    if (r.ec) co_return;
    const size_t n = UdpLength(length);
    if (n > kMaxUdpPayload) {
      LOG_DEBUG("VLESS udp packet too long:", n);
      co_return;
    }
    Block block = Block::Acquire(kMaxUdpPayload);
    r = co_await client->ReadFull({block.data(), n});
    if (r.n > 0 || !r.ec) {
      auto [ec, sent] = co_await sock->async_send(net::buffer(block.data(), r.n), kTuple);
      if (ec) co_return;
    }
    if (r.ec) co_return;
  }
}

// Datagrams from the target to client packets. The socket is connected to the target, so the system drops
// datagrams from anyone else before they reach the user's stream.
net::awaitable<void> udpDown(SessionPtr session, util::network::UdpSocketPtr sock, ResponseHeader header) {
  auto client = session->ClientPtr();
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
    PutUdpLength(n, std::span<uint8_t, 2>(block.data() + kResponseHeaderSize, 2));
    const size_t start = header.Put(block, kResponseHeaderSize);
    IoResult w = co_await client->WriteFramed({block.data() + start, kRoom + n - start}, kResponseHeaderSize - start);
    if (w.ec) co_return;
  }
}

net::awaitable<void> relayUdp(SessionPtr session, uint8_t ver) {
  LOG_DEBUG("Start handle udp");
  auto sock = session->Target().udp;
  boost::system::error_code ec;
  sock->connect(session->Target().to, ec);
  if (ec) co_return;
  co_await util::network::RelayBoth(udpUp(session, sock), "handle udp panic",
                                    udpDown(session, sock, ResponseHeader{ver}), "handle udp remote panic");
  LOG_DEBUG("Handle udp over");
}

// A Mux session's carrier: frames read straight from the client, each frame written in one piece with the
// response header in front of the first.
class VLESSMuxClient final : public mux::MuxClient {
 public:
  VLESSMuxClient(session::CountingStreamPtr client, uint8_t ver) : client_(std::move(client)), header_{ver} {}
  size_t HeadRoom() const override { return kResponseHeaderSize; }
  net::awaitable<IoResult> Read(std::span<uint8_t> buf) override { co_return co_await client_->Read(buf); }
  net::awaitable<boost::system::error_code> WriteFrame(Block& block, size_t offset, size_t n) override {
    const size_t start = header_.Put(block, offset);
    IoResult w = co_await client_->WriteFramed({block.data() + start, offset + n - start}, offset - start);
    co_return w.ec;
  }
  net::awaitable<void> Close() override { co_await client_->Close(); }

 private:
  session::CountingStreamPtr client_;
  ResponseHeader header_;
};

net::awaitable<void> relayMux(SessionPtr session, uint8_t ver) {
  VLESSMuxClient carrier(session->ClientPtr(), ver);
  // A named local: g++ 12 destroys a braced temporary inside co_await twice.
  mux::MuxSettings settings;
  settings.session = session;
  co_await mux::HandleMux(carrier, std::move(settings));
}

}  // namespace

net::awaitable<boost::system::result<VLESSRequest>> ParseVLESSRequest(uint8_t version, util::Buffer& buffer) {
  std::array<uint8_t, kMaxHeader> head;
  size_t have = 0;
  for (;;) {
    VLESSHeaderParse p = ParseVLESSHeader({head.data(), have});
    if (p.status == ParseStatus::kBad) co_return p.ec;
    if (p.status == ParseStatus::kOk) {
      VLESSRequest req;
      req.ver = version;
      req.cmd = p.cmd;
      req.target = {.isName = p.atyp == kAtypDomain,
                    .addr = std::move(p.addr),
                    .port = p.port,
                    .network = p.cmd == kCmdUdp ? session::Network::kUdp : session::Network::kTcp};
      req.Flow = std::move(p.flow);
      co_return req;
    }
    IoResult r = co_await buffer.ReadFull({head.data() + have, p.wanted - have});
    have += r.n;
    if (r.ec) co_return r.ec;
  }
}

boost::system::result<session::Handover> VLESSRequest::HandOver(serveruser::Admission admission,
                                                                session::CountingStreamPtr client,
                                                                std::string_view requiredFlow) const {
  if (!Flow.empty()) {
    if (Flow != kFlowOrigin && Flow != kFlowDirect) {
      LOG_DEBUG("unknown request flow " + Flow);
      return make_error_code(VLESSErrc::kUnknownFlow);
    }
    if (Flow != requiredFlow) {
      LOG_DEBUG("wrong flow:", Flow, ", must be using flow:", requiredFlow);
    } else if (cmd == kCmdTcp) {
      auto* xtls = dynamic_cast<util::XtlsBuffer*>(client->Wire().get());
      if (!xtls || !xtls->IsXtls()) {
        LOG_DEBUG("failed to use " + Flow + ", maybe is not \"xtls\"");
        return make_error_code(VLESSErrc::kNotXtls);
      }
      // The 2-byte response header goes in front of the target's first bytes: not part of the inner stream.
      xtls->EnableSplice("XTLS", false, kResponseHeaderSize);
      if (Flow == kFlowDirect) xtls->EnableDirect();
    } else if (cmd == kCmdUdp) {
      LOG_DEBUG(Flow + " doesn't support UDP");
      return make_error_code(VLESSErrc::kFlowNoUdp);
    } else if (cmd == kCmdMux) {
      LOG_DEBUG(Flow + " doesn't support Mux");
      return make_error_code(VLESSErrc::kFlowNoMux);
    }
  }
  session::Handover handover{.admission = std::move(admission), .client = std::move(client)};
  const uint8_t v = ver;
  switch (cmd) {
    case kCmdTcp:
      handover.target = target;
      handover.relay = [v](session::Session& s) { return relayTcp(s.shared_from_this(), v); };
      return handover;
    case kCmdUdp:
      handover.target = target;
      handover.relay = [v](session::Session& s) { return relayUdp(s.shared_from_this(), v); };
      return handover;
    case kCmdMux:
      handover.relay = [v](session::Session& s) { return relayMux(s.shared_from_this(), v); };
      return handover;
    default:
      LOG_DEBUG("cmd wrong:", int(cmd));
      return MakeVLESSError(VLESSErrc::kCmdWrong, cmd);
  }
}

}  // namespace tarv::server::vless
