#include "util/buffer.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "util/helpers.h"
#include "util/logger/logger.h"

namespace tarv::util {

using boost::system::error_code;
using boost::system::result;

namespace {
constexpr auto kTuple = net::as_tuple(net::use_awaitable);
}

// ---- Buffer: the shared fixed-size reads ----

net::awaitable<IoResult> Buffer::ReadBlock(network::Block& block, size_t blockSize) {
  block = network::Block::Acquire(blockSize);
  IoResult r = co_await Read(block.span());
  if (r.n == 0) block.Release();
  co_return r;
}

net::awaitable<IoResult> Buffer::ReadFull(std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    IoResult r = co_await Read(buf.subspan(got));
    got += r.n;
    if (r.ec) co_return IoResult{got, r.ec};
  }
  co_return IoResult{got, {}};
}

net::awaitable<result<uint8_t>> Buffer::ReadUInt8() {
  uint8_t b[1];
  auto r = co_await ReadFull(b);
  if (r.ec) co_return r.ec;
  co_return b[0];
}

net::awaitable<result<uint16_t>> Buffer::ReadUInt16() {
  uint8_t b[2];
  auto r = co_await ReadFull(b);
  if (r.ec) co_return r.ec;
  co_return uint16_t(b[0] << 8 | b[1]);
}

net::awaitable<result<uint32_t>> Buffer::ReadUInt32() {
  uint8_t b[4];
  auto r = co_await ReadFull(b);
  if (r.ec) co_return r.ec;
  co_return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}

net::awaitable<result<std::string>> Buffer::ReadIPv4() {
  uint8_t b[4];
  auto r = co_await ReadFull(b);
  if (r.ec) co_return r.ec;
  co_return IPv4Text(b);
}

net::awaitable<result<std::string>> Buffer::ReadIPv6() {
  uint8_t b[16];
  auto r = co_await ReadFull(b);
  if (r.ec) co_return r.ec;
  co_return IPv6Text(b);
}

net::awaitable<result<std::string>> Buffer::ReadString(size_t n) {
  std::string s(n, '\0');
  auto r = co_await ReadFull(std::span<uint8_t>(reinterpret_cast<uint8_t*>(s.data()), n));
  if (r.ec) co_return r.ec;
  co_return s;
}

net::awaitable<error_code> Buffer::WriteNoFlush(std::span<const uint8_t> buf) {
  auto r = co_await Write(buf);
  co_return r.ec;
}

// ---- TCPBuffer ----

TCPBuffer::TCPBuffer(std::shared_ptr<network::Conn> conn) : conn_(std::move(conn)) {
  // TLS and PROXY-protocol connections rely on deadlines; only a bare TCP connection gets keep-alive.
  if (conn_->IsTls() || conn_->ViaProxyProtocol()) return;
  if (conn_->KeepAliveSet()) {  // the accepted socket has it from its listener: no system calls
    keepalive_ = true;
    return;
  }
  const auto set = network::SetKeepAlive(conn_->Socket().native_handle());
  if (set.ec) {
    log::Println(set.switchedOn ? "set keep alive err2:" : "set keep alive err1:", set.ec);
    return;
  }
  keepalive_ = true;
}

std::shared_ptr<TCPBuffer> CreateTCPBuffer(std::shared_ptr<network::Conn> conn) {
  return std::make_shared<TCPBuffer>(std::move(conn));
}

void TCPBuffer::RenewRead() {
  if (!keepalive_) conn_->SetReadDeadline(Clock::now() + network::Timeouts().io.load());
}

net::awaitable<error_code> TCPBuffer::Close() {
  if (givenUp_) co_return error_code{};
  co_return conn_->Close();
}

std::shared_ptr<network::Conn> TCPBuffer::GiveUpConn() {
  if (givenUp_) return nullptr;
  givenUp_ = true;
  return conn_;
}

// Reads try the socket first and suspend only when nothing is there: data that has arrived is taken without
// a trip through the scheduler (a relay's writes yield now and then, so a busy connection cannot starve others).
net::awaitable<IoResult> TCPBuffer::Read(std::span<uint8_t> buf) {
  RenewRead();
  if (buf.empty()) co_return IoResult{};
  for (;;) {
    IoResult r = conn_->TryRead(buf);
    if (r.ec != net::error::would_block) co_return r;
    auto ec = co_await conn_->WaitReady();
    if (ec) co_return IoResult{0, ec};
  }
}

net::awaitable<IoResult> TCPBuffer::ReadFull(std::span<uint8_t> buf) {
  RenewRead();
  size_t got = 0;
  while (got < buf.size()) {
    IoResult r = conn_->TryRead(buf.subspan(got));
    if (r.ec == net::error::would_block) {
      auto ec = co_await conn_->WaitReady();
      if (ec) co_return IoResult{got, ec};
      continue;
    }
    got += r.n;
    if (r.ec) co_return IoResult{got, r.ec};
  }
  co_return IoResult{got, {}};
}

net::awaitable<IoResult> TCPBuffer::ReadBlock(network::Block& block, size_t blockSize) {
  RenewRead();
  for (;;) {
    block = network::Block::Acquire(blockSize);
    IoResult r = conn_->TryRead(block.span());
    if (r.ec != net::error::would_block) {
      if (r.n == 0) block.Release();
      co_return r;
    }
    block.Release();  // nothing there: wait without holding it
    auto ec = co_await conn_->WaitReady();
    if (ec) co_return IoResult{0, ec};
  }
}

net::awaitable<IoResult> TCPBuffer::Write(std::span<const uint8_t> buf) {
  if (!keepalive_) conn_->SetWriteDeadline(Clock::now() + network::Timeouts().io.load());
  // Try the socket at once: a relay whose peer keeps up then spends one system call per chunk and no trip
  // through the scheduler. Every kYieldEvery such writes the task yields, so that a connection that always
  // has data cannot starve the others on its thread.
  constexpr int kYieldEvery = 16;
  IoResult r = conn_->TryWrite(buf);
  if (r.ec && r.ec != net::error::would_block) co_return IoResult{0, r.ec};
  size_t done = r.ec ? 0 : r.n;
  if (done == buf.size()) {
    if (++inlineWrites_ >= kYieldEvery) {
      inlineWrites_ = 0;
      co_await net::post(co_await net::this_coro::executor, net::use_awaitable);
    }
    co_return IoResult{done, {}};
  }
  inlineWrites_ = 0;
  auto [ec, n] = co_await net::async_write(*conn_, net::buffer(buf.data() + done, buf.size() - done), kTuple);
  co_return IoResult{done + n, ec};
}

error_code TCPBuffer::SetDeadline(Clock::time_point t) {
  conn_->SetDeadline(t);
  return {};
}

error_code TCPBuffer::SetReadDeadline(Clock::time_point t) {
  conn_->SetReadDeadline(t);
  return {};
}

error_code TCPBuffer::SetWriteDeadline(Clock::time_point t) {
  conn_->SetWriteDeadline(t);
  return {};
}

}  // namespace tarv::util
