// CountingStream: the client's wire stream as a session sees it. Every byte a read brings is counted into the
// user as upload and every byte written as download, through the node's and the user's limiters, before it moves
// on (a user over its rate is slowed there). Bytes the protocol read off the wire before the stream existed (its
// credential) are named at construction and billed as upload at once. Protocol framing the node does not bill (a
// VMess or VLESS request or response header) goes through Wire() or WriteFramed. Upload billed by the protocol's
// own framing goes through CountUp: a VMess chunk counts once whole and its end chunk's body never. A header field
// read with ReadField counts whole once its read has begun.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "server/serveruser/base_user.h"
#include "util/buffer.h"

namespace tarv::server::session {

namespace net = boost::asio;

class CountingStream final : public util::Buffer {
 public:
  // `alreadyRead`: bytes of this client read before the stream existed (the credential), billed now; the hold-back
  // a rate limit asks for them is served by the first read, write or count.
  CountingStream(util::BufferPtr wire, serveruser::BaseUserPtr user, int64_t alreadyRead = 0);

  // Counted bytes no read of this stream brought (read before it existed, or billed whole once begun).
  net::awaitable<void> CountUp(int64_t n);
  net::awaitable<void> CountDown(int64_t n);
  // Writes `buf` in one piece; its first `framing` bytes are not counted.
  net::awaitable<util::network::IoResult> WriteFramed(std::span<const uint8_t> buf, size_t framing);
  // ReadFull of one header field, billed whole also when the stream ends inside it (or before its first byte).
  net::awaitable<util::network::IoResult> ReadField(std::span<uint8_t> field);

  const util::BufferPtr& Wire() const { return wire_; }
  const serveruser::BaseUserPtr& User() const { return user_; }

  // Buffer
  net::awaitable<boost::system::error_code> Close() override { return wire_->Close(); }
  boost::system::result<util::network::Conn*> GetConn() override { return wire_->GetConn(); }
  net::awaitable<util::network::IoResult> Read(std::span<uint8_t> buf) override;
  net::awaitable<util::network::IoResult> ReadFull(std::span<uint8_t> buf) override;
  util::tcp::endpoint RemoteAddr() override { return wire_->RemoteAddr(); }
  boost::system::error_code SetDeadline(util::Clock::time_point t) override { return wire_->SetDeadline(t); }
  boost::system::error_code SetReadDeadline(util::Clock::time_point t) override { return wire_->SetReadDeadline(t); }
  boost::system::error_code SetWriteDeadline(util::Clock::time_point t) override { return wire_->SetWriteDeadline(t); }
  void EndAuthDeadline() override { wire_->EndAuthDeadline(); }
  net::awaitable<util::network::IoResult> Write(std::span<const uint8_t> buf) override;
  net::awaitable<util::network::IoResult> ReadBlock(util::network::Block& block, size_t blockSize) override;

 private:
  // Serves the hold-back owed for `alreadyRead`, once (callers test owed_ first: no frame on the hot path).
  net::awaitable<void> serveOwed();

  const util::BufferPtr wire_;
  const serveruser::BaseUserPtr user_;
  std::chrono::nanoseconds owed_{0};
};

using CountingStreamPtr = std::shared_ptr<CountingStream>;

}  // namespace tarv::server::session
