#include "support/raw_tcp_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace tarv::test {

RawTcpClient::RawTcpClient(uint16_t port, const std::string& sourceIp) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) throw std::runtime_error("socket");
  timeval tv{3, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  ::inet_pton(AF_INET, sourceIp.c_str(), &src.sin_addr);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
    ::close(fd_);
    throw std::runtime_error("bind");
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    const int err = errno;
    ::close(fd_);
    throw std::runtime_error(std::string("connect: ") + std::strerror(err));
  }
}

RawTcpClient::~RawTcpClient() { Abort(); }

bool RawTcpClient::Write(const std::string& data) {
  return ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == ssize_t(data.size());
}

std::string RawTcpClient::ReadN(size_t n) {
  std::string out;
  char buf[4096];
  while (out.size() < n) {
    ssize_t r = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
    if (r <= 0) break;
    out.append(buf, size_t(r));
  }
  return out;
}

std::string RawTcpClient::ReadSome() {
  char buf[65536];
  ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
  return r > 0 ? std::string(buf, size_t(r)) : std::string();
}

bool RawTcpClient::ClosedByServer() {
  char buf[4096];
  for (int i = 0; i < 100; ++i) {
    ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
    if (r == 0) return true;
    if (r < 0) return errno == ECONNRESET;
  }
  return false;
}

void RawTcpClient::ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

void RawTcpClient::Abort() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace tarv::test
