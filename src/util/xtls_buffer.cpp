#include "util/xtls_buffer.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/ssl.h>

#include "util/logger/logger.h"

namespace tarv::util {

namespace {

constexpr auto kTuple = net::as_tuple(net::use_awaitable);

}  // namespace

// ---- XtlsBuffer ----

XtlsBuffer::XtlsBuffer(std::shared_ptr<network::Conn> conn) : TCPBuffer(std::move(conn)) {}

void XtlsBuffer::EnableSplice(std::string mark, bool show, size_t writeLead) {
  splice_ = true;
  mark_ = std::move(mark);
  show_ = show;
  writeLead_ = writeLead;
}

void XtlsBuffer::note(const char* what) const {
  if (show_) LOG_DEBUG(mark_, what);
}

bool XtlsBuffer::checkRaw(InnerTlsScanner& scanner, std::span<const uint8_t> bytes) {
  if (direct_) return true;
  scanner.Feed(bytes);
  return scanner.Valid();
}

// Relay reads (Read, ReadBlock) come after the flow has been applied: without splicing, nothing after a record
// needs to stay on the socket any longer.
net::awaitable<IoResult> XtlsBuffer::Read(std::span<uint8_t> buf) {
  if (!splice_) {
    Conn()->ReadTlsAhead();
    co_return co_await TCPBuffer::Read(buf);
  }
  if (readRaw_) {
    IoResult r = co_await rawRead(buf);
    if (!checkRaw(readScan_, buf.first(r.n))) co_return IoResult{0, net::error::invalid_argument};
    co_return r;
  }
  IoResult r = co_await TCPBuffer::Read(buf);
  if (readScan_.Valid() && readScan_.Feed(buf.first(r.n)) != InnerTlsScanner::kNone) readArmed_ = true;
  // The switch comes after the outer record that holds the end of the first application-data record: with
  // read-ahead off, nothing of what follows has left the socket yet.
  if (readArmed_ && SSL_pending(Conn()->NativeTls()) == 0) {
    if (!readRaw_) {
      network::SetKeepAlive(Conn()->Socket().native_handle());
      note(" read switched to raw");
    }
    readRaw_ = true;
  }
  co_return r;
}

net::awaitable<IoResult> XtlsBuffer::ReadFull(std::span<uint8_t> buf) {
  // Spliced, reads go through Read, which watches for the switch to raw.
  if (!splice_) co_return co_await TCPBuffer::ReadFull(buf);
  co_return co_await Buffer::ReadFull(buf);
}

net::awaitable<IoResult> XtlsBuffer::ReadBlock(network::Block& block, size_t blockSize) {
  if (!splice_) {
    Conn()->ReadTlsAhead();
    co_return co_await TCPBuffer::ReadBlock(block, blockSize);
  }
  block = network::Block::Acquire(blockSize);
  IoResult r = co_await Read(block.span());
  if (r.n == 0) block.Release();
  co_return r;
}

net::awaitable<IoResult> XtlsBuffer::Write(std::span<const uint8_t> buf) {
  if (!splice_) co_return co_await TCPBuffer::Write(buf);
  if (writeRaw_) {
    if (!checkRaw(writeScan_, buf)) co_return IoResult{0, net::error::invalid_argument};
    co_return co_await rawWrite(buf);
  }
  const size_t lead = std::min(writeLead_, buf.size());
  writeLead_ -= lead;
  size_t end = InnerTlsScanner::kNone;
  if (writeScan_.Valid()) {
    end = writeScan_.Feed(buf.subspan(lead));
    if (end != InnerTlsScanner::kNone) end += lead;
  }
  if (end == InnerTlsScanner::kNone) co_return co_await TCPBuffer::Write(buf);
  IoResult r = co_await TCPBuffer::Write(buf.first(end));
  if (r.ec) co_return r;
  network::SetKeepAlive(Conn()->Socket().native_handle());
  writeRaw_ = true;
  note(" write switched to raw");
  if (end == buf.size()) co_return r;
  // The scanner has seen the rest already (Feed takes the whole buffer).
  if (!direct_ && !writeScan_.Valid()) co_return IoResult{end, net::error::invalid_argument};
  IoResult rest = co_await rawWrite(buf.subspan(end));
  co_return IoResult{end + rest.n, rest.ec};
}

net::awaitable<boost::system::error_code> XtlsBuffer::Close() {
  // Once the way to the client is bare, a TLS close alert would land in the middle of the client's inner stream.
  if (writeRaw_) SSL_set_quiet_shutdown(Conn()->NativeTls(), 1);
  co_return co_await TCPBuffer::Close();
}

net::awaitable<IoResult> XtlsBuffer::rawRead(std::span<uint8_t> buf) {
  if (buf.empty()) co_return IoResult{};
  auto& socket = Conn()->Socket();
  for (;;) {
    const ssize_t n = ::recv(socket.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT);
    if (n > 0) co_return IoResult{size_t(n), {}};
    if (n == 0) co_return IoResult{0, net::error::eof};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      co_return IoResult{0, boost::system::error_code(errno, boost::system::system_category())};
    }
    auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, kTuple);
    if (ec) co_return IoResult{0, ec};
  }
}

net::awaitable<IoResult> XtlsBuffer::rawWrite(std::span<const uint8_t> buf) {
  auto& socket = Conn()->Socket();
  size_t done = 0;
  while (done < buf.size()) {
    const ssize_t n = ::send(socket.native_handle(), buf.data() + done, buf.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      done += size_t(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      co_return IoResult{done, boost::system::error_code(errno, boost::system::system_category())};
    }
    auto [ec] = co_await socket.async_wait(tcp::socket::wait_write, kTuple);
    if (ec) co_return IoResult{done, ec};
  }
  co_return IoResult{done, {}};
}

TextResult<std::shared_ptr<network::TlsContext>> LoadXtlsServerTls() {
  auto loaded = network::LoadServerTls();
  if (!loaded) return loaded;
  SSL_CTX_set_read_ahead((*loaded)->native(), 0);
  return loaded;
}

}  // namespace tarv::util
