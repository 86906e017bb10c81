// Conn: one client or target TCP connection as the data plane sees it — a socket, TLS on top when the listener
// has it (OpenSSL driven straight on the socket, no intermediate buffers), the client address (from the PROXY
// header when the listener reads one), and read/write deadlines that cost nothing to renew.
//
// Conn is an AsyncReadStream/AsyncWriteStream (async_read_some/async_write_some with any completion token), so
// net::async_write and Beast run on it; each operation tries the socket first and waits for readiness only
// when it would block, and never completes inside its initiating call.
//
// Thread safety: a Conn lives on one single-threaded io_context (the one it was handed to); every call must
// come from that context's thread. At most one read and one write may be outstanding at a time.
#pragma once

#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <openssl/types.h>

#include "util/network/block_pool.h"

namespace tarv::util::network {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

// The durations the connection plumbing applies. Process-wide; tests shorten them before starting connections.
struct ConnTimeouts {
  // Renewed at every read and write where TCP keep-alive is not in force (TLS, PROXY protocol, WebSocket),
  // and bounding a PROXY header, a TLS handshake and an HTTP request before the WebSocket upgrade.
  std::atomic<Clock::duration> io{std::chrono::seconds(1000)};
  // TCP keep-alive period (idle time and probe interval) of plain TCP connections.
  std::atomic<Clock::duration> keepAlive{std::chrono::seconds(60)};
  // Whole WebSocket upgrade of the VMess kind (request answered within it).
  std::atomic<Clock::duration> wsHandshake{std::chrono::seconds(4)};
  // Sending the WebSocket close frame.
  std::atomic<Clock::duration> wsClose{std::chrono::seconds(10)};
  // The whole unauthenticated phase of a client connection (PROXY header, TLS handshake, WebSocket upgrade,
  // the protocol's first request), counted from the accept: the `auth_timeout` setting.
  std::atomic<Clock::duration> auth{std::chrono::seconds(30)};
};
ConnTimeouts& Timeouts();

// Switches TCP keep-alive on for socket `fd` with Timeouts().keepAlive as idle time and probe interval (whole
// seconds, rounded up). `switchedOn` tells whether the first step (SO_KEEPALIVE) succeeded when ec is set.
struct KeepAliveResult {
  boost::system::error_code ec;
  bool switchedOn = false;
};
KeepAliveResult SetKeepAlive(int fd);

// Bytes moved by one operation and its error; n may be non-zero beside an error (a partial ReadFull).
struct IoResult {
  size_t n = 0;
  boost::system::error_code ec;
};

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  using executor_type = net::any_io_executor;

  // Takes over a connected socket (accepted or dialled); RemoteAddr is its peer, IPv4-mapped addresses unmapped.
  static std::shared_ptr<Conn> Create(tcp::socket socket);
  // The same for a socket whose peer is known already (a dialled one): saves asking the system.
  static std::shared_ptr<Conn> Create(tcp::socket socket, const tcp::endpoint& remote);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // ---- set-up, done by the listener on the connection's own context ----
  // Reads a PROXY protocol v1 or v2 header without consuming a byte beyond it; the client address becomes
  // the header's source (a LOCAL or UNKNOWN header keeps the peer). A missing, malformed or unfinished header
  // (io deadline) fails with Errc::kBadProxyHeader or the I/O error; the caller closes the connection.
  net::awaitable<boost::system::error_code> ReadProxyHeader();
  // Server-side TLS handshake with `ctx` under the io deadline.
  net::awaitable<boost::system::error_code> TlsHandshake(SSL_CTX* ctx);
  // Bytes already read above this Conn that must be read again first (an HTTP request's pipelined tail).
  void Unread(std::span<const uint8_t> bytes);
  // From now on TLS records are read through a buffer of this Conn's own: one receive takes what the socket holds
  // (up to kTlsReadAhead bytes, in a pooled block released whenever it is drained) and OpenSSL copies each record
  // out of it exactly. OpenSSL's own read-ahead moves every byte left in its buffer to the front before each
  // record, so its cost grows with the bytes held per record: small records cost many times their size.
  // TlsHandshake does this for a context that reads ahead; an XTLS connection, whose bytes after a record must
  // stay on the socket, does it once it knows they need not. Idempotent.
  void ReadTlsAhead();
  bool ReadsTlsAhead() const { return readAhead_; }
  // Gives back what TLS holds for reading — the read-ahead block and OpenSSL's record buffers — once nothing
  // will be read through TLS again (a drained connection reads below it).
  void DropTlsInput();
  static constexpr size_t kTlsReadAhead = 65536;
  // A client streaming into a TLS connection read ahead: once a receive brings kBulkReceive bytes or more, the
  // socket is asked (SO_RCVLOWAT) to wake its reader only once kBulkLowat bytes wait, and no receive is tried
  // before that wake. Each wait still ends after kBulkWait at the latest: then any byte wakes it, and the next
  // small receive ends the mode. A reader that keeps up with a client writing small records otherwise takes a
  // few records per receive, and each receive costs a system call, an ACK to the client and a write on.
  static constexpr size_t kBulkReceive = 4096;
  static constexpr int kBulkLowat = 32768;
  static constexpr std::chrono::microseconds kBulkWait{1000};

  // ---- facts ----
  executor_type get_executor() noexcept { return socket_.get_executor(); }
  tcp::socket& Socket() { return socket_; }
  const tcp::endpoint& RemoteAddr() const { return remote_; }
  tcp::endpoint LocalAddr() const;
  bool IsTls() const { return ssl_ != nullptr; }
  SSL* NativeTls() const { return ssl_; }
  bool ViaProxyProtocol() const { return viaProxy_; }
  // TCP keep-alive is on with the keep-alive period already (inherited from the listening socket).
  bool KeepAliveSet() const { return keepAliveSet_; }
  void SetKeepAliveSet() { keepAliveSet_ = true; }
  // Counts this connection among the clients accepted and, until it is destroyed, among those open (metrics).
  void CountAsClient();
  // The ALPN protocol chosen in the handshake, empty when none.
  std::string Alpn() const;
  bool IsOpen() const { return socket_.is_open(); }
  // Conn objects alive in the process (leak checks).
  static int64_t LiveCount();

  // ---- deadlines (Clock::time_point::max() = none) ----
  // An operation pending when its deadline passes fails with net::error::timed_out (the other direction's
  // pending operation is aborted with it: both directions end together, as every caller ends the connection
  // at the first failure); an operation started after its deadline fails at once with timed_out.
  void SetReadDeadline(Clock::time_point t);
  void SetWriteDeadline(Clock::time_point t);
  void SetDeadline(Clock::time_point t) {
    SetReadDeadline(t);
    SetWriteDeadline(t);
  }

  // ---- the unauthenticated phase ----
  // One total deadline over every read and write until the client has proved itself: renewing the read and
  // write deadlines does not move it, so a client dripping bytes gains nothing. An operation it cuts fails
  // with net::error::timed_out, as a passed read or write deadline does.
  void StartAuthDeadline() {
    authStart_ = Clock::now();
    SetAuthDeadline(authStart_ + Timeouts().auth.load());
  }
  // When the unauthenticated phase began (the accept, as the listener starts it); max when it never did.
  Clock::time_point AuthStart() const { return authStart_; }
  void SetAuthDeadline(Clock::time_point t);
  // The unauthenticated phase's deadline in force (max once it has ended).
  Clock::time_point AuthDeadline() const { return authDeadline_; }
  // The client authenticated (or was handed to a fallback): only the read and write deadlines apply from now.
  void EndAuthDeadline() noexcept { authDeadline_ = Clock::time_point::max(); }

  // Closes the socket (a TLS connection first sends its close_notify if it can without waiting); pending
  // operations fail with operation_aborted. Idempotent.
  boost::system::error_code Close();

  // ---- non-blocking reads for relays that take their block only once data is there ----
  // Reads what is there now (at least 1 byte), or fails with net::error::would_block: then WaitReady() and
  // try again. Never suspends.
  IoResult TryRead(std::span<uint8_t> buf);
  // TryRead scattered over bufs in order (one system call on a plain socket; each buffer is filled before the
  // next is touched). A TLS connection, or one with bytes to read again first, fills the first buffer only.
  IoResult TryReadv(std::span<const net::mutable_buffer> bufs);
  // Waits until the last TryRead that would block can make progress (under the read deadline).
  net::awaitable<boost::system::error_code> WaitReady();
  // Writes what the socket takes now (possibly less than buf), or fails with net::error::would_block when it
  // takes nothing; the rest is for async_write_some. Never suspends.
  IoResult TryWrite(std::span<const uint8_t> buf);
  // TryWrite gathering bufs (at most 16) in one system call.
  IoResult TryWritev(std::span<const net::const_buffer> bufs);
  // WaitReady for callback-driven relays (after a TryRead, or `write` after a TryWrite, that would block): calls
  // handler(error_code) once the socket is ready, under the read (write) deadline; never inside this call. No
  // coroutine frame is held while waiting, only the reactor's operation.
  template <typename Handler>
  void AsyncWaitReady(bool write, Handler&& handler) {
    boost::system::error_code ec;
    if (!socket_.is_open()) {
      ec = net::error::bad_descriptor;
    } else if (Passed(write ? WriteLimit() : ReadLimit())) {
      ec = net::error::timed_out;
    }
    if (ec) {
      net::post(socket_.get_executor(), [h = std::forward<Handler>(handler), ec]() mutable { h(ec); });
      return;
    }
    (write ? writeExpired_ : readExpired_) = false;
    (write ? writeActive_ : readActive_) = true;
    if (!write) BeginReadWait();
    socket_.async_wait(write ? tcp::socket::wait_write : tcp::socket::wait_read,
                       [this, write, h = std::forward<Handler>(handler)](boost::system::error_code wec) mutable {
                         (write ? writeActive_ : readActive_) = false;
                         if (wec == net::error::operation_aborted && (write ? writeExpired_ : readExpired_)) {
                           wec = net::error::timed_out;
                         }
                         h(wec);
                       });
  }

  // ---- AsyncReadStream / AsyncWriteStream ----
  template <typename MutableBufferSequence, typename Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return net::async_compose<Token, void(boost::system::error_code, size_t)>(ReadOp{{this}, FirstBuffer(buffers)},
                                                                              token, socket_);
  }
  template <typename ConstBufferSequence, typename Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    WriteOp op{{this}};
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers); ++it) {
      net::const_buffer b(*it);
      if (b.size() == 0) continue;
      if (op.count == op.bufs.size()) break;
      op.bufs[op.count++] = b;
    }
    return net::async_compose<Token, void(boost::system::error_code, size_t)>(op, token, socket_);
  }

 private:
  Conn(tcp::socket socket, const tcp::endpoint* remote);

  enum class Want : uint8_t { kNone, kRead, kWrite };
  struct Step {
    boost::system::error_code ec;
    size_t n = 0;
    Want want = Want::kNone;
  };

  // The non-template halves of the operations below.
  Step StartRead(net::mutable_buffer b);
  Step ContinueRead(net::mutable_buffer b, const boost::system::error_code& waitEc);
  Step StartWrite(std::span<const net::const_buffer> bufs);
  Step ContinueWrite(std::span<const net::const_buffer> bufs, const boost::system::error_code& waitEc);
  Step AttemptRead(net::mutable_buffer b);
  // One non-blocking read of the plain socket into iov.
  Step RecvNow(iovec* iov, size_t count);
  Step AttemptWrite(std::span<const net::const_buffer> bufs);
  Step TlsError(int ret);
  // The read side of the BIO that ReadTlsAhead puts under OpenSSL.
  static struct bio_method_st* aheadMethod();
  static int aheadRead(BIO* bio, char* out, size_t len, size_t* got);
  static long aheadCtrl(BIO* bio, int cmd, long num, void* ptr);
  size_t aheadLeft() const { return aheadEnd_ - aheadPos_; }
  // A read wait begins: the socket may have bytes again, and in the bulk mode the wait is bounded (kBulkWait).
  void BeginReadWait();
  void ArmLowatTimer(Clock::time_point at);
  // Sets SO_RCVLOWAT (1: every byte wakes the reader, as by default).
  void SetLowat(int bytes);
  bool Passed(Clock::time_point deadline) const;
  // The deadlines in force: the read (write) deadline, or the unauthenticated phase's when that is earlier.
  Clock::time_point ReadLimit() const { return std::min(readDeadline_, authDeadline_); }
  Clock::time_point WriteLimit() const { return std::min(writeDeadline_, authDeadline_); }
  void Arm(Clock::time_point t);
  void OnTimer();
  net::awaitable<boost::system::error_code> Wait(Want want);

  template <typename Self>
  void Await(Self& self, Want want) {
    if (want == Want::kRead) BeginReadWait();
    socket_.async_wait(want == Want::kRead ? tcp::socket::wait_read : tcp::socket::wait_write, std::move(self));
  }

  // The composed operations: try at once, wait for readiness while the socket would block, and never complete
  // inside the initiating call (a result found at once is delivered through a post).
  template <typename Derived>
  struct OpBase {
    Conn* conn;
    bool started = false;
    bool ready = false;
    Step result{};
    template <typename Self>
    void operator()(Self& self, boost::system::error_code waitEc = {}) {
      if (ready) return self.complete(result.ec, result.n);
      bool initiating = !started;
      started = true;
      result = static_cast<Derived*>(this)->Attempt(initiating, waitEc);
      if (result.want != Want::kNone) return conn->Await(self, result.want);
      if (initiating) {
        ready = true;
        return net::post(std::move(self));
      }
      self.complete(result.ec, result.n);
    }
  };

  struct ReadOp : OpBase<ReadOp> {
    net::mutable_buffer buf;
    Step Attempt(bool first, const boost::system::error_code& ec) {
      return first ? conn->StartRead(buf) : conn->ContinueRead(buf, ec);
    }
  };

  struct WriteOp : OpBase<WriteOp> {
    std::array<net::const_buffer, 16> bufs{};
    size_t count = 0;
    Step Attempt(bool first, const boost::system::error_code& ec) {
      std::span<const net::const_buffer> span(bufs.data(), count);
      return first ? conn->StartWrite(span) : conn->ContinueWrite(span, ec);
    }
  };

  template <typename MutableBufferSequence>
  static net::mutable_buffer FirstBuffer(const MutableBufferSequence& buffers) {
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers); ++it) {
      net::mutable_buffer b(*it);
      if (b.size() != 0) return b;
    }
    return {};
  }

  tcp::socket socket_;
  SSL* ssl_ = nullptr;
  tcp::endpoint remote_;
  bool viaProxy_ = false;
  bool keepAliveSet_ = false;
  bool countedAsClient_ = false;
  std::vector<uint8_t> unread_;
  size_t unreadPos_ = 0;
  bool readAhead_ = false;
  bool aheadEof_ = false;
  // The last receive below TLS found the socket empty, or emptied it in the bulk mode: the next read waits
  // first. Cleared when a read wait begins (each wait re-arms the descriptor, so bytes that came after that
  // receive wake it at once).
  bool aheadDry_ = false;
  int lowat_ = 1;                                   // SO_RCVLOWAT in force; above 1 in the bulk mode
  std::unique_ptr<net::steady_timer> lowatTimer_;  // bounds a bulk-mode wait; made on the first one
  bool lowatArmed_ = false;
  Clock::time_point readWaitStart_{};  // when the last read wait in the bulk mode began
  Block ahead_;  // received, not yet taken by OpenSSL: [aheadPos_, aheadEnd_)
  size_t aheadPos_ = 0;
  size_t aheadEnd_ = 0;

  Clock::time_point readDeadline_ = Clock::time_point::max();
  Clock::time_point writeDeadline_ = Clock::time_point::max();
  Clock::time_point authDeadline_ = Clock::time_point::max();
  Clock::time_point authStart_ = Clock::time_point::max();
  Clock::time_point timerAt_ = Clock::time_point::max();  // when the watchdog fires next, max when idle
  net::steady_timer timer_;
  bool readActive_ = false;
  bool writeActive_ = false;
  bool readExpired_ = false;
  bool writeExpired_ = false;
  Want tryWant_ = Want::kRead;  // what the last TryRead that would block waits for
};

}  // namespace tarv::util::network
