// Buffer: how the protocol code reads from and writes to a client, whatever carries it — a plain or TLS TCP
// connection (TCPBuffer) or a WebSocket connection (WSBuffer, util/ws_buffer.h).
//
// No buffering layer is added: each Read goes to the connection (or the current WebSocket message) and each
// Write is one system write or one WebSocket message, so the caller's buffer size decides the chunk size.
//
// Errors: I/O results carry a boost::system::error_code; end of stream is net::error::eof, a passed deadline
// net::error::timed_out. Callers end the connection at any error.
//
// Thread safety: a Buffer belongs to its connection's io_context thread. At most one reading task and one
// writing task use it at a time (the two directions of a relay); Close may be called while the other is
// blocked and makes the blocked operation fail.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include "util/network/block_pool.h"
#include "util/network/conn.h"

namespace tarv::util {

namespace net = boost::asio;
using network::Clock;
using network::IoResult;
using tcp = net::ip::tcp;

class Buffer {
 public:
  virtual ~Buffer() = default;

  // Closes the connection.
  virtual net::awaitable<boost::system::error_code> Close() = 0;
  // The raw connection under the buffer (TCP/TLS only; WebSocket: Errc::kWebSocketNoConn).
  virtual boost::system::result<network::Conn*> GetConn() = 0;
  // Reads what is available, at most buf.size(), at least 1 byte unless an error occurs.
  virtual net::awaitable<IoResult> Read(std::span<uint8_t> buf) = 0;
  // Reads exactly buf.size() bytes; an end of stream before that gives eof beside the count that arrived.
  // The default calls Read until the span is full.
  virtual net::awaitable<IoResult> ReadFull(std::span<uint8_t> buf);
  // The client's address (PROXY header or WebSocket forwarding headers where they apply).
  virtual tcp::endpoint RemoteAddr() = 0;
  virtual boost::system::error_code SetDeadline(Clock::time_point t) = 0;
  virtual boost::system::error_code SetReadDeadline(Clock::time_point t) = 0;
  virtual boost::system::error_code SetWriteDeadline(Clock::time_point t) = 0;
  // Ends the connection's unauthenticated-phase deadline (Conn::EndAuthDeadline); call it once the client
  // has authenticated or is handed to a fallback.
  virtual void EndAuthDeadline() {}
  // Writes all of buf (one system write or one WebSocket message); the count written and the error.
  virtual net::awaitable<IoResult> Write(std::span<const uint8_t> buf) = 0;

  // Relay read: waits until data is there, then takes a `blockSize` block from this thread's pool (into
  // `block`, which must be empty) and reads at most that much into it. An idle connection so holds no block.
  // On success block holds the bytes (IoResult::n of them); the caller releases it after writing them.
  // The default takes the block first and calls Read (for transports that cannot wait without reading).
  virtual net::awaitable<IoResult> ReadBlock(network::Block& block, size_t blockSize);

  // Hands the connection under this buffer to a new owner (a drain), or null when it has none of its own to
  // give (WebSocket). The buffer is spent afterwards: Close does nothing and no other call may follow.
  virtual std::shared_ptr<network::Conn> GiveUpConn() { return nullptr; }

  // Fixed-size reads, built on ReadFull.
  net::awaitable<boost::system::result<uint8_t>> ReadUInt8();
  net::awaitable<boost::system::result<uint16_t>> ReadUInt16();   // big-endian
  net::awaitable<boost::system::result<uint32_t>> ReadUInt32();   // big-endian
  net::awaitable<boost::system::result<std::string>> ReadIPv4();  // dotted decimal
  net::awaitable<boost::system::result<std::string>> ReadIPv6();  // canonical (IPv4-mapped: dotted)
  net::awaitable<boost::system::result<std::string>> ReadString(size_t n);
  // Write, error only (nothing is buffered, so there is nothing to flush).
  net::awaitable<boost::system::error_code> WriteNoFlush(std::span<const uint8_t> buf);
};

using BufferPtr = std::shared_ptr<Buffer>;

// A TCP connection (plain, TLS or accepted through the PROXY-protocol listener), or a dialled target.
class TCPBuffer : public Buffer {
 public:
  // Plain TCP: keep-alive on with the keep-alive period; failures log "set keep alive err1:" / "set keep alive
  // err2:" with the error. TLS and PROXY-protocol connections keep keepalive false and renew a deadline of
  // Timeouts().io at each read and write instead.
  explicit TCPBuffer(std::shared_ptr<network::Conn> conn);

  bool KeepAlive() const { return keepalive_; }
  const std::shared_ptr<network::Conn>& Conn() const { return conn_; }

  // Buffer
  net::awaitable<boost::system::error_code> Close() override;
  boost::system::result<network::Conn*> GetConn() override { return conn_.get(); }
  net::awaitable<IoResult> Read(std::span<uint8_t> buf) override;
  net::awaitable<IoResult> ReadFull(std::span<uint8_t> buf) override;
  tcp::endpoint RemoteAddr() override { return conn_->RemoteAddr(); }
  boost::system::error_code SetDeadline(Clock::time_point t) override;
  boost::system::error_code SetReadDeadline(Clock::time_point t) override;
  boost::system::error_code SetWriteDeadline(Clock::time_point t) override;
  void EndAuthDeadline() override { conn_->EndAuthDeadline(); }
  net::awaitable<IoResult> Write(std::span<const uint8_t> buf) override;
  net::awaitable<IoResult> ReadBlock(network::Block& block, size_t blockSize) override;
  std::shared_ptr<network::Conn> GiveUpConn() override;

 private:
  void RenewRead();
  std::shared_ptr<network::Conn> conn_;
  bool keepalive_ = false;
  bool givenUp_ = false;
  int inlineWrites_ = 0;  // writes done without suspending since the task last yielded
};

std::shared_ptr<TCPBuffer> CreateTCPBuffer(std::shared_ptr<network::Conn> conn);

}  // namespace tarv::util
