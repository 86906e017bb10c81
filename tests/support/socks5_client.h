// A SOCKS5 client for end-to-end tests: the Debian proxy clients (trojan, v2ray, ss-local) expose SOCKS5 on
// loopback, and tests drive traffic through them with this. Blocking, with a time limit on every wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarv::test {

class TcpEchoTarget;

// The SOCKS5 address block for host:port: type 1 and 4 bytes for an IPv4 literal, type 4 and 16 bytes for an
// IPv6 literal, type 3 with a length byte for a name; then the port, big-endian. (Trojan uses the same form.)
std::string SocksAddrBlock(const std::string& host, uint16_t port);

// Waits until something accepts TCP connections on 127.0.0.1:port (a client started in the background).
bool WaitForTcpPort(uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(10));
// A TCP port that was free a moment ago on 127.0.0.1 (for programs that must be told their port).
uint16_t FreeTcpPort();
// A TCP port that is also free for UDP on all addresses (probed, then released): for programs that bind both.
uint16_t FreePort();

class Socks5Stream {
 public:
  // CONNECT through the SOCKS5 server on 127.0.0.1:proxyPort to host:port (IPv4 literal or name). Throws when
  // the proxy refuses or the handshake does not finish within the limit.
  Socks5Stream(uint16_t proxyPort, const std::string& host, uint16_t port,
               std::chrono::milliseconds limit = std::chrono::seconds(5));
  ~Socks5Stream();
  Socks5Stream(const Socks5Stream&) = delete;
  Socks5Stream& operator=(const Socks5Stream&) = delete;

  bool Write(std::string_view data);
  // Up to n bytes: fewer when the stream ended or the limit passed.
  std::string ReadN(size_t n);
  // True when the stream ends (EOF or error) within the limit; what came before goes to *got.
  bool Ended(std::string* got = nullptr);
  void Close();

 private:
  int fd_ = -1;
  std::chrono::milliseconds limit_;
};

// Writes `payload` and reads back as many bytes: true when the echo behind the proxy returned it unchanged.
bool Echoes(Socks5Stream& s, const std::string& payload);
// Whether a fresh connection through the SOCKS5 server on 127.0.0.1:socks reaches the echo target and round-trips
// a message; a refused or failed connection is false.
bool Reaches(uint16_t socks, const TcpEchoTarget& target);

class Socks5Udp {
 public:
  // UDP ASSOCIATE through the SOCKS5 server on 127.0.0.1:proxyPort; the control connection stays open.
  explicit Socks5Udp(uint16_t proxyPort, std::chrono::milliseconds limit = std::chrono::seconds(5));
  ~Socks5Udp();
  Socks5Udp(const Socks5Udp&) = delete;
  Socks5Udp& operator=(const Socks5Udp&) = delete;

  void SendTo(const std::string& ipv4, uint16_t port, std::string_view payload);
  struct Datagram {
    std::string fromIp;
    uint16_t fromPort = 0;
    std::string payload;
  };
  std::optional<Datagram> Receive();

 private:
  int control_ = -1;
  int udp_ = -1;
  std::chrono::milliseconds limit_;
};

}  // namespace tarv::test
