// A hand-driven Trojan client for tests: a blocking TLS connection from a chosen loopback source address, and
// builders for the wire format, so tests can send valid, cut-short and malformed requests alike.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tarv::test {

// The request header a client sends for an IPv4 target, counted by the server as upload: the 56-byte
// credential, CRLF, command, address block (type, 4 address bytes, port), CRLF.
constexpr int64_t kTrojanHeaderIPv4 = 56 + 2 + 1 + 7 + 2;

// credential, CRLF, command, address block, CRLF.
std::string TrojanRequest(std::string_view auth, uint8_t cmd, const std::string& host, uint16_t port);
// One client UDP frame: address block, length, CRLF, payload.
std::string TrojanUdpFrame(const std::string& host, uint16_t port, std::string_view payload);

class TrojanTestClient {
 public:
  // Connects from `sourceIp` (any port) to 127.0.0.1:port, writes `preamble` (a PROXY header) and completes the
  // TLS handshake. Every read waits at most `readLimit`. Throws on failure.
  explicit TrojanTestClient(uint16_t port, const std::string& sourceIp = "127.0.0.1",
                            std::chrono::milliseconds readLimit = std::chrono::seconds(5),
                            std::string_view preamble = {});
  ~TrojanTestClient();

  // False when the connection failed (the server closed it).
  bool Write(std::string_view data);
  // Up to n bytes: fewer when the connection ended or the read limit passed.
  std::string ReadN(size_t n);
  // True when the server ends the connection (EOF or an error) within the read limit; the bytes that came
  // before go to *got when given.
  bool ClosedByServer(std::string* got = nullptr);
  // Sends a TCP FIN after a TLS close_notify (a client finishing cleanly), or drops the socket at once.
  void Shutdown();
  void Abort();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarv::test
