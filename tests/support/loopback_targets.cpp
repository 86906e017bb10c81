/*
 * Runs TCP echo, UDP echo and canned-reply servers for tests, and counts descriptors and
 * connections through /proc. Each target binds a kernel-chosen port, spawns its accept or receive
 * coroutine and runs its io_context on one thread of its own; the destructor stops the context and
 * joins that thread. The coroutines hold references to the target's members, so they must not run
 * past its lifetime. The counting functions do not depend on the targets.
 */
#include "support/loopback_targets.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace tarv::test {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using udp = net::ip::udp;

namespace {

// Makes an awaited call return its error code as a value, so a closed socket ends a loop through a
// test of ec and not through an exception.
constexpr auto kTuple = net::as_tuple(net::use_awaitable);

net::awaitable<void> Echo(tcp::socket s, std::atomic<int>& open) {
  ++open;
  char buf[16384];
  bool first = true;
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(net::buffer(buf), kTuple);
    if (ec) break;
    // Looked for in the first read alone: "BIG 5000" is 8 bytes, so the 4 after the prefix are
    // parsed and 5000 'x' bytes go back. The request must arrive whole in that read.
    if (first && n > 4 && std::memcmp(buf, "BIG ", 4) == 0) {  // "BIG <n>": n bytes back, then close
      const std::string big(std::stoul(std::string(buf + 4, n - 4)), 'x');
      co_await net::async_write(s, net::buffer(big), kTuple);
      break;
    }
    first = false;
    auto [wec, wn] = co_await net::async_write(s, net::buffer(buf, n), kTuple);
    if (wec) break;
  }
  --open;
}

net::awaitable<void> AcceptEcho(tcp::acceptor& acceptor, std::atomic<int>& accepted, std::atomic<int>& open) {
  for (;;) {
    auto [ec, s] = co_await acceptor.async_accept(kTuple);
    if (ec) co_return;
    ++accepted;
    net::co_spawn(acceptor.get_executor(), Echo(std::move(s), open), net::detached);
  }
}

net::awaitable<void> EchoUdp(udp::socket& socket, std::atomic<int>& received) {
  // Larger than the biggest UDP payload over IPv4, so a datagram is echoed uncut.
  char buf[65536];
  for (;;) {
    udp::endpoint from;
    auto [ec, n] = co_await socket.async_receive_from(net::buffer(buf), from, kTuple);
    if (ec == net::error::operation_aborted) co_return;
    if (ec) continue;
    ++received;
    co_await socket.async_send_to(net::buffer(buf, n), from, kTuple);
  }
}

net::awaitable<void> Reply(tcp::socket s, std::mutex& mu, std::vector<std::string>& received) {
  size_t index;
  {
    std::lock_guard lock(mu);
    // The slot is kept as an index because a new connection may grow the vector and move its
    // strings. The mutex is there for received(), which copies from the caller's thread, and it is
    // released before each co_await.
    index = received.size();
    received.emplace_back();
  }
  char buf[16384];
  bool replied = false;
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(net::buffer(buf), kTuple);
    if (n > 0) {
      std::lock_guard lock(mu);
      received[index].append(buf, n);
    }
    if (ec) co_return;
    if (!replied) {
      replied = true;
      co_await net::async_write(s, net::buffer(HttpReplyTarget::kReply, sizeof HttpReplyTarget::kReply - 1), kTuple);
    }
  }
}

net::awaitable<void> AcceptReply(tcp::acceptor& acceptor, std::mutex& mu, std::vector<std::string>& received) {
  for (;;) {
    auto [ec, s] = co_await acceptor.async_accept(kTuple);
    if (ec) co_return;
    net::co_spawn(acceptor.get_executor(), Reply(std::move(s), mu, received), net::detached);
  }
}

}  // namespace

TcpEchoTarget::TcpEchoTarget(const std::string& ip)
    : acceptor_(ctx_, tcp::endpoint(net::ip::make_address(ip), 0)), ip_(ip) {
  port_ = acceptor_.local_endpoint().port();
  // Spawned before the thread starts, since run() returns at once when the context has no work.
  net::co_spawn(ctx_, AcceptEcho(acceptor_, accepted_, open_), net::detached);
  thread_ = std::thread([this] { ctx_.run(); });
}

TcpEchoTarget::~TcpEchoTarget() {
  ctx_.stop();
  thread_.join();
}

UdpEchoTarget::UdpEchoTarget(const std::string& ip)
    : socket_(ctx_, udp::endpoint(net::ip::make_address(ip), 0)), ip_(ip) {
  port_ = socket_.local_endpoint().port();
  net::co_spawn(ctx_, EchoUdp(socket_, received_), net::detached);
  thread_ = std::thread([this] { ctx_.run(); });
}

UdpEchoTarget::~UdpEchoTarget() {
  ctx_.stop();
  thread_.join();
}

HttpReplyTarget::HttpReplyTarget(const std::string& ip)
    : acceptor_(ctx_, tcp::endpoint(net::ip::make_address(ip), 0)), ip_(ip) {
  port_ = acceptor_.local_endpoint().port();
  net::co_spawn(ctx_, AcceptReply(acceptor_, mu_, received_), net::detached);
  thread_ = std::thread([this] { ctx_.run(); });
}

HttpReplyTarget::~HttpReplyTarget() {
  ctx_.stop();
  thread_.join();
}

std::vector<std::string> HttpReplyTarget::received() const {
  std::lock_guard lock(mu_);
  return received_;
}

namespace {

int EntriesIn(const std::string& dir) {
  int n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

}  // namespace

// The count includes the descriptor that the directory walk itself holds, so it suits comparing
// two counts better than reading one alone.
int OpenDescriptorCount() { return EntriesIn("/proc/self/fd"); }

int OpenDescriptorCount(pid_t pid) { return EntriesIn("/proc/" + std::to_string(pid) + "/fd"); }

namespace {

// Descriptors of `pid` that are TCP connections (not listening sockets) whose local (or remote) port is `port`,
// from the process's own view of the TCP tables.
int ConnectionCount(pid_t pid, uint16_t port, bool remote) {
  const std::string proc = "/proc/" + std::to_string(pid);
  // The tables list the sockets of the process's whole network namespace, so the inodes gathered
  // here are matched against its own descriptors below.
  std::set<std::string> inodes;
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    std::ifstream in(proc + table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, peer, state, queues, timer, retransmits, uid, timeouts, inode;
      fields >> slot >> local >> peer >> state >> queues >> timer >> retransmits >> uid >> timeouts >> inode;
      const std::string& end = remote ? peer : local;
      const size_t colon = end.rfind(':');
      if (colon == std::string::npos || state == "0A") continue;  // 0A: listening
      // Ports are hexadecimal: "0100007F:1F90" ends in 1F90, which is 8080.
      if (std::stoul(end.substr(colon + 1), nullptr, 16) == port) inodes.insert(inode);
    }
  }
  int n = 0;
  std::error_code ec;
  // With the error code overload, a process that is already gone gives an empty walk and a count
  // of 0.
  for (auto& e : std::filesystem::directory_iterator(proc + "/fd", ec)) {
    const auto target = std::filesystem::read_symlink(e.path(), ec).string();
    if (ec || !target.starts_with("socket:[")) continue;
    // "socket:[12345]" has 14 characters; dropping the 8 in front and the closing bracket leaves
    // the 5 digits. Two descriptors on one socket count as two.
    n += inodes.count(target.substr(8, target.size() - 9)) ? 1 : 0;
  }
  return n;
}

}  // namespace

// An accepted connection keeps the listening port as its local port, while the connecting end sees
// that port as the remote one.
int AcceptedConnectionCount(pid_t pid, uint16_t port) { return ConnectionCount(pid, port, false); }

int ConnectionsToPortCount(pid_t pid, uint16_t port) { return ConnectionCount(pid, port, true); }

}  // namespace tarv::test
