#include "support/net_clients.h"

#include <algorithm>
#include <stdexcept>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace tarv::test {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

tcp::socket ConnectLoopback(net::io_context& ctx, uint16_t port, std::string_view preamble) {
  tcp::socket s(ctx);
  s.connect(tcp::endpoint(net::ip::address_v4::loopback(), port));
  if (!preamble.empty()) net::write(s, net::buffer(preamble.data(), preamble.size()));
  return s;
}

std::string ReadN(tcp::socket& s, size_t n) {
  std::string out(n, '\0');
  boost::system::error_code ec;
  size_t got = net::read(s, net::buffer(out), ec);
  out.resize(got);
  return out;
}

std::string ReadToEnd(tcp::socket& s) {
  std::string out;
  char buf[4096];
  for (;;) {
    boost::system::error_code ec;
    size_t n = s.read_some(net::buffer(buf), ec);
    out.append(buf, n);
    if (ec) return out;
  }
}

// ---- TLS ----

static net::ssl::context UncheckedClientTls() {
  net::ssl::context tls{net::ssl::context::tls_client};
  tls.set_verify_mode(net::ssl::verify_none);
  return tls;
}

// The stream is built on the connected socket: move-assigning an ssl::stream would leak the SSL it replaces.
struct TlsTestClient::Impl {
  Impl(uint16_t port, std::string_view preamble) : stream(ConnectLoopback(ctx, port, preamble), tls) {}
  net::io_context ctx;
  net::ssl::context tls = UncheckedClientTls();
  net::ssl::stream<tcp::socket> stream;
};

TlsTestClient::TlsTestClient(uint16_t port, std::vector<std::string> alpn, std::string_view preamble)
    : impl_(std::make_unique<Impl>(port, preamble)) {
  if (!alpn.empty()) {
    std::string wire;
    for (auto& p : alpn) {
      wire.push_back(char(p.size()));
      wire += p;
    }
    SSL_set_alpn_protos(impl_->stream.native_handle(), reinterpret_cast<const unsigned char*>(wire.data()),
                        unsigned(wire.size()));
  }
  SSL_set_tlsext_host_name(impl_->stream.native_handle(), "localhost");
  impl_->stream.handshake(net::ssl::stream_base::client);
}

TlsTestClient::~TlsTestClient() = default;

std::string TlsTestClient::Alpn() const {
  const unsigned char* p = nullptr;
  unsigned n = 0;
  SSL_get0_alpn_selected(impl_->stream.native_handle(), &p, &n);
  return p ? std::string(reinterpret_cast<const char*>(p), n) : std::string();
}

void TlsTestClient::Write(std::string_view data) { net::write(impl_->stream, net::buffer(data.data(), data.size())); }

std::string TlsTestClient::ReadN(size_t n) {
  std::string out(n, '\0');
  boost::system::error_code ec;
  size_t got = net::read(impl_->stream, net::buffer(out), ec);
  out.resize(got);
  return out;
}

std::string TlsTestClient::ReadToEnd() {
  std::string out;
  char buf[4096];
  for (;;) {
    boost::system::error_code ec;
    size_t n = impl_->stream.read_some(net::buffer(buf), ec);
    out.append(buf, n);
    if (ec) return out;
  }
}

// ---- WebSocket ----

struct WsTestClient::Impl {
  net::io_context ctx;
  websocket::stream<tcp::socket> ws{ctx};
};

namespace {
void Decorate(websocket::stream<tcp::socket>& ws, const Headers& headers) {
  ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    // The first line of a name replaces Beast's own; later lines of the same name are added after it.
    std::vector<std::string> seen;
    for (auto& [k, v] : headers) {
      if (std::find(seen.begin(), seen.end(), k) != seen.end()) {
        req.insert(k, v);
      } else {
        req.set(k, v);
        seen.push_back(k);
      }
    }
  }));
}

HttpReply ToReply(const http::response<http::string_body>& res) {
  HttpReply r;
  r.status = int(res.result_int());
  r.body = res.body();
  for (auto& f : res) {
    std::string name(f.name_string());
    std::transform(name.begin(), name.end(), name.begin(), ::tolower);
    r.headers[name] = std::string(f.value());
  }
  return r;
}
}  // namespace

WsTestClient::WsTestClient(uint16_t port, const std::string& target, const Headers& headers, std::string_view preamble)
    : impl_(std::make_unique<Impl>()) {
  impl_->ws.next_layer() = ConnectLoopback(impl_->ctx, port, preamble);
  Decorate(impl_->ws, headers);
  impl_->ws.handshake("127.0.0.1:" + std::to_string(port), target);
}

WsTestClient::~WsTestClient() = default;

void WsTestClient::SendBinary(std::string_view data) {
  impl_->ws.binary(true);
  impl_->ws.write(net::buffer(data.data(), data.size()));
}

void WsTestClient::SendText(std::string_view data) {
  impl_->ws.text(true);
  impl_->ws.write(net::buffer(data.data(), data.size()));
}

void WsTestClient::Ping() { impl_->ws.ping({}); }

std::string WsTestClient::ReadMessage() {
  beast::flat_buffer b;
  impl_->ws.read(b);
  return beast::buffers_to_string(b.data());
}

bool WsTestClient::LastWasBinary() const { return impl_->ws.got_binary(); }

int WsTestClient::CloseCode() const { return int(impl_->ws.reason().code); }

void WsTestClient::Close() {
  boost::system::error_code ec;
  impl_->ws.close(websocket::close_code::normal, ec);
}

HttpReply WsTestClient::TryUpgrade(uint16_t port, const std::string& target, const Headers& headers) {
  net::io_context ctx;
  websocket::stream<tcp::socket> ws(ctx);
  ws.next_layer() = ConnectLoopback(ctx, port);
  Decorate(ws, headers);
  websocket::response_type res;
  boost::system::error_code ec;
  ws.handshake(res, "127.0.0.1:" + std::to_string(port), target, ec);
  http::response<http::string_body> copy(res.result(), res.version());
  for (auto& f : res) copy.set(f.name_string(), f.value());
  copy.body() = res.body();
  return ToReply(copy);
}

struct WssTestClient::Impl {
  net::io_context ctx;
  net::ssl::context tls{net::ssl::context::tls_client};
  websocket::stream<net::ssl::stream<tcp::socket>> ws{ctx, tls};
};

WssTestClient::WssTestClient(uint16_t port, const std::string& target, const Headers& headers,
                             std::string_view preamble)
    : impl_(std::make_unique<Impl>()) {
  impl_->tls.set_verify_mode(net::ssl::verify_none);
  beast::get_lowest_layer(impl_->ws) = ConnectLoopback(impl_->ctx, port, preamble);
  impl_->ws.next_layer().handshake(net::ssl::stream_base::client);
  impl_->ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (auto& [k, v] : headers) req.set(k, v);
  }));
  impl_->ws.handshake("localhost", target);
}

WssTestClient::~WssTestClient() = default;

void WssTestClient::SendBinary(std::string_view data) {
  impl_->ws.binary(true);
  impl_->ws.write(net::buffer(data.data(), data.size()));
}

std::string WssTestClient::ReadMessage() {
  beast::flat_buffer b;
  impl_->ws.read(b);
  return beast::buffers_to_string(b.data());
}

int WssTestClient::CloseCode() const { return int(impl_->ws.reason().code); }

HttpReply HttpGet(uint16_t port, const std::string& target, const Headers& headers) {
  net::io_context ctx;
  tcp::socket s = ConnectLoopback(ctx, port);
  http::request<http::empty_body> req(http::verb::get, target, 11);
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  req.set(http::field::connection, "close");
  for (auto& [k, v] : headers) req.set(k, v);
  http::write(s, req);
  beast::flat_buffer b;
  http::response<http::string_body> res;
  http::read(s, b, res);
  return ToReply(res);
}

}  // namespace tarv::test
