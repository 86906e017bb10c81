// A Mux session: reads the frames of one client stream, opens a sub-connection to a TCP or UDP target for each
// New frame, passes Keep data on, and sends each target's data back as frames, with one close frame per
// sub-connection when it ends. Shared by VMess (command 3 over its decrypted chunks) and VLESS.
//
// Byte accounting belongs to the carrier (MuxClient): the session counts nothing.
//
// Every sub-connection's target is screened and reached through the connection's session (session/session.h),
// as a single target is, in the sub-connection's own task, so a slow name or dial holds up no other one; a
// refused or unreachable one, or one whose first write fails, ends alone. Datagrams of a UDP sub-connection are
// taken only from the target the client named, so nobody else can write into the stream.
//
// Thread safety: a session and all its tasks run on the connection's context; nothing in it is locked. Frames
// from the sub-connections' relay tasks go out one at a time, in the order their writers asked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "server/mux/mux_frame.h"
#include "server/session/session.h"
#include "util/network/block_pool.h"
#include "util/network/conn.h"

namespace tarv::util {
class Buffer;
}

namespace tarv::server::mux {

namespace net = boost::asio;
using util::network::Block;
using util::network::IoResult;

// The stream the frames travel in.
class MuxClient {
 public:
  virtual ~MuxClient() = default;
  // Room a frame's block keeps in front of and behind the frame for the carrier's own framing.
  virtual size_t HeadRoom() const { return 0; }
  virtual size_t TailRoom() const { return 0; }
  // What the client has sent, at least one byte unless an error.
  virtual net::awaitable<IoResult> Read(std::span<uint8_t> buf) = 0;
  // Writes the frame at [offset, offset + n) of `block` (offset == HeadRoom(), TailRoom() bytes free behind it)
  // in one piece; the session never calls it twice at once.
  virtual net::awaitable<boost::system::error_code> WriteFrame(Block& block, size_t offset, size_t n) = 0;
  virtual net::awaitable<void> Close() = 0;
};

// A MuxClient straight over a Buffer (the carrier counts in its Buffer, if at all).
class BufferMuxClient final : public MuxClient {
 public:
  explicit BufferMuxClient(std::shared_ptr<util::Buffer> buffer) : buffer_(std::move(buffer)) {}
  net::awaitable<IoResult> Read(std::span<uint8_t> buf) override;
  net::awaitable<boost::system::error_code> WriteFrame(Block& block, size_t offset, size_t n) override;
  net::awaitable<void> Close() override;

 private:
  std::shared_ptr<util::Buffer> buffer_;
};

struct MuxSettings {
  // Where sub-connections are screened and reached.
  std::shared_ptr<session::Session> session;
  // The VMess debug lines ("Start handle Mux", "Handle Mux New:", ...) and "Handle Mux Over".
  bool vmessLogs = false;
  // Sub-connections open at once; a New frame beyond it is answered with a close frame. 0: `mux_max_streams`.
  size_t maxConns = 0;
};

// Runs the session until the client stream ends or a frame is wrong; returns the error that ended it ("mux cmd
// wrong", "mux addr type wrong", "mux data length out of range", the read's error or a frame write's). Every
// target is closed, every task of the session has ended and the client is closed when it returns.
net::awaitable<boost::system::error_code> HandleMux(MuxClient& client, MuxSettings settings);

}  // namespace tarv::server::mux
