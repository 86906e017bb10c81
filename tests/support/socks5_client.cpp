#include "support/socks5_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "support/loopback_targets.h"

namespace tarv::test {

namespace {

using Clock = std::chrono::steady_clock;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using udp = net::ip::udp;

sockaddr_in Loopback(const std::string& ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

int ConnectTcp(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback("127.0.0.1", port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool WaitReadable(int fd, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, int(left));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

// Reads exactly n bytes before the deadline; fewer on EOF, error or time-out.
std::string ReadExactly(int fd, size_t n, Clock::time_point deadline) {
  std::string out;
  char buf[16384];
  while (out.size() < n) {
    if (!WaitReadable(fd, deadline)) break;
    ssize_t got = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (got <= 0) break;
    out.append(buf, size_t(got));
  }
  return out;
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(size_t(n));
  }
  return true;
}

// Greeting and one command; returns the bound address of the reply. Throws on refusal.
sockaddr_in Negotiate(int fd, uint8_t cmd, const std::string& host, uint16_t port, Clock::time_point deadline) {
  if (!SendAll(fd, std::string("\x05\x01\x00", 3))) throw std::runtime_error("socks5: greeting not sent");
  if (ReadExactly(fd, 2, deadline) != std::string("\x05\x00", 2)) throw std::runtime_error("socks5: no method");
  if (!SendAll(fd, std::string("\x05", 1) + char(cmd) + '\0' + SocksAddrBlock(host, port)))
    throw std::runtime_error("socks5: request not sent");
  std::string head = ReadExactly(fd, 4, deadline);
  if (head.size() != 4 || head[1] != 0) throw std::runtime_error("socks5: request refused");
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  if (head[3] == 1) {
    std::string rest = ReadExactly(fd, 6, deadline);
    if (rest.size() != 6) throw std::runtime_error("socks5: short reply");
    std::memcpy(&bound.sin_addr, rest.data(), 4);
    std::memcpy(&bound.sin_port, rest.data() + 4, 2);
  } else if (head[3] == 4) {
    if (ReadExactly(fd, 18, deadline).size() != 18) throw std::runtime_error("socks5: short reply");
  } else if (head[3] == 3) {
    std::string len = ReadExactly(fd, 1, deadline);
    if (len.size() != 1 || ReadExactly(fd, size_t(uint8_t(len[0])) + 2, deadline).size() != size_t(uint8_t(len[0])) + 2)
      throw std::runtime_error("socks5: short reply");
  }
  return bound;
}

}  // namespace

std::string SocksAddrBlock(const std::string& host, uint16_t port) {
  std::string out;
  unsigned char bytes[16];
  if (inet_pton(AF_INET, host.c_str(), bytes) == 1) {
    out.push_back(1);
    out.append(reinterpret_cast<const char*>(bytes), 4);
  } else if (inet_pton(AF_INET6, host.c_str(), bytes) == 1) {
    out.push_back(4);
    out.append(reinterpret_cast<const char*>(bytes), 16);
  } else {
    out.push_back(3);
    out.push_back(char(host.size()));
    out += host;
  }
  out.push_back(char(port >> 8));
  out.push_back(char(port & 0xff));
  return out;
}

bool WaitForTcpPort(uint16_t port, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    int fd = ConnectTcp(port);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

uint16_t FreeTcpPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback("127.0.0.1", 0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

uint16_t FreePort() {
  net::io_context ctx;
  for (int attempt = 0; attempt < 50; ++attempt) {
    tcp::acceptor a(ctx, tcp::endpoint(tcp::v6(), 0));
    const uint16_t port = a.local_endpoint().port();
    boost::system::error_code ec;
    udp::socket u(ctx);
    u.open(udp::v6(), ec);
    u.set_option(net::ip::v6_only(false), ec);
    u.bind(udp::endpoint(udp::v6(), port), ec);
    if (!ec) return port;
  }
  throw std::runtime_error("no free port");
}

Socks5Stream::Socks5Stream(uint16_t proxyPort, const std::string& host, uint16_t port, std::chrono::milliseconds limit)
    : limit_(limit) {
  fd_ = ConnectTcp(proxyPort);
  if (fd_ < 0) throw std::runtime_error("socks5: proxy not reachable");
  try {
    Negotiate(fd_, 1, host, port, Clock::now() + limit_);
  } catch (...) {
    Close();
    throw;
  }
}

Socks5Stream::~Socks5Stream() { Close(); }

bool Socks5Stream::Write(std::string_view data) { return fd_ >= 0 && SendAll(fd_, data); }

std::string Socks5Stream::ReadN(size_t n) { return ReadExactly(fd_, n, Clock::now() + limit_); }

bool Socks5Stream::Ended(std::string* got) {
  auto deadline = Clock::now() + limit_;
  char buf[16384];
  for (;;) {
    if (!WaitReadable(fd_, deadline)) return false;
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return true;
    if (got) got->append(buf, size_t(n));
  }
}

void Socks5Stream::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool Echoes(Socks5Stream& s, const std::string& payload) {
  return s.Write(payload) && s.ReadN(payload.size()) == payload;
}

bool Reaches(uint16_t socks, const TcpEchoTarget& target) {
  try {
    Socks5Stream s(socks, target.ip(), target.port(), std::chrono::seconds(3));
    return Echoes(s, "are you there");
  } catch (const std::exception&) {
    return false;
  }
}

Socks5Udp::Socks5Udp(uint16_t proxyPort, std::chrono::milliseconds limit) : limit_(limit) {
  control_ = ConnectTcp(proxyPort);
  if (control_ < 0) throw std::runtime_error("socks5: proxy not reachable");
  udp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in local = Loopback("127.0.0.1", 0);
  ::bind(udp_, reinterpret_cast<sockaddr*>(&local), sizeof local);
  socklen_t len = sizeof local;
  ::getsockname(udp_, reinterpret_cast<sockaddr*>(&local), &len);
  sockaddr_in relay = Negotiate(control_, 3, "127.0.0.1", ntohs(local.sin_port), Clock::now() + limit_);
  if (relay.sin_addr.s_addr == 0) inet_pton(AF_INET, "127.0.0.1", &relay.sin_addr);
  if (::connect(udp_, reinterpret_cast<sockaddr*>(&relay), sizeof relay) != 0)
    throw std::runtime_error("socks5: relay address unusable");
}

Socks5Udp::~Socks5Udp() {
  if (udp_ >= 0) ::close(udp_);
  if (control_ >= 0) ::close(control_);
}

void Socks5Udp::SendTo(const std::string& ipv4, uint16_t port, std::string_view payload) {
  std::string packet = std::string("\0\0\0", 3) + SocksAddrBlock(ipv4, port);
  packet += payload;
  ::send(udp_, packet.data(), packet.size(), 0);
}

std::optional<Socks5Udp::Datagram> Socks5Udp::Receive() {
  if (!WaitReadable(udp_, Clock::now() + limit_)) return std::nullopt;
  char buf[65536];
  ssize_t n = ::recv(udp_, buf, sizeof buf, 0);
  if (n < 10 || buf[3] != 1) return std::nullopt;
  Datagram d;
  char ip[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, buf + 4, ip, sizeof ip);
  d.fromIp = ip;
  d.fromPort = uint16_t(uint8_t(buf[8]) << 8 | uint8_t(buf[9]));
  d.payload.assign(buf + 10, size_t(n) - 10);
  return d;
}

}  // namespace tarv::test
