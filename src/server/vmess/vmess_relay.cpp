// StartHandle of a VMess request: the TCP and UDP relays between the client's chunk stream and the target.
#include <array>
#include <span>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/protocol/trojan_relay.h"
#include "server/protocol/trojan_request.h"
#include "server/vmess/vmess_error.h"
#include "server/vmess/vmess_request.h"
#include "server/vmess/vmess_stream.h"
#include "util/buffer.h"
#include "util/logger/logger.h"
#include "util/network/block_pool.h"
#include "util/network/listener.h"

namespace tarv::server::vmess {

namespace {

namespace detail = tarv::server::protocol::detail;
using udp = net::ip::udp;
using util::BufferPtr;
using util::network::Block;
using util::network::IoResult;
constexpr auto kTuple = net::as_tuple(net::use_awaitable);

// Where a server chunk's payload starts in its block: room for the AEAD response header and the length field.
constexpr size_t kPayloadOffset = kAeadResponseHeaderSize + kChunkLengthSize;

// The client-to-server side of a connection: reads and opens one chunk at a time.
class ClientReader {
 public:
  explicit ClientReader(const VMessRequest& req)
      : opener_(StreamParams{req.Header.sec, req.Header.key, req.Header.iv, req.Header.optM(), req.Header.optPadding()}) {}

  // `ReadData`: one chunk into `block` (taken once its length has arrived, so a waiting reader holds none); the
  // payload (possibly empty) at the block's start, or the error: eof at an end chunk.
  net::awaitable<boost::system::result<std::span<uint8_t>>> ReadData(util::Buffer& client, serveruser::BaseUser& user,
                                                                     Block& block) {
    std::array<uint8_t, kChunkLengthSize> field;
    IoResult r = co_await client.ReadFull(field);
    co_await detail::CountUp(user, int64_t(r.n));
    if (r.ec) co_return r.ec;
    const ChunkOpener::Size size = opener_.DecodeSize(field);
    if (size.end) co_return net::error::eof;
    if (size.length > kClientBlock || size.length < size.padding) co_return make_error_code(VMessErrc::kChunkTooLong);
    block = Block::Acquire(kClientBlock);
    std::span<uint8_t> body(block.data(), size.length);
    r = co_await client.ReadFull(body);
    co_await detail::CountUp(user, int64_t(r.n));
    if (r.ec) co_return r.ec;
    auto payload = opener_.Open(body, size.padding);
    if (!payload) co_return payload.error();
    co_return body.first(*payload);
  }

 private:
  ChunkOpener opener_;
};

// The server-to-client side: the response header in front of the first chunk, then chunks.
class ClientWriter {
 public:
  explicit ClientWriter(const VMessRequest& req)
      : aead_(req.isVMessAEAD),
        v_(req.Header.v),
        keys_(MakeResponseKeys(req.isVMessAEAD, req.Header.key, req.Header.iv)),
        sealer_(StreamParams{req.Header.sec, keys_.key, keys_.iv, req.Header.optM(), req.Header.optPadding()}) {}

  // `WriteData`: the n payload bytes at kPayloadOffset of `block` as one chunk, in one write.
  net::awaitable<boost::system::error_code> WriteData(util::Buffer& client, serveruser::BaseUser& user, Block& block,
                                                      size_t n) {
    auto sealed = sealer_.Seal(block.span(), kPayloadOffset, n);
    if (!sealed) co_return sealed.error();
    co_await detail::CountDown(user, int64_t(*sealed));
    size_t start = kPayloadOffset - kChunkLengthSize;
    size_t total = *sealed;
    if (!headerSent_) {
      std::array<uint8_t, kAeadResponseHeaderSize> header;
      const size_t h = WriteResponseHeader(aead_, keys_, v_, header);
      start -= h;
      total += h;
      std::copy_n(header.begin(), h, block.data() + start);
      headerSent_ = true;
    }
    IoResult w = co_await client.Write({block.data() + start, total});
    co_return w.ec;
  }

 private:
  bool aead_;
  uint8_t v_;
  ResponseKeys keys_;
  ChunkSealer sealer_;
  bool headerSent_ = false;
};

// Posts the first error of the two directions; later ones are dropped.
struct FirstError {
  boost::system::error_code ec;
  bool set = false;
  void Post(boost::system::error_code e) {
    if (!set) {
      ec = e;
      set = true;
    }
  }
};

// Client chunks to the target. Only the first payload is checked for the BitTorrent handshake: that is where a
// client speaking it sends it.
net::awaitable<void> tcpUp(BufferPtr client, BufferPtr remote, VMessUserPtr user, std::shared_ptr<ClientReader> reader,
                           std::shared_ptr<FirstError> first) {
  for (bool firstPayload = true;;) {
    Block block;
    auto payload = co_await reader->ReadData(*client, *user, block);
    if (!payload) {
      first->Post(payload.error());
      co_return;
    }
    if (payload->empty()) continue;
    if (firstPayload && protocol::IsBitTorrentHandshake(*payload)) {
      first->Post(net::error::connection_aborted);
      co_return;
    }
    firstPayload = false;
    IoResult w = co_await remote->Write(*payload);
    if (w.ec) {
      first->Post(w.ec);
      co_return;
    }
  }
}

// Target bytes to client chunks; at the target's end, what came with it and then an end chunk. A block is taken
// only once the target has data.
net::awaitable<void> tcpDown(BufferPtr client, std::shared_ptr<util::TCPBuffer> remote, VMessUserPtr user,
                             std::shared_ptr<ClientWriter> writer, std::shared_ptr<FirstError> first) {
  util::network::Conn& conn = *remote->Conn();
  for (;;) {
    Block block = Block::Acquire(kServerBlock);
    IoResult r = conn.TryRead(block.span().subspan(kPayloadOffset, kMaxTcpPayload));
    if (r.ec == net::error::would_block) {
      block.Release();  // nothing there: wait without holding it
      auto ec = co_await conn.WaitReady();
      if (!ec) continue;
      r = IoResult{0, ec};
      block = Block::Acquire(kServerBlock);
    }
    if (r.ec == net::error::operation_aborted) {
      // The other direction ended first and closed the target: the connection is over, nothing to pass on.
      first->Post(r.ec);
      co_return;
    }
    if (r.ec) {
      if (r.n > 0) co_await writer->WriteData(*client, *user, block, r.n);
      auto ec = co_await writer->WriteData(*client, *user, block, 0);
      first->Post(ec ? ec : r.ec);
      co_return;
    }
    if (r.n == 0) continue;
    auto ec = co_await writer->WriteData(*client, *user, block, r.n);
    if (ec) {
      first->Post(ec);
      co_return;
    }
  }
}

net::awaitable<boost::system::error_code> handleTCP(const VMessRequest& req, BufferPtr client) {
  LOG_DEBUG("Start handle tcp");
  auto dialled = co_await util::network::DialTCP(req.Addr(), req.Port());
  if (!dialled) co_return dialled.error();
  auto remote = util::CreateTCPBuffer(std::move(*dialled));
  auto ex = co_await net::this_coro::executor;
  auto join = std::make_shared<detail::RelayJoin>(ex);
  auto first = std::make_shared<FirstError>();
  auto reader = std::make_shared<ClientReader>(req);
  auto writer = std::make_shared<ClientWriter>(req);
  detail::SpawnRelay(ex, tcpUp(client, remote, req.vmessUser, reader, first), "handle tcp panic", join);
  detail::SpawnRelay(ex, tcpDown(client, remote, req.vmessUser, writer, first), "handle tcp remote panic", join);
  co_await join->WaitFirst();
  co_await remote->Close();
  LOG_DEBUG("Handle tcp over");
  co_return first->set ? first->ec : net::error::operation_aborted;
}

using SocketPtr = std::shared_ptr<udp::socket>;

// Client chunks to datagrams for the request's one destination.
net::awaitable<void> udpUp(BufferPtr client, SocketPtr sock, udp::endpoint to, VMessUserPtr user,
                           std::shared_ptr<ClientReader> reader, std::shared_ptr<FirstError> first) {
  for (;;) {
    Block block;
    auto payload = co_await reader->ReadData(*client, *user, block);
    if (!payload) {
      first->Post(payload.error());
      co_return;
    }
    if (payload->empty()) continue;
    auto [ec, sent] = co_await sock->async_send_to(net::buffer(payload->data(), payload->size()), to, kTuple);
    if (ec) {
      first->Post(ec);
      co_return;
    }
  }
}

// Datagrams from any sender to client chunks; no end chunk.
net::awaitable<void> udpDown(BufferPtr client, SocketPtr sock, VMessUserPtr user, std::shared_ptr<ClientWriter> writer,
                             std::shared_ptr<FirstError> first) {
  for (;;) {
    auto [waitEc] = co_await sock->async_wait(udp::socket::wait_read, kTuple);
    if (waitEc) {
      first->Post(waitEc);
      co_return;
    }
    Block block = Block::Acquire(kServerBlock);
    udp::endpoint sender;
    boost::system::error_code ec;
    const size_t n = sock->receive_from(net::buffer(block.data() + kPayloadOffset, kMaxUdpPayload), sender, 0, ec);
    if (ec == net::error::would_block || ec == net::error::try_again) continue;
    if (ec) {
      first->Post(ec);
      co_return;
    }
    ec = co_await writer->WriteData(*client, *user, block, n);
    if (ec) {
      first->Post(ec);
      co_return;
    }
  }
}

net::awaitable<boost::system::error_code> handleUDP(const VMessRequest& req, BufferPtr client) {
  LOG_DEBUG("Start handle udp");
  boost::system::error_code ec;
  const net::ip::address addr = net::ip::make_address(req.Addr(), ec);
  if (ec) co_return ec;
  auto ex = co_await net::this_coro::executor;
  auto sock = std::make_shared<udp::socket>(ex);
  const udp protocol = addr.is_v4() ? udp::v4() : udp::v6();
  sock->open(protocol, ec);
  if (!ec) sock->bind(udp::endpoint(protocol, 0), ec);
  if (!ec) sock->non_blocking(true, ec);
  if (ec) co_return ec;
  auto join = std::make_shared<detail::RelayJoin>(ex);
  auto first = std::make_shared<FirstError>();
  auto reader = std::make_shared<ClientReader>(req);
  auto writer = std::make_shared<ClientWriter>(req);
  detail::SpawnRelay(ex, udpUp(client, sock, udp::endpoint(addr, req.Port()), req.vmessUser, reader, first),
                     "handle udp panic", join);
  detail::SpawnRelay(ex, udpDown(client, sock, req.vmessUser, writer, first), "handle udp remote panic", join);
  co_await join->WaitFirst();
  sock->close(ec);
  LOG_DEBUG("Handle udp over");
  co_return first->set ? first->ec : net::error::operation_aborted;
}

}  // namespace

net::awaitable<boost::system::error_code> VMessRequest::StartHandle(BufferPtr client) {
  switch (Cmd()) {
    case kCmdTcp:
      co_return co_await handleTCP(*this, std::move(client));
    case kCmdUdp:
      co_return co_await handleUDP(*this, std::move(client));
    case kCmdMux:
      // Mux sub-connections are not served yet: the connection ends here.
      LOG_DEBUG("VMess Mux request: not supported yet, connection closed");
      co_return net::error::operation_not_supported;
    default:
      co_return MakeVMessError(VMessErrc::kCmdWrong, Cmd());
  }
}

}  // namespace tarv::server::vmess
