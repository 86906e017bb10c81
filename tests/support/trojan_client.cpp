#include "support/trojan_client.h"

#include <stdexcept>

#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include "support/socks5_client.h"

namespace tarv::test {

namespace net = boost::asio;
using tcp = net::ip::tcp;

std::string TrojanRequest(std::string_view auth, uint8_t cmd, const std::string& host, uint16_t port) {
  std::string out(auth);
  out += "\r\n";
  out.push_back(char(cmd));
  out += SocksAddrBlock(host, port);
  out += "\r\n";
  return out;
}

std::string TrojanUdpFrame(const std::string& host, uint16_t port, std::string_view payload) {
  std::string out = SocksAddrBlock(host, port);
  out.push_back(char(payload.size() >> 8));
  out.push_back(char(payload.size() & 0xff));
  out += "\r\n";
  out += payload;
  return out;
}

struct TrojanTestClient::Impl {
  net::io_context ctx;
  net::ssl::context tls{net::ssl::context::tls_client};
  net::ssl::stream<tcp::socket> stream{ctx, tls};
  std::chrono::milliseconds readLimit;

  // Runs one asynchronous read to its end or the read limit (then cancelled: timed_out).
  template <typename Start>
  std::pair<boost::system::error_code, size_t> Limited(Start start) {
    bool done = false;
    boost::system::error_code result;
    size_t count = 0;
    start([&](boost::system::error_code ec, size_t n) {
      done = true;
      result = ec;
      count = n;
    });
    ctx.restart();
    ctx.run_for(readLimit);
    if (!done) {
      boost::system::error_code ignored;
      stream.next_layer().cancel(ignored);
      ctx.restart();
      ctx.run();
      result = net::error::timed_out;
    }
    return {result, count};
  }
};

TrojanTestClient::TrojanTestClient(uint16_t port, const std::string& sourceIp, std::chrono::milliseconds readLimit,
                                   std::string_view preamble)
    : impl_(std::make_unique<Impl>()) {
  impl_->tls.set_verify_mode(net::ssl::verify_none);
  auto& sock = impl_->stream.next_layer();
  sock.open(tcp::v4());
  sock.bind(tcp::endpoint(net::ip::make_address(sourceIp), 0));
  sock.connect(tcp::endpoint(net::ip::address_v4::loopback(), port));
  if (!preamble.empty()) net::write(sock, net::buffer(preamble.data(), preamble.size()));
  impl_->readLimit = readLimit;
  SSL_set_tlsext_host_name(impl_->stream.native_handle(), "localhost");
  impl_->stream.handshake(net::ssl::stream_base::client);
}

TrojanTestClient::~TrojanTestClient() = default;

bool TrojanTestClient::Write(std::string_view data) {
  boost::system::error_code ec;
  net::write(impl_->stream, net::buffer(data.data(), data.size()), ec);
  return !ec;
}

std::string TrojanTestClient::ReadN(size_t n) {
  std::string out(n, '\0');
  auto [ec, got] = impl_->Limited([&](auto handler) { net::async_read(impl_->stream, net::buffer(out), handler); });
  out.resize(got);
  return out;
}

bool TrojanTestClient::ClosedByServer(std::string* got) {
  char buf[4096];
  for (;;) {
    auto [ec, n] = impl_->Limited([&](auto handler) { impl_->stream.async_read_some(net::buffer(buf), handler); });
    if (got) got->append(buf, n);
    if (!ec) continue;
    return ec != net::error::timed_out;
  }
}

void TrojanTestClient::Shutdown() {
  // close_notify without waiting for the server's, then the FIN.
  SSL_shutdown(impl_->stream.native_handle());
  boost::system::error_code ec;
  impl_->stream.next_layer().shutdown(tcp::socket::shutdown_send, ec);
}

void TrojanTestClient::Abort() {
  boost::system::error_code ec;
  impl_->stream.next_layer().close(ec);
}

}  // namespace tarv::test
