// HandleMux: the session loop, the frame handlers and each sub-connection's relay task.
#include "server/mux/mux_session.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <list>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/serveruser/base_user.h"
#include "util/buffer.h"
#include "util/logger/logger.h"
#include "util/network/udp_socket.h"

namespace tarv::server::mux {

namespace {

using udp = net::ip::udp;
using boost::system::error_code;
constexpr auto kTuple = net::as_tuple(net::use_awaitable);

// Frame writes in the order they were asked for. Everything runs on one context, so a flag and a queue of
// parked writers are enough.
class FrameLock {
 public:
  net::awaitable<void> Lock() {
    if (!held_) {
      held_ = true;
      co_return;
    }
    auto ex = co_await net::this_coro::executor;
    net::steady_timer wake(ex, net::steady_timer::time_point::max());
    Waiter w{&wake};
    waiters_.push_back(&w);
    // A writer torn down while parked (its context going away) must not be handed the lock later.
    struct Leave {
      FrameLock& lock;
      Waiter& w;
      ~Leave() {
        if (!w.handed) lock.waiters_.remove(&w);
      }
    } leave{*this, w};
    while (!w.handed) co_await wake.async_wait(kTuple);
  }
  void Unlock() {
    if (waiters_.empty()) {
      held_ = false;
      return;
    }
    Waiter* w = waiters_.front();
    waiters_.pop_front();
    w->handed = true;
    w->wake->cancel();
  }

 private:
  struct Waiter {
    net::steady_timer* wake;
    bool handed = false;
  };
  bool held_ = false;
  std::list<Waiter*> waiters_;
};

// What a sub-connection holds for its target while the target is being reached: a frame or two; further Keep
// frames wait for the target, as they would for one slow to read.
constexpr size_t kEarlyLimit = 2 * kMuxMaxData;

struct MuxConn {
  uint16_t id = 0;
  uint8_t netType = 0;
  bool isWriteClose = false;  // the close frame went out, or must not (the id was given to a newer one)
  bool closed = false;        // ended: what the target task reaches afterwards is closed at once
  // Until the target is reached and `early` written to it: the frame loop only adds to `early` meanwhile.
  bool reaching = true;
  bool keptWhileReaching = false;  // Keep data came before the target was reached
  bool ending = false;             // the client's End came while reaching: `early` still goes out, then it ends
  std::vector<uint8_t> early;
  uint8_t addrType = 0;
  std::string addr;
  uint16_t port = 0;
  std::shared_ptr<util::TCPBuffer> remoteBuffer;
  util::network::UdpSocketPtr remoteUDP;
  udp::endpoint remoteUdpAddr;      // as the socket sends to it (IPv4 mapped on a dual-stack socket)
  serveruser::ConnectionSlot slot;  // counted among the user's connections while it lives

  net::awaitable<error_code> Write(std::span<const uint8_t> data) {
    if (data.empty()) co_return error_code{};
    if (remoteBuffer) {
      IoResult w = co_await remoteBuffer->Write(data);
      co_return w.ec;
    }
    auto [ec, n] = co_await remoteUDP->async_send_to(net::buffer(data.data(), data.size()), remoteUdpAddr, kTuple);
    co_return ec;
  }

  void Close() {
    closed = true;
    error_code ignored;
    if (remoteBuffer) remoteBuffer->Conn()->Close();
    if (remoteUDP) remoteUDP->close(ignored);
  }
};
using MuxConnPtr = std::shared_ptr<MuxConn>;

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(MuxClient& client, MuxSettings settings, const net::any_io_executor& ex)
      : client_(client),
        s_(std::move(settings)),
        blockSize_(client.HeadRoom() + kMuxBlock + client.TailRoom()),
        maxStreams_(s_.maxConns ? s_.maxConns : size_t(std::max<int64_t>(1, serveruser::Caps().muxStreams.load()))),
        tasksDone_(ex),
        connWake_(ex) {}

  net::awaitable<error_code> Run() {
    if (s_.vmessLogs) LOG_DEBUG("Start handle Mux");
    error_code ec;
    try {
      ec = co_await loop();
    } catch (const std::exception& fault) {
      log::Println("handle mux panic:", fault.what());
      ec = boost::system::errc::make_error_code(boost::system::errc::state_not_recoverable);
    }
    if (s_.vmessLogs) log::Println("Handle Mux Over");
    closing_ = true;
    closeAllMuxConn();
    co_await client_.Close();
    while (tasks_ > 0) {
      tasksDone_.expires_at(net::steady_timer::time_point::max());
      co_await tasksDone_.async_wait(kTuple);
    }
    co_return ec;
  }

 private:
  // ---- reading frames ----

  net::awaitable<error_code> loop() {
    for (;;) {
      MuxFrameParse p;
      for (;;) {
        p = ParseMuxFrameHeader({in_.data() + begin_, end_ - begin_});
        if (p.status != MuxParseStatus::kNeedMore) break;
        if (auto ec = co_await fill(p.wanted)) co_return ec;
      }
      if (p.status == MuxParseStatus::kBad) co_return p.ec;
      begin_ += p.consumed;
      const MuxRequest& req = p.request;
      // The data block is taken per frame, so an idle session holds none.
      Block block;
      std::span<const uint8_t> data;
      if (req.optD) {
        if (req.dataLength > kMuxMaxData) co_return make_error_code(MuxErrc::kDataTooLong);
        block = Block::Acquire(kMuxMaxData);
        if (auto ec = co_await readFull({block.data(), req.dataLength})) co_return ec;
        data = {block.data(), req.dataLength};
      }
      error_code ec;
      switch (req.cmd) {
        case kMuxNew:
          ec = co_await handleMuxNew(req, data);
          break;
        case kMuxKeep:
          ec = co_await handleMuxKeep(req, data);
          break;
        case kMuxEnd:
          ec = co_await handleMuxEnd(req);
          break;
        default:  // KeepAlive: its data is read and dropped
          if (s_.vmessLogs) LOG_DEBUG("Handle Mux KeepAlive:", req.id);
          break;
      }
      if (ec) co_return ec;
    }
  }

  // Until at least n bytes are buffered (n <= kMuxMaxHeader).
  net::awaitable<error_code> fill(size_t n) {
    if (begin_ + n > in_.size()) {
      std::memmove(in_.data(), in_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    while (end_ - begin_ < n) {
      IoResult r = co_await client_.Read({in_.data() + end_, in_.size() - end_});
      end_ += r.n;
      if (r.ec) co_return r.ec;
    }
    co_return error_code{};
  }

  // Exactly out.size() bytes: what is buffered first, then straight from the client.
  net::awaitable<error_code> readFull(std::span<uint8_t> out) {
    size_t got = std::min(out.size(), end_ - begin_);
    std::memcpy(out.data(), in_.data() + begin_, got);
    begin_ += got;
    while (got < out.size()) {
      IoResult r = co_await client_.Read(out.subspan(got));
      got += r.n;
      if (r.ec) co_return r.ec;
    }
    co_return error_code{};
  }

  // ---- the frames ----

  net::awaitable<error_code> handleMuxNew(const MuxRequest& req, std::span<const uint8_t> data) {
    if (s_.vmessLogs) LOG_DEBUG("Handle Mux New:", req.id);
    if (session::IsBitTorrentHandshake(data)) co_return error_code{};
    const auto& user = s_.session->User();
    if (conns_.size() >= maxStreams_ && !conns_.contains(req.id)) {
      if (user->RefusalLogDue())
        log::Printf("user {} reached mux_max_streams ({}) on one Mux connection: sub-connections refused",
                    user->Id(), maxStreams_);
      co_return co_await writeClose(req.id);
    }
    auto slot = serveruser::ConnectionSlot::Take(user);
    if (!slot) co_return co_await writeClose(req.id);
    if (req.netType != kMuxTcp && req.netType != kMuxUdp) co_return error_code{};  // "mux net type error": no reply
    session::Target target{.isName = req.addrType == kMuxAddrDomain,
                           .addr = req.addr,
                           .port = req.port,
                           .network = req.netType == kMuxTcp ? session::Network::kTcp : session::Network::kUdp};

    // Screened and reached in the sub-connection's own task: a slow name or dial holds up no other one.
    MuxConnPtr conn = newMuxConn(req);
    conn->slot = std::move(slot);
    conn->early.assign(data.begin(), data.end());
    addMuxRequest(conn);
    // Started once the id is in the map, so that its end always finds (and removes) it there.
    ++tasks_;
    net::co_spawn(tasksDone_.get_executor(), startHandle(shared_from_this(), conn, std::move(target)),
                  [](std::exception_ptr) {});
    co_return error_code{};
  }

  net::awaitable<error_code> handleMuxKeep(const MuxRequest& req, std::span<const uint8_t> data) {
    auto it = conns_.find(req.id);
    if (it == conns_.end()) co_return co_await writeClose(req.id);
    if (data.empty()) co_return error_code{};
    MuxConnPtr conn = it->second;
    if (conn->reaching) {
      conn->keptWhileReaching = true;
      while (conn->reaching && !conn->early.empty() && conn->early.size() + data.size() > kEarlyLimit) {
        connWake_.expires_at(net::steady_timer::time_point::max());
        co_await connWake_.async_wait(kTuple);
      }
      if (conn->reaching) {
        conn->early.insert(conn->early.end(), data.begin(), data.end());
        co_return error_code{};
      }
      co_return co_await handleMuxKeep(req, data);  // reached, or ended, meanwhile
    }
    if (auto ec = co_await conn->Write(data)) {
      auto closed = co_await connWriteClose(*conn);
      delMuxConn(*conn);
      co_return closed;
    }
    co_return error_code{};
  }

  net::awaitable<error_code> handleMuxEnd(const MuxRequest& req) {
    if (s_.vmessLogs) LOG_DEBUG("Handle Mux End", req.id);
    auto it = conns_.find(req.id);
    if (it == conns_.end()) co_return co_await writeClose(req.id);
    MuxConnPtr conn = it->second;
    if (conn->reaching) {
      // What the client sent before its End reaches the target all the same, as it would have without the dial
      // wait; the task closes it then. The id is free at once, and the session's end still closes it.
      conn->ending = true;
      conn->isWriteClose = true;
      delMuxConn(*conn);
      ending_.push_back(conn);
      co_return co_await writeClose(req.id);
    }
    auto ec = co_await connWriteClose(*conn);
    delMuxConn(*conn);
    co_return ec;
  }

  // ---- sub-connections ----

  static MuxConnPtr newMuxConn(const MuxRequest& req) {
    auto conn = std::make_shared<MuxConn>();
    conn->id = req.id;
    conn->netType = req.netType;
    conn->addrType = req.addrType;
    conn->port = req.port;
    conn->addr = req.addr;
    return conn;
  }

  void addMuxRequest(const MuxConnPtr& conn) {
    auto [it, fresh] = conns_.try_emplace(conn->id, conn);
    if (fresh) return;
    // The id now names the new sub-connection: a close frame from the old one would end it at the client.
    it->second->isWriteClose = true;
    it->second->Close();
    it->second = conn;
  }

  void delMuxConn(const MuxConn& conn) {
    auto it = conns_.find(conn.id);
    if (it != conns_.end() && it->second.get() == &conn) conns_.erase(it);
  }

  void closeAllMuxConn() {
    for (auto& [id, conn] : conns_) conn->Close();
    conns_.clear();
    for (auto& conn : ending_) conn->Close();
    ending_.clear();
  }

  // The sub-connection's task: reaches the target, then relays target data to Keep frames until the target ends;
  // then the close frame (once) and the id leaves the map. A block is taken only once the target has data.
  static net::awaitable<void> startHandle(std::shared_ptr<Session> self, MuxConnPtr conn, session::Target target) {
    try {
      if (co_await self->reach(*conn, target)) co_await self->relay(*conn);
    } catch (const std::exception& fault) {
      log::Println("handle mux tcp remote panic", fault.what());
    }
    self->stopReaching(*conn);
    conn->Close();
    try {
      co_await self->connWriteClose(*conn);
    } catch (const std::exception& fault) {
      log::Println("handle mux tcp remote panic", fault.what());
    }
    self->delMuxConn(*conn);
    std::erase(self->ending_, conn);
    if (--self->tasks_ == 0) self->tasksDone_.cancel();
  }

  // Screens and reaches the target, then writes what the client sent for it meanwhile. False ends only this
  // sub-connection, with its close frame for a refused target or a failed write.
  net::awaitable<bool> reach(MuxConn& conn, const session::Target& target) {
    auto reached = co_await s_.session->Reach(target);
    if (!reached) {
      // A connect that fails is answered by nothing, as the target's silence would be; data the client sent
      // for it meanwhile gets the close frame that a Keep for a closed id gets.
      if (reached.error() != boost::system::errc::permission_denied && !conn.keptWhileReaching)
        conn.isWriteClose = true;
      co_return false;
    }
    conn.remoteBuffer = std::move(reached->tcp);
    conn.remoteUDP = std::move(reached->udp);
    conn.remoteUdpAddr = reached->to;
    if (conn.closed) co_return false;  // ended while it was reached: an End frame, its id reused, the session's end
    while (!conn.early.empty()) {
      std::vector<uint8_t> chunk = std::exchange(conn.early, {});
      connWake_.cancel();  // room for Keep frames that wait
      if (auto ec = co_await conn.Write(chunk)) {
        LOG_DEBUG("mux sub-connection", conn.id, "first write failed:", ec.message());
        co_return false;
      }
    }
    stopReaching(conn);
    co_return !conn.closed && !conn.ending;
  }

  void stopReaching(MuxConn& conn) {
    if (!conn.reaching) return;
    conn.reaching = false;
    conn.early = {};
    connWake_.cancel();
  }

  net::awaitable<void> relay(MuxConn& conn) {
    const size_t at = client_.HeadRoom() + kMuxDataHeader;
    if (conn.remoteBuffer) {
      util::network::Conn& target = *conn.remoteBuffer->Conn();
      for (;;) {
        Block block = Block::Acquire(blockSize_);
        IoResult r = target.TryRead({block.data() + at, kMuxMaxWriteData});
        if (r.ec == net::error::would_block) {
          block.Release();  // nothing there: wait without holding it
          auto ec = co_await target.WaitReady();
          if (ec) co_return;
          continue;
        }
        // Data that came with the end still goes out as a last frame.
        if (r.n > 0) {
          auto ec = co_await writeData(block, conn.id, r.n);
          if (ec) co_return;
        }
        if (r.ec) co_return;
      }
    }
    udp::socket& sock = *conn.remoteUDP;
    for (;;) {
      auto [waitEc] = co_await sock.async_wait(udp::socket::wait_read, kTuple);
      if (waitEc) co_return;
      Block block = Block::Acquire(blockSize_);
      udp::endpoint sender;
      error_code ec;
      const size_t n = sock.receive_from(net::buffer(block.data() + at, kMuxMaxWriteData), sender, 0, ec);
      if (ec == net::error::would_block || ec == net::error::try_again) continue;
      if (ec) co_return;
      // Only the target the client named may write into its stream.
      if (sender != conn.remoteUdpAddr) continue;
      auto sent = co_await writeData(block, conn.id, n);
      if (sent) co_return;
    }
  }

  // ---- frames to the client ----

  net::awaitable<error_code> writeData(Block& block, uint16_t id, size_t n) {
    WriteMuxDataHeader(id, n, std::span<uint8_t, kMuxDataHeader>(block.data() + client_.HeadRoom(), kMuxDataHeader));
    co_return co_await writeFrame(block, kMuxDataHeader + n);
  }

  // The request's WriteClose: the 6-byte close frame for an id.
  net::awaitable<error_code> writeClose(uint16_t id) {
    Block block = Block::Acquire(blockSize_);
    WriteMuxCloseFrame(id, std::span<uint8_t, kMuxCloseFrame>(block.data() + client_.HeadRoom(), kMuxCloseFrame));
    co_return co_await writeFrame(block, kMuxCloseFrame);
  }

  // The sub-connection's WriteClose: the close frame at most once, and the target closed.
  net::awaitable<error_code> connWriteClose(MuxConn& conn) {
    if (conn.isWriteClose) co_return error_code{};
    conn.isWriteClose = true;
    auto ec = co_await writeClose(conn.id);
    conn.Close();
    co_return ec;
  }

  net::awaitable<error_code> writeFrame(Block& block, size_t n) {
    co_await lock_.Lock();
    struct Unlock {
      FrameLock& lock;
      ~Unlock() { lock.Unlock(); }
    } unlock{lock_};
    if (closing_) co_return net::error::operation_aborted;
    co_return co_await client_.WriteFrame(block, client_.HeadRoom(), n);
  }

  MuxClient& client_;
  const MuxSettings s_;
  const size_t blockSize_;
  const size_t maxStreams_;  // sub-connections open at once
  std::unordered_map<uint16_t, MuxConnPtr> conns_;
  FrameLock lock_;
  bool closing_ = false;
  int tasks_ = 0;
  net::steady_timer tasksDone_;
  std::vector<MuxConnPtr> ending_;  // ended by the client while reaching, out of conns_: closed at the session's end
  net::steady_timer connWake_;  // wakes the frame loop waiting for a sub-connection's target to be reached
  // The buffered reader over the client: room for two headers, so that a header and what follows it come in
  // one read; a frame's data beyond it is read straight into its block.
  std::array<uint8_t, 2 * kMuxMaxHeader> in_{};
  size_t begin_ = 0;
  size_t end_ = 0;
};

}  // namespace

net::awaitable<IoResult> BufferMuxClient::Read(std::span<uint8_t> buf) { co_return co_await buffer_->Read(buf); }

net::awaitable<error_code> BufferMuxClient::WriteFrame(Block& block, size_t offset, size_t n) {
  IoResult w = co_await buffer_->Write({block.data() + offset, n});
  co_return w.ec;
}

net::awaitable<void> BufferMuxClient::Close() { co_await buffer_->Close(); }

net::awaitable<error_code> HandleMux(MuxClient& client, MuxSettings settings) {
  auto ex = co_await net::this_coro::executor;
  auto session = std::make_shared<Session>(client, std::move(settings), ex);
  co_return co_await session->Run();
}

}  // namespace tarv::server::mux
