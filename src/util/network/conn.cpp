#include "util/network/conn.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "util/error.h"
#include "util/metrics/metrics.h"
#include "util/network/proxy_protocol.h"

namespace tarv::util::network {

using boost::system::error_code;

ConnTimeouts& Timeouts() {
  static ConnTimeouts timeouts;
  return timeouts;
}

KeepAliveResult SetKeepAlive(int fd) {
  auto fail = [](bool on) { return KeepAliveResult{error_code(errno, boost::system::system_category()), on}; };
  const int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) return fail(false);
  const auto period =
      std::chrono::duration_cast<std::chrono::seconds>(Timeouts().keepAlive.load() + std::chrono::milliseconds(999));
  const int secs = std::max<int>(1, int(period.count()));
  if (::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs) != 0) {
    return fail(true);
  }
  return {{}, true};
}

namespace {

constexpr auto kTuple = net::as_tuple(net::use_awaitable);

tcp::endpoint Unmapped(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return {net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6()), ep.port()};
  return ep;
}

// OpenSSL writes through write(2), which raises SIGPIPE on a connection the peer has reset; the data plane
// handles that as an error code instead.
void IgnoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// TLS records hold at most 16 KiB; a scattered write up to that size is gathered into one record.
constexpr size_t kGatherMax = 16384;
thread_local uint8_t t_gather[kGatherMax];

}  // namespace

namespace {
std::atomic<int64_t> g_liveConns{0};
}

int64_t Conn::LiveCount() { return g_liveConns.load(std::memory_order_relaxed); }

std::shared_ptr<Conn> Conn::Create(tcp::socket socket) {
  return std::shared_ptr<Conn>(new Conn(std::move(socket), nullptr));
}

std::shared_ptr<Conn> Conn::Create(tcp::socket socket, const tcp::endpoint& remote) {
  return std::shared_ptr<Conn>(new Conn(std::move(socket), &remote));
}

Conn::Conn(tcp::socket socket, const tcp::endpoint* remote)
    : socket_(std::move(socket)), timer_(socket_.get_executor()) {
  if (remote) {
    remote_ = Unmapped(*remote);
  } else {
    error_code ec;
    remote_ = Unmapped(socket_.remote_endpoint(ec));
  }
  g_liveConns.fetch_add(1, std::memory_order_relaxed);
}

Conn::~Conn() {
  g_liveConns.fetch_sub(1, std::memory_order_relaxed);
  if (countedAsClient_) metrics::Node().connectionsOpen.Sub();
  if (ssl_) SSL_free(ssl_);
}

void Conn::CountAsClient() {
  if (countedAsClient_) return;
  countedAsClient_ = true;
  metrics::Node().connectionsAccepted.Add();
  metrics::Node().connectionsOpenPeak.RaiseTo(metrics::Node().connectionsOpen.Add());
}

tcp::endpoint Conn::LocalAddr() const {
  error_code ec;
  return Unmapped(socket_.local_endpoint(ec));
}

std::string Conn::Alpn() const {
  if (!ssl_) return {};
  const unsigned char* p = nullptr;
  unsigned int n = 0;
  SSL_get0_alpn_selected(ssl_, &p, &n);
  return p ? std::string(reinterpret_cast<const char*>(p), n) : std::string();
}

void Conn::Unread(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return;
  unread_.erase(unread_.begin(), unread_.begin() + ptrdiff_t(unreadPos_));
  unreadPos_ = 0;
  unread_.insert(unread_.begin(), bytes.begin(), bytes.end());
}

// ---- deadlines ----
// Renewing a deadline only stores a time. A single timer fires at the earliest deadline it was armed for and
// then looks at the deadlines in force, so the timer is touched only when a deadline moves earlier.

bool Conn::Passed(Clock::time_point deadline) const {
  return deadline != Clock::time_point::max() && Clock::now() >= deadline;
}

void Conn::SetReadDeadline(Clock::time_point t) {
  readDeadline_ = t;
  if (t < timerAt_) Arm(t);
}

void Conn::SetWriteDeadline(Clock::time_point t) {
  writeDeadline_ = t;
  if (t < timerAt_) Arm(t);
}

void Conn::SetAuthDeadline(Clock::time_point t) {
  authDeadline_ = t;
  if (t < timerAt_) Arm(t);
}

void Conn::Arm(Clock::time_point t) {
  timerAt_ = t;
  timer_.expires_at(t);
  timer_.async_wait([weak = weak_from_this()](const error_code& ec) {
    if (ec == net::error::operation_aborted) return;  // re-armed or closed
    if (auto self = weak.lock()) self->OnTimer();
  });
}

void Conn::OnTimer() {
  auto now = Clock::now();
  timerAt_ = Clock::time_point::max();
  bool expire = false;
  const auto readLimit = ReadLimit(), writeLimit = WriteLimit();
  if (readActive_ && now >= readLimit) readExpired_ = expire = true;
  if (writeActive_ && now >= writeLimit) writeExpired_ = expire = true;
  if (expire) {
    error_code ignored;
    socket_.cancel(ignored);
  }
  auto next = Clock::time_point::max();
  if (readLimit > now) next = std::min(next, readLimit);
  if (writeLimit > now) next = std::min(next, writeLimit);
  if (next != Clock::time_point::max() && socket_.is_open()) Arm(next);
}

error_code Conn::Close() {
  error_code ec;
  if (!socket_.is_open()) return ec;
  if (ssl_ && SSL_is_init_finished(ssl_)) {
    ERR_clear_error();
    SSL_shutdown(ssl_);  // one attempt at close_notify; never waits
    ERR_clear_error();
  }
  timer_.cancel();
  timerAt_ = Clock::time_point::max();
  if (lowatTimer_) lowatTimer_->cancel();
  socket_.close(ec);
  return ec;
}

// ---- raw attempts ----

Conn::Step Conn::TlsError(int ret) {
  int saved = errno;
  int err = SSL_get_error(ssl_, ret);
  switch (err) {
    case SSL_ERROR_WANT_READ:
      return {{}, 0, Want::kRead};
    case SSL_ERROR_WANT_WRITE:
      return {{}, 0, Want::kWrite};
    case SSL_ERROR_ZERO_RETURN:
      return {net::error::eof};
    case SSL_ERROR_SYSCALL: {
      unsigned long e = ERR_get_error();
      ERR_clear_error();
      if (e) return {error_code(int(e), net::error::get_ssl_category())};
      if (saved == 0) return {net::error::eof};
      return {error_code(saved, boost::system::system_category())};
    }
    default: {
      unsigned long e = ERR_get_error();
      ERR_clear_error();
      if (!e) return {net::ssl::error::stream_truncated};
      return {error_code(int(e), net::error::get_ssl_category())};
    }
  }
}

Conn::Step Conn::AttemptRead(net::mutable_buffer b) {
  if (unreadPos_ < unread_.size()) {
    size_t n = std::min(b.size(), unread_.size() - unreadPos_);
    std::memcpy(b.data(), unread_.data() + unreadPos_, n);
    unreadPos_ += n;
    if (unreadPos_ == unread_.size()) {
      unread_.clear();
      unread_.shrink_to_fit();
      unreadPos_ = 0;
    }
    return {{}, n};
  }
  if (ssl_) {
    // The last receive found the socket empty (or, in the bulk mode, emptied it): wait before asking again.
    if (aheadDry_ && aheadLeft() == 0 && !SSL_has_pending(ssl_)) return {{}, 0, Want::kRead};
    size_t n = 0;
    ERR_clear_error();
    int r = SSL_read_ex(ssl_, b.data(), b.size(), &n);
    if (r != 1) return TlsError(r);
    // One SSL_read returns one record at most; records already received (read ahead) fill the rest of the
    // buffer without another system call, so a relay writes them on in one go.
    while (n < b.size() && (aheadLeft() > 0 || SSL_has_pending(ssl_))) {
      size_t more = 0;
      if (SSL_read_ex(ssl_, static_cast<uint8_t*>(b.data()) + n, b.size() - n, &more) != 1) {
        ERR_clear_error();  // whatever it was shows again on the next read
        break;
      }
      n += more;
    }
    return {{}, n};
  }
  iovec iov{b.data(), b.size()};
  return RecvNow(&iov, 1);
}

Conn::Step Conn::RecvNow(iovec* iov, size_t count) {
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = count;
  for (;;) {
    ssize_t n = ::recvmsg(socket_.native_handle(), &msg, MSG_DONTWAIT);
    if (n > 0) return {{}, size_t(n)};
    if (n == 0) return {net::error::eof};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {{}, 0, Want::kRead};
    return {error_code(errno, boost::system::system_category())};
  }
}

Conn::Step Conn::AttemptWrite(std::span<const net::const_buffer> bufs) {
  if (ssl_) {
    const void* p = bufs[0].data();
    size_t len = bufs[0].size();
    if (bufs.size() > 1) {
      size_t total = 0;
      for (auto& b : bufs) total += b.size();
      if (total <= kGatherMax) {
        size_t off = 0;
        for (auto& b : bufs) {
          std::memcpy(t_gather + off, b.data(), b.size());
          off += b.size();
        }
        p = t_gather;
        len = total;
      }
    }
    size_t n = 0;
    ERR_clear_error();
    int r = SSL_write_ex(ssl_, p, len, &n);
    if (r == 1) return {{}, n};
    return TlsError(r);
  }
  iovec iov[16];
  size_t count = std::min(bufs.size(), std::size(iov));
  for (size_t i = 0; i < count; ++i) {
    iov[i].iov_base = const_cast<void*>(bufs[i].data());
    iov[i].iov_len = bufs[i].size();
  }
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = count;
  for (;;) {
    ssize_t n = ::sendmsg(socket_.native_handle(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return {{}, size_t(n)};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {{}, 0, Want::kWrite};
    return {error_code(errno, boost::system::system_category())};
  }
}

// ---- operation halves ----

Conn::Step Conn::StartRead(net::mutable_buffer b) {
  if (!socket_.is_open()) return {net::error::bad_descriptor};
  if (b.size() == 0) return {};
  if (Passed(ReadLimit())) return {net::error::timed_out};
  readExpired_ = false;
  Step s = AttemptRead(b);
  readActive_ = s.want != Want::kNone;
  return s;
}

Conn::Step Conn::ContinueRead(net::mutable_buffer b, const error_code& waitEc) {
  if (waitEc) {
    readActive_ = false;
    if (waitEc == net::error::operation_aborted && readExpired_) return {net::error::timed_out};
    return {waitEc};
  }
  // The deadline passed while this wake-up was already on its way: the timer has fired and will not again.
  if (readExpired_) {
    readActive_ = false;
    return {net::error::timed_out};
  }
  if (!socket_.is_open()) {
    readActive_ = false;
    return {net::error::operation_aborted};
  }
  Step s = AttemptRead(b);
  readActive_ = s.want != Want::kNone;
  return s;
}

Conn::Step Conn::StartWrite(std::span<const net::const_buffer> bufs) {
  if (!socket_.is_open()) return {net::error::bad_descriptor};
  if (bufs.empty()) return {};
  if (Passed(WriteLimit())) return {net::error::timed_out};
  writeExpired_ = false;
  Step s = AttemptWrite(bufs);
  writeActive_ = s.want != Want::kNone;
  return s;
}

Conn::Step Conn::ContinueWrite(std::span<const net::const_buffer> bufs, const error_code& waitEc) {
  if (waitEc) {
    writeActive_ = false;
    if (waitEc == net::error::operation_aborted && writeExpired_) return {net::error::timed_out};
    return {waitEc};
  }
  if (writeExpired_) {
    writeActive_ = false;
    return {net::error::timed_out};
  }
  if (!socket_.is_open()) {
    writeActive_ = false;
    return {net::error::operation_aborted};
  }
  Step s = AttemptWrite(bufs);
  writeActive_ = s.want != Want::kNone;
  return s;
}

IoResult Conn::TryRead(std::span<uint8_t> buf) {
  Step s = StartRead(net::buffer(buf.data(), buf.size()));
  readActive_ = false;
  if (s.want != Want::kNone) {
    tryWant_ = s.want;
    return {0, net::error::would_block};
  }
  return {s.n, s.ec};
}

IoResult Conn::TryReadv(std::span<const net::mutable_buffer> bufs) {
  if (bufs.empty()) return {};
  if (bufs.size() == 1 || ssl_ || unreadPos_ < unread_.size() || !socket_.is_open() || Passed(ReadLimit())) {
    return TryRead(std::span(static_cast<uint8_t*>(bufs[0].data()), bufs[0].size()));
  }
  iovec iov[8];
  const size_t count = std::min(bufs.size(), std::size(iov));
  for (size_t i = 0; i < count; ++i) iov[i] = {bufs[i].data(), bufs[i].size()};
  readExpired_ = false;
  Step s = RecvNow(iov, count);
  if (s.want != Want::kNone) {
    tryWant_ = s.want;
    return {0, net::error::would_block};
  }
  return {s.n, s.ec};
}

IoResult Conn::TryWrite(std::span<const uint8_t> buf) {
  net::const_buffer b(buf.data(), buf.size());
  Step s = StartWrite(std::span<const net::const_buffer>(&b, buf.empty() ? 0 : 1));
  writeActive_ = false;
  if (s.want != Want::kNone) return {0, net::error::would_block};
  return {s.n, s.ec};
}

IoResult Conn::TryWritev(std::span<const net::const_buffer> bufs) {
  Step s = StartWrite(bufs);
  writeActive_ = false;
  if (s.want != Want::kNone) return {0, net::error::would_block};
  return {s.n, s.ec};
}

// Not a coroutine: an idle relay direction waits here, and a frame of its own would be one more per connection.
net::awaitable<error_code> Conn::WaitReady() { return Wait(tryWant_); }

// Waits for readiness under the read deadline (and the write deadline for a write wait).
net::awaitable<error_code> Conn::Wait(Want want) {
  if (!socket_.is_open()) co_return net::error::bad_descriptor;
  // A deadline that passed while nothing waited has no timer left to end this wait. (WaitReady's write wait is
  // one a TLS read asked for: its deadline is the read's.)
  if (Passed(ReadLimit())) co_return net::error::timed_out;
  if (want == Want::kWrite && Passed(WriteLimit())) co_return net::error::timed_out;
  bool& active = want == Want::kRead ? readActive_ : writeActive_;
  bool& expired = want == Want::kRead ? readExpired_ : writeExpired_;
  if (want == Want::kRead) BeginReadWait();
  expired = false;
  active = true;
  auto [ec] =
      co_await socket_.async_wait(want == Want::kRead ? tcp::socket::wait_read : tcp::socket::wait_write, kTuple);
  active = false;
  if (ec == net::error::operation_aborted && expired) co_return net::error::timed_out;
  co_return ec;
}

// ---- TLS read-ahead ----

void Conn::BeginReadWait() {
  aheadDry_ = false;
  if (lowat_ <= 1 || !socket_.is_open()) return;
  readWaitStart_ = Clock::now();
  // One timer at a time, not one per wait: a wait that began after it was armed gets the rest of its time when
  // it fires.
  if (!lowatArmed_) ArmLowatTimer(readWaitStart_ + kBulkWait);
}

void Conn::ArmLowatTimer(Clock::time_point at) {
  if (!lowatTimer_) lowatTimer_ = std::make_unique<net::steady_timer>(socket_.get_executor());
  lowatArmed_ = true;
  lowatTimer_->expires_at(at);
  lowatTimer_->async_wait([weak = weak_from_this()](const error_code& ec) {
    auto self = weak.lock();
    if (!self) return;
    self->lowatArmed_ = false;
    if (ec || !self->readActive_ || self->lowat_ <= 1 || !self->socket_.is_open()) return;  // closed, or no wait
    const auto due = self->readWaitStart_ + kBulkWait;
    if (Clock::now() < due) return self->ArmLowatTimer(due);
    // The wait has lasted its time: from now on any byte wakes it (setting the mark wakes a reader it satisfies).
    self->SetLowat(1);
  });
}

void Conn::SetLowat(int bytes) {
  if (::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes) == 0) lowat_ = bytes;
}

BIO_METHOD* Conn::aheadMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tarv read-ahead");
    BIO_meth_set_read_ex(m, &Conn::aheadRead);
    BIO_meth_set_ctrl(m, &Conn::aheadCtrl);
    return m;
  }();
  return method;
}

void Conn::ReadTlsAhead() {
  if (!ssl_ || readAhead_) return;
  BIO* bio = BIO_new(aheadMethod());
  if (!bio) return;  // out of memory: the socket BIO goes on working
  BIO_set_data(bio, this);
  BIO_set_init(bio, 1);
  // Ours reads ahead; OpenSSL asks it for exactly each header and body. Whatever OpenSSL had read ahead
  // already stays in its buffer and is taken first.
  SSL_set_read_ahead(ssl_, 0);
  SSL_set0_rbio(ssl_, bio);  // the SSL owns it; the socket BIO stays the write side
  readAhead_ = true;
}

void Conn::DropTlsInput() {
  ahead_.Release();
  aheadPos_ = aheadEnd_ = 0;
  aheadDry_ = false;
  if (lowat_ > 1) SetLowat(1);  // whoever reads below TLS now waits for every byte
  if (ssl_) SSL_free_buffers(ssl_);
}

int Conn::aheadRead(BIO* bio, char* out, size_t len, size_t* got) {
  auto* self = static_cast<Conn*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  *got = 0;
  if (len == 0) return 1;
  if (self->aheadLeft() == 0) {
    if (self->aheadEof_) return 0;
    if (!self->ahead_) self->ahead_ = Block::Acquire(kTlsReadAhead);
    ssize_t n;
    do {
      n = ::recv(self->socket_.native_handle(), self->ahead_.data(), self->ahead_.size(), MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
      const int saved = errno;
      self->ahead_.Release();  // nothing held while the connection waits
      if (n == 0) {
        self->aheadEof_ = true;
      } else if (saved == EAGAIN || saved == EWOULDBLOCK) {
        self->aheadDry_ = true;
        BIO_set_retry_read(bio);
      }
      errno = saved;  // what SSL_get_error's caller reports for a failed receive
      return 0;
    }
    if (size_t(n) >= kBulkReceive) {
      if (self->lowat_ == 1) self->SetLowat(kBulkLowat);
    } else if (self->lowat_ > 1) {
      self->SetLowat(1);
    }
    // Less than asked for: the socket is empty now. In the bulk mode the next read waits for the wake.
    if (self->lowat_ > 1 && size_t(n) < self->ahead_.size()) self->aheadDry_ = true;
    self->aheadPos_ = 0;
    self->aheadEnd_ = size_t(n);
  }
  const size_t n = std::min(len, self->aheadLeft());
  std::memcpy(out, self->ahead_.data() + self->aheadPos_, n);
  self->aheadPos_ += n;
  if (self->aheadPos_ == self->aheadEnd_) {
    self->ahead_.Release();
    self->aheadPos_ = self->aheadEnd_ = 0;
  }
  *got = n;
  return 1;
}

long Conn::aheadCtrl(BIO* bio, int cmd, long, void*) {
  auto* self = static_cast<Conn*>(BIO_get_data(bio));
  switch (cmd) {
    case BIO_CTRL_EOF:
      return self->aheadEof_ && self->aheadLeft() == 0 ? 1 : 0;
    case BIO_CTRL_PENDING:
      return long(self->aheadLeft());
    case BIO_CTRL_FLUSH:
      return 1;
    default:
      return 0;
  }
}

// ---- set-up ----

net::awaitable<error_code> Conn::ReadProxyHeader() {
  // Peek, never read ahead: the bytes after the header belong to TLS or to the protocol, read by others.
  SetDeadline(Clock::now() + Timeouts().io.load());
  std::vector<uint8_t> peek(232);  // v1 fits, and v2 with IPv6 addresses and a few TLVs
  size_t lastPeek = 0;
  for (;;) {
    ssize_t n = ::recv(socket_.native_handle(), peek.data(), peek.size(), MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) co_return net::error::eof;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) co_return error_code(errno, boost::system::system_category());
      auto wec = co_await Wait(Want::kRead);
      if (wec) co_return wec;
      continue;
    }
    auto res = ParseProxyHeader(std::span<const uint8_t>(peek.data(), size_t(n)));
    if (res.status == ProxyParseStatus::kBad) co_return Errc::kBadProxyHeader;
    if (res.status == ProxyParseStatus::kOk) {
      // Take exactly the header off the socket; it is there already.
      ssize_t got = ::recv(socket_.native_handle(), peek.data(), res.consumed, MSG_DONTWAIT);
      if (got != ssize_t(res.consumed)) co_return Errc::kBadProxyHeader;
      if (res.source) remote_ = *res.source;
      viaProxy_ = true;
      co_return error_code{};
    }
    if (size_t(n) == peek.size() && res.wanted > peek.size()) {
      peek.resize(std::min(res.wanted, kMaxProxyHeader));  // a long v2 header: look further at once
      continue;
    }
    // Everything there was seen; wait for more. A peer that half-closed after a partial header wakes the wait
    // once and then shows the same bytes again: that is the end, not more to come.
    if (size_t(n) == lastPeek) {
      pollfd p{socket_.native_handle(), POLLRDHUP, 0};
      if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) co_return net::error::eof;
    }
    lastPeek = size_t(n);
    auto wec = co_await Wait(Want::kRead);
    if (wec) co_return wec;
  }
}

net::awaitable<error_code> Conn::TlsHandshake(SSL_CTX* ctx) {
  IgnoreSigpipe();
  if (ssl_) co_return net::error::already_connected;
  ssl_ = SSL_new(ctx);
  if (!ssl_) co_return error_code(int(ERR_get_error()), net::error::get_ssl_category());
  error_code ec;
  socket_.non_blocking(true, ec);  // OpenSSL does its own read(2)/write(2) on the descriptor
  if (ec) co_return ec;
  SSL_set_fd(ssl_, socket_.native_handle());
  SSL_set_accept_state(ssl_);
  SetDeadline(Clock::now() + Timeouts().io.load());
  for (;;) {
    ERR_clear_error();
    int r = SSL_do_handshake(ssl_);
    if (r == 1) {
      // The handshake keeps OpenSSL's own read-ahead (a few small records, one buffer of one record); the
      // records after it go through ours. An exact-reading context (XTLS) keeps the socket to itself.
      if (SSL_get_read_ahead(ssl_)) ReadTlsAhead();
      co_return error_code{};
    }
    Step s = TlsError(r);
    if (s.want == Want::kNone) co_return s.ec ? s.ec : net::error::connection_aborted;
    if (!socket_.is_open()) co_return net::error::operation_aborted;
    auto wec = co_await Wait(s.want);
    if (wec) co_return wec;
  }
}

}  // namespace tarv::util::network
