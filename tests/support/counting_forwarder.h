// A loopback forwarder that counts the bytes of each direction: a protocol stream as it crossed the wire, to
// compare with the traffic a node reports.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace tarv::test {

class CountingForwarder {
 public:
  explicit CountingForwarder(uint16_t target) : target_(target) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 16);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Accept(); });
  }
  ~CountingForwarder() {
    ::shutdown(listen_, SHUT_RDWR);
    ::close(listen_);
    thread_.join();
    for (auto& t : pipes_) t.join();
  }
  uint16_t port() const { return port_; }
  int64_t up() const { return up_.load(); }
  int64_t down() const { return down_.load(); }

 private:
  void Accept() {
    for (;;) {
      int c = ::accept(listen_, nullptr, nullptr);
      if (c < 0) return;
      int s = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(target_);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(c);
        ::close(s);
        continue;
      }
      pipes_.emplace_back([this, c, s] { Pipe(c, s, up_); });
      pipes_.emplace_back([this, c, s] { Pipe(s, c, down_); });
    }
  }
  static void Pipe(int from, int to, std::atomic<int64_t>& count) {
    char buf[16384];
    for (;;) {
      ssize_t r = ::recv(from, buf, sizeof buf, 0);
      if (r <= 0) break;
      count += r;
      if (::send(to, buf, size_t(r), MSG_NOSIGNAL) != r) break;
    }
    ::shutdown(to, SHUT_WR);
    ::shutdown(from, SHUT_RD);
  }
  uint16_t target_;
  int listen_ = -1;
  uint16_t port_ = 0;
  std::atomic<int64_t> up_{0}, down_{0};
  std::thread thread_;
  std::vector<std::thread> pipes_;
};

}  // namespace tarv::test
