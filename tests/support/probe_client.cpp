#include "support/probe_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <random>
#include <stdexcept>

namespace tarv::test {

using Clock = std::chrono::steady_clock;

const char* ProbeEndName(ProbeEnd e) {
  switch (e) {
    case ProbeEnd::kOpen:
      return "open";
    case ProbeEnd::kFin:
      return "FIN";
    case ProbeEnd::kRst:
      return "RST";
  }
  return "?";
}

std::string RandomProbe(size_t n) {
  std::random_device seed;
  std::mt19937 gen(seed());
  std::uniform_int_distribution<int> byte(0, 255);
  std::string out(n, '\0');
  for (auto& c : out) c = char(byte(gen));
  return out;
}

ProbeResult Probe(uint16_t port, const std::string& bytes, std::chrono::milliseconds limit) {
  ProbeResult r;
  r.sent = bytes.size();
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    throw std::runtime_error("connect");
  }
  const auto start = Clock::now();
  size_t off = 0;
  while (off < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += size_t(n);
  }
  const auto until = start + limit;
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, int(left.count())) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      r.answered += size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    r.end = n == 0 ? ProbeEnd::kFin : errno == ECONNRESET ? ProbeEnd::kRst : ProbeEnd::kOpen;
    break;
  }
  r.after = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  ::close(fd);
  return r;
}

std::vector<ProbeResult> ProbeLengths(uint16_t port, const std::vector<size_t>& lengths,
                                      std::chrono::milliseconds limit) {
  std::vector<std::future<ProbeResult>> running;
  for (size_t n : lengths) {
    running.push_back(std::async(std::launch::async, [=] { return Probe(port, RandomProbe(n), limit); }));
  }
  std::vector<ProbeResult> out;
  for (auto& f : running) out.push_back(f.get());
  return out;
}

}  // namespace tarv::test
