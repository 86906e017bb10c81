/*
 * Answers NTP requests from a background thread over a UDP socket bound to a kernel-chosen
 * loopback port. The constructor binds before it starts the thread, so the port is known and
 * requests can queue before the first poll. Serve then handles one datagram at a time until the
 * destructor raises stop_, joins the thread and closes the socket.
 */
#include "support/fake_ntp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace tarv::test {
namespace {

int BindLoopbackUdp(uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    throw std::runtime_error("fake ntp: socket failed");
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("fake ntp: bind failed");
  }
  port = ntohs(addr.sin_port);
  return fd;
}

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

FakeNtpServer::FakeNtpServer(FakeNtpOptions options) : options_(std::move(options)) {
  fd_ = BindLoopbackUdp(port_);
  thread_ = std::thread([this] { Serve(); });
}

FakeNtpServer::~FakeNtpServer() {
  stop_ = true;
  thread_.join();
  ::close(fd_);
}

void FakeNtpServer::Serve() {
  while (!stop_) {
    pollfd pfd{fd_, POLLIN, 0};
    // The 50 ms limit lets the loop look at stop_ again when no request comes, so the destructor's
    // join does not hang on an idle socket.
    if (::poll(&pfd, 1, 50) <= 0) {
      continue;
    }
    std::array<uint8_t, util::kNtpPacketSize> buf{};
    sockaddr_storage peer{};
    socklen_t peerLen = sizeof(peer);
    const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&peer), &peerLen);
    // Short datagrams are dropped before the count; silent mode is tested after it, so unanswered
    // requests still show in Requests().
    if (n != static_cast<ssize_t>(buf.size())) {
      continue;
    }
    ++requests_;
    if (options_.Silent) {
      continue;
    }
    const util::NtpPacket request = util::NtpPacket::Decode(buf);
    const int64_t now = NowNanos() + options_.Skew.count();
    util::NtpPacket reply;
    reply.Leap = 0;
    reply.Version = 4;
    reply.Mode = 4;
    reply.Stratum = 2;
    reply.Precision = -20;
    reply.RootDelay = 0x00000100;  // about 4 ms
    reply.RootDispersion = 0x00000100;
    reply.ReferenceId = 0x7f000001;
    reply.ReferenceTime = util::UnixNanosToNtp(now - 16'000'000'000);
    // An SNTP client can match a reply to its query by finding its own transmit time here.
    reply.OriginTime = request.TransmitTime;
    reply.ReceiveTime = util::UnixNanosToNtp(now);
    reply.TransmitTime = util::UnixNanosToNtp(now + 1000);
    // The edit runs on the server thread, so whatever it captures by reference must outlive this
    // object.
    if (options_.Tweak) {
      options_.Tweak(reply);
    }
    const auto out = reply.Encode();
    ::sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&peer), peerLen);
  }
}

uint16_t ClosedUdpPort() {
  uint16_t port = 0;
  int fd = BindLoopbackUdp(port);
  ::close(fd);
  return port;
}

}  // namespace tarv::test
