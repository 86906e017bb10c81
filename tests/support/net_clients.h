// Blocking loopback clients for tests: plain TCP, TLS (with ALPN) and WebSocket (Beast), each optionally
// sending raw bytes (a PROXY header) before its protocol starts.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace tarv::test {

using Headers = std::vector<std::pair<std::string, std::string>>;

// A connected socket to 127.0.0.1:port on `ctx` (blocking use), after writing `preamble`.
boost::asio::ip::tcp::socket ConnectLoopback(boost::asio::io_context& ctx, uint16_t port,
                                             std::string_view preamble = {});

// Reads until `n` bytes arrived or the peer closed; returns what arrived.
std::string ReadN(boost::asio::ip::tcp::socket& s, size_t n);
// Reads until the peer closes (or errors); returns what arrived.
std::string ReadToEnd(boost::asio::ip::tcp::socket& s);

class TlsTestClient {
 public:
  // Connects, writes `preamble`, handshakes offering `alpn` (in order). Throws on failure.
  TlsTestClient(uint16_t port, std::vector<std::string> alpn = {}, std::string_view preamble = {});
  ~TlsTestClient();
  std::string Alpn() const;  // the protocol the server chose, empty for none
  void Write(std::string_view data);
  std::string ReadN(size_t n);
  // Reads until the server closes; returns the bytes and whether the end was clean (close_notify or EOF).
  std::string ReadToEnd();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct HttpReply {
  int status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // names lower-cased
};

class WsTestClient {
 public:
  // Connects, writes `preamble`, upgrades at `target` with the extra headers. Throws on failure.
  WsTestClient(uint16_t port, const std::string& target, const Headers& headers = {}, std::string_view preamble = {});
  ~WsTestClient();
  void SendBinary(std::string_view data);
  void SendText(std::string_view data);
  void Ping();
  // One whole message; throws when the connection ends (see CloseCode()).
  std::string ReadMessage();
  bool LastWasBinary() const;
  // The close code the server sent (after ReadMessage threw), 0 when none.
  int CloseCode() const;
  void Close();

  // Tries an upgrade and reports the status the server answered with (101 when upgraded) and its body.
  static HttpReply TryUpgrade(uint16_t port, const std::string& target, const Headers& headers = {});

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// WebSocket over TLS (no certificate check), after an optional raw preamble (a PROXY header).
class WssTestClient {
 public:
  WssTestClient(uint16_t port, const std::string& target, const Headers& headers = {}, std::string_view preamble = {});
  ~WssTestClient();
  void SendBinary(std::string_view data);
  std::string ReadMessage();  // throws when the connection ends
  int CloseCode() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One HTTP/1.1 GET on a fresh connection (Connection: close).
HttpReply HttpGet(uint16_t port, const std::string& target, const Headers& headers = {});

}  // namespace tarv::test
