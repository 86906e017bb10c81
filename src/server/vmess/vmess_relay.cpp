// HandOver of a VMess request: the TCP, UDP and Mux relays between the client's chunk stream and the target.
#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <span>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/mux/mux_session.h"
#include "server/vmess/vmess_error.h"
#include "server/vmess/vmess_request.h"
#include "server/vmess/vmess_stream.h"
#include "util/buffer.h"
#include "util/logger/logger.h"
#include "util/network/block_pool.h"
#include "util/network/relay.h"

namespace tarv::server::vmess {

namespace {

using udp = net::ip::udp;
using session::CountingStream;
using session::CountingStreamPtr;
using SessionPtr = std::shared_ptr<session::Session>;
using util::network::Block;
using util::network::IoResult;
constexpr auto kTuple = net::as_tuple(net::use_awaitable);

// Where a server chunk's payload starts in its block: room for the AEAD response header and the length field.
constexpr size_t kPayloadOffset = kAeadResponseHeaderSize + kChunkLengthSize;

// The client-to-server side of a connection. Reads as much as the client has sent (up to a 64 KiB block, taken
// only once data is there) and opens every whole chunk in it, moving the payloads together, so that a bulk
// upload costs one read and one write per block rather than two reads and a write per chunk.
class ClientReader {
 public:
  explicit ClientReader(const VMessRequest& req)
      : opener_(
            StreamParams{req.Header.sec, req.Header.key, req.Header.iv, req.Header.optM(), req.Header.optPadding()}) {}

  static constexpr size_t kReadBlock = 65536;
  static_assert(kReadBlock >= kChunkLengthSize + kClientBlock);

  // `ReadData`: the payloads of the next whole chunks (only the next one with `oneChunk`), together and possibly
  // empty, valid until the next call; or the error that ended the stream (eof after an end chunk).
  net::awaitable<boost::system::result<std::span<uint8_t>>> ReadData(CountingStream& client, bool oneChunk) {
    // Read on the wire and counted here, by chunk: a chunk counts once whole (or, at the stream's end, what of it
    // came), the end chunk its length field only.
    util::Buffer& wire = *client.Wire();
    // Drop what the previous call handed out; keep an incomplete chunk at the front.
    if (begin_ == end_) {
      block_.Release();
      begin_ = end_ = 0;
    } else if (begin_ > 0 && block_.size() - end_ < kChunkLengthSize + kClientBlock) {
      std::memmove(block_.data(), block_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (done_) {
      co_await Flush(client, Count(false));
      co_return done_;
    }
    // Until one whole chunk is there (or the stream's end).
    for (;;) {
      if (auto need = Need(); need == 0) break;
      IoResult r;
      if (!block_) {
        r = co_await wire.ReadBlock(block_, kReadBlock);
        begin_ = 0;
        end_ = r.n;
      } else {
        r = co_await wire.Read({block_.data() + end_, block_.size() - end_});
        end_ += r.n;
      }
      if (r.ec) {
        co_await Flush(client, Count(true));
        co_return r.ec;
      }
    }
    // Open every whole chunk, packing the payloads at the front of what was read; counted together at the end
    // (one limiter step per read rather than per chunk).
    const size_t out0 = begin_;
    size_t out = begin_;
    int64_t counted = 0;
    while (Need() == 0 && !done_) {
      counted += Count(false);
      const size_t bodyAt = begin_ + kChunkLengthSize;
      auto payload = opener_.Open({block_.data() + bodyAt, size_->length}, size_->padding);
      if (!payload) {
        done_ = payload.error();
        break;
      }
      std::memmove(block_.data() + out, block_.data() + bodyAt, *payload);
      out += *payload;
      begin_ = bodyAt + size_->length;
      size_.reset();
      counted_ = 0;
      if (oneChunk) break;
    }
    if (out == out0 && done_) {
      co_await Flush(client, counted + Count(false));
      co_return done_;
    }
    co_await Flush(client, counted);
    co_return std::span<uint8_t>(block_.data() + out0, out - out0);
  }

 private:
  // Bytes still missing for the chunk at begin_ (0: it is whole). Decodes its length once, which draws the
  // mask; an end chunk or a length out of range sets done_.
  size_t Need() {
    const size_t have = end_ - begin_;
    if (have < kChunkLengthSize) return kChunkLengthSize - have;
    if (!size_) {
      size_ = opener_.DecodeSize(std::span<const uint8_t, kChunkLengthSize>(block_.data() + begin_, kChunkLengthSize));
      if (size_->end) {
        done_ = net::error::eof;
        counted_ = kChunkLengthSize;
        pendingCount_ += kChunkLengthSize;
        return 0;
      }
      if (size_->length > kClientBlock || size_->length < size_->padding) {
        done_ = make_error_code(VMessErrc::kChunkTooLong);
        counted_ = kChunkLengthSize;
        pendingCount_ += kChunkLengthSize;
        return 0;
      }
    }
    const size_t want = kChunkLengthSize + size_->length;
    return have >= want ? 0 : want - have;
  }

  // Upload bytes of the chunk at begin_ not counted yet: whole, or (at the stream's end) what of it arrived.
  int64_t Count(bool partial) {
    int64_t n = pendingCount_;
    pendingCount_ = 0;
    if (!done_) {
      const size_t have = end_ - begin_;
      const size_t whole = size_ ? kChunkLengthSize + size_->length : kChunkLengthSize;
      const size_t upTo = partial ? std::min(have, whole) : whole;
      if (upTo > counted_) n += int64_t(upTo - counted_);
      counted_ = std::max(counted_, upTo);
    }
    return n;
  }

  static net::awaitable<void> Flush(CountingStream& client, int64_t n) {
    if (n > 0) co_await client.CountUp(n);
  }

  ChunkOpener opener_;
  Block block_;
  size_t begin_ = 0;                       // the next chunk's first byte
  size_t end_ = 0;                         // the end of what was read
  std::optional<ChunkOpener::Size> size_;  // of the chunk at begin_, once decoded
  size_t counted_ = 0;                     // of the chunk at begin_, already counted
  int64_t pendingCount_ = 0;               // a final length field not counted yet
  boost::system::error_code done_;         // the stream's end, reported once its payloads went out
};

// The server-to-client side: the response header in front of the first chunk, then chunks.
class ClientWriter {
 public:
  explicit ClientWriter(const VMessRequest& req)
      : aead_(req.isVMessAEAD),
        v_(req.Header.v),
        keys_(MakeResponseKeys(req.isVMessAEAD, req.Header.key, req.Header.iv)),
        sealer_(StreamParams{req.Header.sec, keys_.key, keys_.iv, req.Header.optM(), req.Header.optPadding()}) {}

  // A download block: a read of the target fills up to kDownChunks chunk payloads of kMaxTcpPayload bytes.
  static constexpr size_t kDownChunks = 4;
  static constexpr size_t kDownBlock = ClientReader::kReadBlock;  // one size: both directions share a free list
  static_assert(kDownChunks <= ChunkSealer::kMaxSlots);
  static_assert(kPayloadOffset + kDownChunks * (kMaxTcpPayload + kChunkMaxTail + kChunkLengthSize) <= kDownBlock);

  // The payload slots of a read into `block`, for WriteSlots.
  std::span<net::mutable_buffer> Slots(Block& block, std::array<net::mutable_buffer, kDownChunks>& bufs) {
    std::array<std::span<uint8_t>, kDownChunks> slots;
    const size_t n = sealer_.Slots(block.span(), kPayloadOffset, kMaxTcpPayload, slots);
    for (size_t i = 0; i < n; ++i) bufs[i] = net::buffer(slots[i].data(), slots[i].size());
    return std::span(bufs.data(), n);
  }

  // `WriteData`: the n payload bytes at kPayloadOffset of `block` as one chunk, in one write.
  net::awaitable<boost::system::error_code> WriteData(CountingStream& client, Block& block, size_t n) {
    co_return co_await send(client, block, sealer_.Seal(block.span(), kPayloadOffset, n));
  }

  // The n bytes a read put into the Slots of `block` as chunks, counted together and sent in one write.
  net::awaitable<boost::system::error_code> WriteSlots(CountingStream& client, Block& block, size_t n) {
    co_return co_await send(client, block, sealer_.SealSlots(block.span(), kPayloadOffset, kMaxTcpPayload, n));
  }

 private:
  // Sealed chunks from kPayloadOffset - 2 on: counted as download (the response header is not), then written.
  net::awaitable<boost::system::error_code> send(CountingStream& client, Block& block,
                                                 boost::system::result<size_t> sealed) {
    if (!sealed) co_return sealed.error();
    size_t start = kPayloadOffset - kChunkLengthSize;
    size_t total = *sealed;
    size_t framing = 0;
    if (!headerSent_) {
      std::array<uint8_t, kAeadResponseHeaderSize> header;
      const size_t h = WriteResponseHeader(aead_, keys_, v_, header);
      start -= h;
      total += h;
      framing = h;
      std::copy_n(header.begin(), h, block.data() + start);
      headerSent_ = true;
    }
    IoResult w = co_await client.WriteFramed({block.data() + start, total}, framing);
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
net::awaitable<void> tcpUp(SessionPtr session, std::shared_ptr<ClientReader> reader,
                           std::shared_ptr<FirstError> first) {
  auto client = session->ClientPtr();
  auto remote = session->Target().tcp;
  for (bool firstPayload = true;;) {
    auto payload = co_await reader->ReadData(*client, firstPayload);
    if (!payload) {
      first->Post(payload.error());
      co_return;
    }
    if (payload->empty()) continue;
    if (firstPayload && session::IsBitTorrentHandshake(*payload)) {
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
// only once the target has data; one read fills up to a block of chunks, which go out in one write.
net::awaitable<void> tcpDown(SessionPtr session, std::shared_ptr<ClientWriter> writer,
                             std::shared_ptr<FirstError> first) {
  auto client = session->ClientPtr();
  auto remote = session->Target().tcp;
  util::network::Conn& conn = *remote->Conn();
  std::array<net::mutable_buffer, ClientWriter::kDownChunks> slots;
  for (;;) {
    Block block = Block::Acquire(ClientWriter::kDownBlock);
    IoResult r = conn.TryReadv(writer->Slots(block, slots));
    if (r.ec == net::error::would_block) {
      block.Release();  // nothing there: wait without holding it
      auto ec = co_await conn.WaitReady();
      if (!ec) continue;
      r = IoResult{0, ec};
      block = Block::Acquire(ClientWriter::kDownBlock);
    }
    if (r.ec == net::error::operation_aborted) {
      // The other direction ended first and closed the target: the connection is over, nothing to pass on.
      first->Post(r.ec);
      co_return;
    }
    if (r.ec) {
      if (r.n > 0) co_await writer->WriteSlots(*client, block, r.n);
      auto ec = co_await writer->WriteData(*client, block, 0);
      first->Post(ec ? ec : r.ec);
      co_return;
    }
    if (r.n == 0) continue;
    auto ec = co_await writer->WriteSlots(*client, block, r.n);
    if (ec) {
      first->Post(ec);
      co_return;
    }
  }
}

net::awaitable<void> relayTcp(SessionPtr session, VMessRequest req) {
  LOG_DEBUG("Start handle tcp");
  auto first = std::make_shared<FirstError>();
  auto reader = std::make_shared<ClientReader>(req);
  auto writer = std::make_shared<ClientWriter>(req);
  co_await util::network::RelayBoth(tcpUp(session, reader, first), "handle tcp panic", tcpDown(session, writer, first),
                                    "handle tcp remote panic");
  LOG_DEBUG("Handle tcp over");
}

// Client chunks to datagrams for the request's one destination.
net::awaitable<void> udpUp(SessionPtr session, std::shared_ptr<ClientReader> reader,
                           std::shared_ptr<FirstError> first) {
  auto client = session->ClientPtr();
  auto sock = session->Target().udp;
  const udp::endpoint to = session->Target().to;
  for (;;) {
    auto payload = co_await reader->ReadData(*client, true);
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
net::awaitable<void> udpDown(SessionPtr session, std::shared_ptr<ClientWriter> writer,
                             std::shared_ptr<FirstError> first) {
  auto client = session->ClientPtr();
  auto sock = session->Target().udp;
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
    ec = co_await writer->WriteData(*client, block, n);
    if (ec) {
      first->Post(ec);
      co_return;
    }
  }
}

net::awaitable<void> relayUdp(SessionPtr session, VMessRequest req) {
  LOG_DEBUG("Start handle udp");
  auto first = std::make_shared<FirstError>();
  auto reader = std::make_shared<ClientReader>(req);
  auto writer = std::make_shared<ClientWriter>(req);
  co_await util::network::RelayBoth(udpUp(session, reader, first), "handle udp panic", udpDown(session, writer, first),
                                    "handle udp remote panic");
  LOG_DEBUG("Handle udp over");
}

// A Mux session's carrier: frames read through the decrypted chunk payloads, each frame written as one chunk.
// The chunk stream is counted underneath, as for a single target.
class VMessMuxClient final : public mux::MuxClient {
 public:
  VMessMuxClient(const VMessRequest& req, CountingStreamPtr client)
      : client_(std::move(client)), reader_(req), writer_(req) {}

  size_t HeadRoom() const override { return kPayloadOffset; }
  size_t TailRoom() const override { return kChunkMaxTail; }

  net::awaitable<IoResult> Read(std::span<uint8_t> buf) override {
    while (pending_.empty()) {
      auto payload = co_await reader_.ReadData(*client_, false);
      if (!payload) co_return IoResult{0, payload.error()};
      pending_ = *payload;
    }
    const size_t n = std::min(buf.size(), pending_.size());
    std::memcpy(buf.data(), pending_.data(), n);
    pending_ = pending_.subspan(n);
    co_return IoResult{n, {}};
  }

  net::awaitable<boost::system::error_code> WriteFrame(Block& block, size_t, size_t n) override {
    co_return co_await writer_.WriteData(*client_, block, n);
  }

  net::awaitable<void> Close() override { co_await client_->Close(); }

 private:
  CountingStreamPtr client_;
  ClientReader reader_;
  ClientWriter writer_;
  std::span<uint8_t> pending_;  // payload bytes handed out by the reader and not yet read
};

static_assert(kPayloadOffset + mux::kMuxBlock + kChunkMaxTail <= 65536);

net::awaitable<void> relayMux(SessionPtr session, VMessRequest req) {
  VMessMuxClient carrier(req, session->ClientPtr());
  // A named object, not a braced temporary inside the co_await: g++ 12 destroys such a temporary twice.
  mux::MuxSettings settings;
  settings.session = session;
  settings.vmessLogs = true;
  co_await mux::HandleMux(carrier, std::move(settings));
}

// VMess's debug lines of the screening step.
void Trace(session::ScreenStep step, const serveruser::BaseUser& user, std::string_view addr, std::string_view detail) {
  switch (step) {
    case session::ScreenStep::kAccessIp:
      LOG_DEBUG("UserId:", user.Id(), "Access Ip:", addr);
      break;
    case session::ScreenStep::kAccessDomain:
      LOG_DEBUG("UserId:", user.Id(), "Access Domain:", addr);
      break;
    case session::ScreenStep::kBlockDomain:
      LOG_DEBUG("UserId:", user.Id(), "Block Domain:", addr);
      break;
    case session::ScreenStep::kLookupFailed:
      LOG_DEBUG("Lookup Domain", addr, "Failed:", detail);
      break;
    case session::ScreenStep::kLookupDone:
      LOG_DEBUG("Lookup Domain", addr, "success:", detail);
      break;
    case session::ScreenStep::kRefused:
      LOG_DEBUG("Block Remote IP:", addr, detail);
      break;
  }
}

}  // namespace

boost::system::result<session::Handover> VMessRequest::HandOver(serveruser::Admission admission,
                                                                CountingStreamPtr client) const {
  session::Handover handover{.admission = std::move(admission), .client = std::move(client), .trace = Trace};
  const session::Target target{.isName = AddrType() == 2,
                               .addr = Addr(),
                               .port = Port(),
                               .network = Cmd() == kCmdUdp ? session::Network::kUdp : session::Network::kTcp};
  switch (Cmd()) {
    case kCmdTcp:
      handover.target = target;
      handover.relay = [req = *this](session::Session& s) { return relayTcp(s.shared_from_this(), req); };
      return handover;
    case kCmdUdp:
      handover.target = target;
      handover.relay = [req = *this](session::Session& s) { return relayUdp(s.shared_from_this(), req); };
      return handover;
    case kCmdMux:
      handover.relay = [req = *this](session::Session& s) { return relayMux(s.shared_from_this(), req); };
      return handover;
    default:
      return MakeVMessError(VMessErrc::kCmdWrong, Cmd());
  }
}

}  // namespace tarv::server::vmess
