// Internal to the WebSocket files (ws_server.cpp, ws_buffer.cpp): the Beast stream type over Conn. Beast is
// instantiated for this one stream type only, and only in those two files, because its templates are costly
// to compile.
#pragma once

#include <memory>

#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "util/network/block_pool.h"
#include "util/network/conn.h"
#include "util/network/ws_frame.h"
#include "util/ws_buffer.h"

namespace tarv::util::network {

// A movable handle on a Conn, the next layer under Beast.
class ConnStream {
 public:
  using executor_type = net::any_io_executor;
  explicit ConnStream(std::shared_ptr<Conn> conn) : conn_(std::move(conn)) {}
  executor_type get_executor() noexcept { return conn_->get_executor(); }
  template <typename MutableBufferSequence, typename Token>
  auto async_read_some(const MutableBufferSequence& b, Token&& token) {
    return conn_->async_read_some(b, std::forward<Token>(token));
  }
  template <typename ConstBufferSequence, typename Token>
  auto async_write_some(const ConstBufferSequence& b, Token&& token) {
    return conn_->async_write_some(b, std::forward<Token>(token));
  }
  Conn& conn() { return *conn_; }

 private:
  std::shared_ptr<Conn> conn_;
};

// Beast's customisation points, found by argument-dependent lookup.
// The WebSocket closing handshake ends with our side's shutdown; WSBuffer::Close closes the socket after.
inline void teardown(boost::beast::role_type, ConnStream& s, boost::system::error_code& ec) {
  s.conn().Socket().shutdown(tcp::socket::shutdown_send, ec);
  ec = {};
}
template <typename TeardownHandler>
void async_teardown(boost::beast::role_type, ConnStream& s, TeardownHandler&& handler) {
  boost::system::error_code ignored;
  if (!s.conn().IsTls()) s.conn().Socket().shutdown(tcp::socket::shutdown_send, ignored);
  net::post(s.get_executor(),
            boost::beast::bind_front_handler(std::forward<TeardownHandler>(handler), boost::system::error_code{}));
}
inline void beast_close_socket(ConnStream& s) { s.conn().Close(); }

using WsStream = boost::beast::websocket::stream<ConnStream, false>;  // no permessage-deflate
using WsRequest = boost::beast::http::request<boost::beast::http::string_body>;

}  // namespace tarv::util::network

namespace tarv::util {

struct WSBuffer::Impl {
  Impl(network::WsStream&& s, network::WsRequest&& r, std::shared_ptr<network::Conn> c, bool proxy)
      : ws(std::move(s)), request(std::move(r)), conn(std::move(c)), isProxyProtocol(proxy) {}
  network::WsStream ws;
  network::WsRequest request;
  std::shared_ptr<network::Conn> conn;
  bool isProxyProtocol;
  // Frames are read here rather than through Beast, which reads one frame (and at most 1536 bytes of it) per
  // step; Beast keeps the upgrade, the writes, pongs and the closing handshake.
  network::WsFrameDecoder decoder;
  network::Block pending;  // payload decoded for a small read and not handed out yet
  size_t pendingBegin = 0;
  size_t pendingEnd = 0;
};

}  // namespace tarv::util
