// WSBuffer: a Buffer over an upgraded WebSocket connection. The client's byte stream is the concatenation of
// all message payloads (text and binary alike; message boundaries are invisible), every Write is one binary
// message, reads and writes renew a Timeouts().io deadline, and Close sends a close frame with status 1000.
// Ping and pong frames are answered and consumed underneath; the buffer sends no pings of its own.
//
// Made by the WebSocket server (util/network/ws_server.h) after a successful upgrade.
// Thread safety: as Buffer (one reader and one writer at a time, on the connection's context).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "util/buffer.h"

namespace tarv::util {

class WSBuffer : public Buffer {
 public:
  struct Impl;  // the Beast stream and the upgrade request (util/network/ws_stream.h)
  explicit WSBuffer(std::unique_ptr<Impl> impl);
  ~WSBuffer() override;

  // Buffer
  // Sends the close frame (within Timeouts().wsClose), ignores whether that worked, closes the connection.
  net::awaitable<boost::system::error_code> Close() override;
  // Always fails with "websocket not support GetConn()" (Errc::kWebSocketNoConn).
  boost::system::result<network::Conn*> GetConn() override;
  net::awaitable<IoResult> Read(std::span<uint8_t> buf) override;
  // The connection's peer address, unless that peer is one of the trusted proxies and the listener reads no PROXY
  // header: then the client its forwarding headers name (network::ForwardedClient), port 0, when they name one.
  tcp::endpoint RemoteAddr() override;
  boost::system::error_code SetDeadline(Clock::time_point t) override;       // does nothing
  boost::system::error_code SetReadDeadline(Clock::time_point t) override;   // the connection's read deadline
  boost::system::error_code SetWriteDeadline(Clock::time_point t) override;  // for the following writes
  void EndAuthDeadline() override;
  net::awaitable<IoResult> Write(std::span<const uint8_t> buf) override;  // n = buf.size() or 0 on error
  // Takes the block once the client has sent something; the payload of all frames read at once, together.
  net::awaitable<IoResult> ReadBlock(network::Block& block, size_t blockSize) override;

  // Reads and discards exactly n bytes, in pieces of at most 1024.
  net::awaitable<boost::system::error_code> Skip(size_t n);
  // A header of the upgrade request (the first value; empty when absent).
  std::string RequestHeader(std::string_view name) const;
  // The request target of the upgrade request (path and query).
  std::string RequestTarget() const;
  const std::shared_ptr<network::Conn>& Conn() const;

 private:
  // Reads what the client has sent (at least one payload byte) into buf, or with `block` into a block taken
  // once data is there, and decodes it in place: the payload bytes at the front.
  net::awaitable<IoResult> ReadFrames(std::span<uint8_t> buf, network::Block* block, size_t blockSize);
  // Hands out decoded bytes left by a small read; 0 when there are none.
  size_t TakePending(std::span<uint8_t> buf);

  std::unique_ptr<Impl> impl_;
};

}  // namespace tarv::util
