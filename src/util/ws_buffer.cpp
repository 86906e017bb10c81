// The WebSocket buffer's operations; with ws_server.cpp the only files that instantiate Beast.
#include "util/ws_buffer.h"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>

#include "util/error.h"
#include "util/network/ws_stream.h"

namespace tarv::util {

using boost::system::error_code;
namespace websocket = boost::beast::websocket;

namespace {
constexpr auto kTuple = net::as_tuple(net::use_awaitable);

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}
}  // namespace

WSBuffer::WSBuffer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WSBuffer::~WSBuffer() = default;

const std::shared_ptr<network::Conn>& WSBuffer::Conn() const { return impl_->conn; }

boost::system::result<network::Conn*> WSBuffer::GetConn() { return Errc::kWebSocketNoConn; }

net::awaitable<IoResult> WSBuffer::Read(std::span<uint8_t> buf) {
  impl_->conn->SetReadDeadline(Clock::now() + network::Timeouts().io.load());
  if (buf.empty()) co_return IoResult{};
  // Beast reads within the current message and starts the next one by itself; an empty message or frame
  // gives 0 bytes, so read on until something arrives.
  for (;;) {
    auto [ec, n] = co_await impl_->ws.async_read_some(net::buffer(buf.data(), buf.size()), kTuple);
    if (ec || n > 0) co_return IoResult{n, ec};
  }
}

net::awaitable<IoResult> WSBuffer::ReadFull(std::span<uint8_t> buf) {
  impl_->conn->SetReadDeadline(Clock::now() + network::Timeouts().io.load());
  size_t got = 0;
  while (got < buf.size()) {
    auto [ec, n] = co_await impl_->ws.async_read_some(net::buffer(buf.data() + got, buf.size() - got), kTuple);
    got += n;
    if (ec) co_return IoResult{got, ec};
  }
  co_return IoResult{got, {}};
}

net::awaitable<error_code> WSBuffer::Skip(size_t n) {
  impl_->conn->SetReadDeadline(Clock::now() + network::Timeouts().io.load());
  uint8_t scratch[1024];
  while (n > 0) {
    auto [ec, got] = co_await impl_->ws.async_read_some(net::buffer(scratch, std::min(n, sizeof scratch)), kTuple);
    n -= got;
    if (ec) co_return ec;
  }
  co_return error_code{};
}

net::awaitable<IoResult> WSBuffer::Write(std::span<const uint8_t> buf) {
  impl_->conn->SetWriteDeadline(Clock::now() + network::Timeouts().io.load());
  impl_->ws.binary(true);
  auto [ec, n] = co_await impl_->ws.async_write(net::buffer(buf.data(), buf.size()), kTuple);
  if (ec) co_return IoResult{0, ec};
  co_return IoResult{buf.size(), {}};
}

net::awaitable<error_code> WSBuffer::Close() {
  if (impl_->ws.is_open()) {
    // The close frame, and the peer's answer to it, get the close time-out; a pending read or write of the
    // other relay direction ends with them.
    impl_->conn->SetDeadline(Clock::now() + network::Timeouts().wsClose.load());
    co_await impl_->ws.async_close(websocket::close_code::normal, kTuple);
  }
  co_return impl_->conn->Close();
}

tcp::endpoint WSBuffer::RemoteAddr() {
  if (!impl_->isProxyProtocol) {
    std::string_view ip = impl_->request["X-Real-Ip"];
    if (ip.empty()) {
      std::string_view fwd = impl_->request["X-Forwarded-For"];
      ip = Trim(fwd.substr(0, fwd.find(',')));
    }
    if (!ip.empty() && ip.find('%') == std::string_view::npos) {
      error_code ec;
      auto addr = net::ip::make_address(ip, ec);
      if (!ec) {
        if (addr.is_v6() && addr.to_v6().is_v4_mapped())
          addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
        return tcp::endpoint(addr, 0);
      }
    }
  }
  return impl_->conn->RemoteAddr();
}

error_code WSBuffer::SetDeadline(Clock::time_point) { return {}; }

error_code WSBuffer::SetReadDeadline(Clock::time_point t) {
  impl_->conn->SetReadDeadline(t);
  return {};
}

error_code WSBuffer::SetWriteDeadline(Clock::time_point t) {
  impl_->conn->SetWriteDeadline(t);
  return {};
}

void WSBuffer::EndAuthDeadline() { impl_->conn->EndAuthDeadline(); }

std::string WSBuffer::RequestHeader(std::string_view name) const { return std::string(impl_->request[name]); }

std::string WSBuffer::RequestTarget() const { return std::string(impl_->request.target()); }

}  // namespace tarv::util
