// Proxy destinations for tests, each on its own thread and bound to a chosen loopback address (the proxies refuse
// 127.0.0.1 as a destination, so targets sit on 127.0.0.2 and up): a TCP echo (whose first message "BIG <n>"
// asks for n bytes instead), a UDP echo, and a TCP "web server"
// that records what it receives and answers with a fixed HTTP reply (a fallback target).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

namespace tarv::test {

class TcpEchoTarget {
 public:
  explicit TcpEchoTarget(const std::string& ip = "127.0.0.2");
  ~TcpEchoTarget();
  TcpEchoTarget(const TcpEchoTarget&) = delete;
  TcpEchoTarget& operator=(const TcpEchoTarget&) = delete;
  std::string ip() const { return ip_; }
  uint16_t port() const { return port_; }
  int accepted() const { return accepted_.load(); }
  // Connections currently open.
  int open() const { return open_.load(); }

 private:
  boost::asio::io_context ctx_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::string ip_;
  uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<int> open_{0};
  std::thread thread_;
};

class UdpEchoTarget {
 public:
  explicit UdpEchoTarget(const std::string& ip = "127.0.0.2");
  ~UdpEchoTarget();
  UdpEchoTarget(const UdpEchoTarget&) = delete;
  UdpEchoTarget& operator=(const UdpEchoTarget&) = delete;
  std::string ip() const { return ip_; }
  uint16_t port() const { return port_; }
  int received() const { return received_.load(); }

 private:
  boost::asio::io_context ctx_;
  boost::asio::ip::udp::socket socket_;
  std::string ip_;
  uint16_t port_ = 0;
  std::atomic<int> received_{0};
  std::thread thread_;
};

// A TCP and a UDP echo on one address.
struct EchoTargets {
  explicit EchoTargets(const std::string& ip = "127.0.0.2") : tcp(ip), udp(ip) {}
  TcpEchoTarget tcp;
  UdpEchoTarget udp;
};

// Answers the first bytes of every connection with kReply and keeps reading (and recording) until the peer
// closes.
class HttpReplyTarget {
 public:
  static constexpr char kReply[] =
      "HTTP/1.1 400 Bad Request\r\nContent-Length: 14\r\nConnection: close\r\n\r\nfallback here\n";
  explicit HttpReplyTarget(const std::string& ip = "127.0.0.3");
  ~HttpReplyTarget();
  HttpReplyTarget(const HttpReplyTarget&) = delete;
  HttpReplyTarget& operator=(const HttpReplyTarget&) = delete;
  std::string ip() const { return ip_; }
  uint16_t port() const { return port_; }
  // The bytes each connection has sent so far, in accept order.
  std::vector<std::string> received() const;

 private:
  boost::asio::io_context ctx_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::string ip_;
  uint16_t port_ = 0;
  mutable std::mutex mu_;
  std::vector<std::string> received_;
  std::thread thread_;
};

// Number of open descriptors of this process, or of another one (a node under test) by its pid: a count that
// stays above where it started shows a leak.
int OpenDescriptorCount();
int OpenDescriptorCount(pid_t pid);

// Number of descriptors of process `pid` that are TCP connections (not listening sockets) on local `port`: the
// connections a node has accepted there and still holds, whatever else (panel requests, DNS) it has open.
int AcceptedConnectionCount(pid_t pid, uint16_t port);

// Number of descriptors of process `pid` that are TCP connections to remote `port` (a fake panel's, say): what a
// leak count leaves out when the node's own panel requests come and go while it counts.
int ConnectionsToPortCount(pid_t pid, uint16_t port);

}  // namespace tarv::test
