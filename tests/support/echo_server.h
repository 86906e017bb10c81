// A loopback TCP echo server on its own thread: every connection gets back what it sends, until it closes.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace tarv::testing {

class EchoServer {
 public:
  // Listens on 127.0.0.1, a free port.
  EchoServer();
  ~EchoServer();  // stops the thread and closes every connection
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;

  uint16_t port() const { return port_; }
  boost::asio::ip::tcp::endpoint endpoint() const;
  // Connections accepted so far.
  int accepted() const { return accepted_.load(); }

 private:
  boost::asio::io_context ctx_;
  boost::asio::ip::tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

}  // namespace tarv::testing
