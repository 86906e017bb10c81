// The WebSocket buffer's operations; with ws_server.cpp the only files that instantiate Beast.
#include "util/ws_buffer.h"

#include <algorithm>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>

#include "util/error.h"
#include "util/network/trusted_proxies.h"
#include "util/network/ws_stream.h"

namespace tarv::util {

using boost::system::error_code;
namespace websocket = boost::beast::websocket;

namespace {
constexpr auto kTuple = net::as_tuple(net::use_awaitable);
}  // namespace

WSBuffer::WSBuffer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WSBuffer::~WSBuffer() = default;

const std::shared_ptr<network::Conn>& WSBuffer::Conn() const { return impl_->conn; }

boost::system::result<network::Conn*> WSBuffer::GetConn() { return Errc::kWebSocketNoConn; }

// Caller buffers at least this large are read into and decoded in place; smaller reads (a protocol header
// piece by piece) go through a block whose rest is handed out by the following reads.
constexpr size_t kDirectRead = 4096;
constexpr size_t kStageBlock = 16384;
static_assert(kDirectRead > network::WsFrameDecoder::kMaxHeader);

size_t WSBuffer::TakePending(std::span<uint8_t> buf) {
  Impl& im = *impl_;
  if (im.pendingBegin == im.pendingEnd) return 0;
  const size_t n = std::min(buf.size(), im.pendingEnd - im.pendingBegin);
  std::memcpy(buf.data(), im.pending.data() + im.pendingBegin, n);
  im.pendingBegin += n;
  if (im.pendingBegin == im.pendingEnd) {
    im.pending.Release();
    im.pendingBegin = im.pendingEnd = 0;
  }
  return n;
}

net::awaitable<IoResult> WSBuffer::ReadFrames(std::span<uint8_t> buf, network::Block* block, size_t blockSize) {
  Impl& im = *impl_;
  network::Conn& conn = *im.conn;
  for (;;) {
    if (auto ec = im.decoder.Error()) co_return IoResult{0, ec};
    if (block) {
      *block = network::Block::Acquire(blockSize);
      buf = block->span();
    }
    // An unfinished frame header from the last read goes in front of what arrives now.
    auto carry = im.decoder.Carry();
    std::memcpy(buf.data(), carry.data(), carry.size());
    IoResult r = conn.TryRead(buf.subspan(carry.size()));
    if (r.ec == net::error::would_block) {
      if (block) block->Release();  // nothing there: wait without holding it
      if (auto ec = co_await conn.WaitReady()) co_return IoResult{0, ec};
      continue;
    }
    if (r.ec) {
      if (block) block->Release();
      co_return IoResult{0, r.ec};
    }
    auto d = im.decoder.Decode(buf.first(carry.size() + r.n));
    if (d.ping) {
      auto p = im.decoder.PingPayload();
      websocket::ping_data payload(reinterpret_cast<const char*>(p.data()), p.size());
      auto [pec] = co_await im.ws.async_pong(payload, kTuple);
      if (pec) {
        if (block) block->Release();
        co_return IoResult{0, pec};
      }
    }
    if (d.ec == websocket::error::closed) {
      // Give Beast the client's close frame back (masked with a zero key) so that Close answers it and ends
      // the closing handshake at once instead of waiting for a frame already read here.
      auto cp = im.decoder.ClosePayload();
      uint8_t frame[2 + 4 + network::WsFrameDecoder::kMaxControl] = {0x88, uint8_t(0x80 | cp.size())};
      std::memcpy(frame + 6, cp.data(), cp.size());
      conn.Unread(std::span<const uint8_t>(frame, 6 + cp.size()));
    }
    // The payload before an error goes out first; the decoder reports the error again on the next read.
    if (d.payload > 0) co_return IoResult{d.payload, {}};
    if (block) block->Release();
    if (d.ec) co_return IoResult{0, d.ec};
  }
}

net::awaitable<IoResult> WSBuffer::Read(std::span<uint8_t> buf) {
  impl_->conn->SetReadDeadline(Clock::now() + network::Timeouts().io.load());
  if (buf.empty()) co_return IoResult{};
  if (size_t n = TakePending(buf)) co_return IoResult{n, {}};
  if (buf.size() >= kDirectRead) co_return co_await ReadFrames(buf, nullptr, 0);
  network::Block stage;
  IoResult r = co_await ReadFrames({}, &stage, kStageBlock);
  if (r.n == 0) co_return r;
  impl_->pending = std::move(stage);
  impl_->pendingBegin = 0;
  impl_->pendingEnd = r.n;
  co_return IoResult{TakePending(buf), {}};
}

net::awaitable<IoResult> WSBuffer::ReadBlock(network::Block& block, size_t blockSize) {
  impl_->conn->SetReadDeadline(Clock::now() + network::Timeouts().io.load());
  if (impl_->pendingBegin != impl_->pendingEnd) {
    block = network::Block::Acquire(blockSize);
    co_return IoResult{TakePending(block.span()), {}};
  }
  if (blockSize <= network::WsFrameDecoder::kMaxHeader) co_return co_await Buffer::ReadBlock(block, blockSize);
  co_return co_await ReadFrames({}, &block, blockSize);
}

net::awaitable<error_code> WSBuffer::Skip(size_t n) {
  uint8_t scratch[1024];
  while (n > 0) {
    IoResult r = co_await Read(std::span<uint8_t>(scratch, std::min(n, sizeof scratch)));
    n -= r.n;
    if (r.ec) co_return r.ec;
  }
  co_return error_code{};
}

net::awaitable<IoResult> WSBuffer::Write(std::span<const uint8_t> buf) {
  impl_->conn->SetWriteDeadline(Clock::now() + network::Timeouts().io.load());
  impl_->ws.binary(true);
  auto [ec, n] = co_await impl_->ws.async_write(net::buffer(buf.data(), buf.size()), kTuple);
  if (ec) co_return IoResult{0, ec};
  co_return IoResult{buf.size(), {}};
}

net::awaitable<error_code> WSBuffer::Close() {
  if (impl_->ws.is_open()) {
    // The close frame, and the peer's answer to it, get the close time-out; a pending read or write of the
    // other relay direction ends with them.
    impl_->conn->SetDeadline(Clock::now() + network::Timeouts().wsClose.load());
    co_await impl_->ws.async_close(websocket::close_code::normal, kTuple);
  }
  co_return impl_->conn->Close();
}

tcp::endpoint WSBuffer::RemoteAddr() {
  const tcp::endpoint& peer = impl_->conn->RemoteAddr();
  // Behind a PROXY header the header named the client already (and only a trusted peer may send one).
  if (impl_->isProxyProtocol) return peer;
  const auto trusted = network::TrustedProxies();
  if (!trusted->Find(peer.address())) return peer;
  std::string forwardedFor;
  for (auto [it, end] = impl_->request.equal_range("X-Forwarded-For"); it != end; ++it) {
    if (!forwardedFor.empty()) forwardedFor += ',';
    forwardedFor.append(it->value().data(), it->value().size());
  }
  if (auto client = network::ForwardedClient(impl_->request["X-Real-Ip"], forwardedFor, *trusted))
    return tcp::endpoint(*client, 0);
  return peer;
}

error_code WSBuffer::SetDeadline(Clock::time_point) { return {}; }

error_code WSBuffer::SetReadDeadline(Clock::time_point t) {
  impl_->conn->SetReadDeadline(t);
  return {};
}

error_code WSBuffer::SetWriteDeadline(Clock::time_point t) {
  impl_->conn->SetWriteDeadline(t);
  return {};
}

void WSBuffer::EndAuthDeadline() { impl_->conn->EndAuthDeadline(); }

std::string WSBuffer::RequestHeader(std::string_view name) const { return std::string(impl_->request[name]); }

std::string WSBuffer::RequestTarget() const { return std::string(impl_->request.target()); }

}  // namespace tarv::util
