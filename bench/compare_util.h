// What the side-by-side tools share: blocking socket helpers, a SOCKS5 connect, the loopback targets (a command
// server that sinks or sources N bytes, an echo server), /proc readings of a server process, and the measurements
// made through one client: bulk throughput and CPU per GiB, connections per second and CPU per connection, memory
// per idle connection.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tarv::bench {

using Clock = std::chrono::steady_clock;

// Targets listen here: the servers refuse 127.0.0.1 as a destination.
constexpr char kTargetIp[] = "127.0.0.2";

// ---- small blocking socket helpers ----

inline sockaddr_in Addr(const char* ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

inline int Connect(const char* ip, uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Addr(ip, port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

inline bool SendAll(int fd, const void* data, size_t n) {
  auto p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

inline bool RecvAll(int fd, void* data, size_t n) {
  auto p = static_cast<char*>(data);
  while (n > 0) {
    ssize_t r = recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

inline uint16_t FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = Addr("127.0.0.1", 0);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

inline bool WaitPort(uint16_t port) {
  for (int i = 0; i < 200; ++i) {
    int fd = Connect("127.0.0.1", port);
    if (fd >= 0) {
      close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// SOCKS5 CONNECT to kTargetIp:port through the client on 127.0.0.1:socks; -1 on failure.
inline int SocksConnect(uint16_t socks, uint16_t port) {
  int fd = Connect("127.0.0.1", socks);
  if (fd < 0) return -1;
  const unsigned char hello[] = {5, 1, 0};
  unsigned char req[] = {5, 1, 0, 1, 0, 0, 0, 0, uint8_t(port >> 8), uint8_t(port)};
  inet_pton(AF_INET, kTargetIp, req + 4);
  unsigned char method[2], reply[10];
  if (!SendAll(fd, hello, sizeof hello) || !RecvAll(fd, method, sizeof method) || !SendAll(fd, req, sizeof req) ||
      !RecvAll(fd, reply, sizeof reply) || reply[1] != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// ---- targets: a command server (upload sink / download source) and an echo server ----

inline void ServeCommand(int fd) {
  char cmd;
  uint64_t len;
  if (!RecvAll(fd, &cmd, 1) || !RecvAll(fd, &len, sizeof len)) return void(close(fd));
  std::vector<char> buf(256 * 1024, 'd');
  if (cmd == 'U') {
    while (len > 0) {
      ssize_t r = recv(fd, buf.data(), std::min<uint64_t>(buf.size(), len), 0);
      if (r <= 0) break;
      len -= uint64_t(r);
    }
    SendAll(fd, "OK", 2);
  } else {
    while (len > 0) {
      size_t n = std::min<uint64_t>(buf.size(), len);
      if (!SendAll(fd, buf.data(), n)) break;
      len -= n;
    }
  }
  shutdown(fd, SHUT_WR);
  char sink[64];
  while (recv(fd, sink, sizeof sink, 0) > 0) {}
  close(fd);
}

inline void ServeEcho(int fd) {
  char buf[4096];
  for (;;) {
    ssize_t r = recv(fd, buf, sizeof buf, 0);
    if (r <= 0 || !SendAll(fd, buf, size_t(r))) break;
  }
  close(fd);
}

// A listening socket on the target address and a free port: {descriptor, port}. `flags` go to socket() beside
// SOCK_CLOEXEC (SOCK_NONBLOCK for an epoll target).
inline std::pair<int, uint16_t> ListenOnTarget(int flags = 0) {
  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
  int one = 1;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = Addr(kTargetIp, 0);
  bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(lfd, 4096);
  socklen_t len = sizeof a;
  getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  return {lfd, ntohs(a.sin_port)};
}

inline uint16_t StartTarget(void (*serve)(int)) {
  const auto [listening, port] = ListenOnTarget();
  const int lfd = listening;
  std::thread([lfd, serve] {
    for (;;) {
      int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::thread(serve, fd).detach();
    }
  }).detach();
  return port;
}

// ---- process measurements ----

inline double CpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), {});
  std::istringstream rest(s.substr(s.rfind(')') + 2));
  std::string field;
  uint64_t utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

inline double RssKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6));
  }
  return 0;
}

// Pins the calling process to the CPUs of a list such as "3" or "1,4-5" (nothing when the list is empty).
inline void PinTo(const char* list) {
  if (!list || !*list) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (const char* p = list; *p;) {
    char* end = nullptr;
    const long first = std::strtol(p, &end, 10);
    long last = first;
    if (*end == '-') last = std::strtol(end + 1, &end, 10);
    for (long c = first; c <= last && c >= 0 && c < CPU_SETSIZE; ++c) CPU_SET(int(c), &set);
    p = *end == ',' ? end + 1 : end;
    if (end == p && *p) break;  // not a number: stop rather than loop
  }
  sched_setaffinity(0, sizeof set, &set);
}

// Starts a server (`server` true) or a client with its output in `log`. BENCH_SERVER_CPUS and BENCH_CLIENT_CPUS
// pin the two sides to CPU lists: with the server on CPUs of its own it is the slower side, as on a node whose
// clients are far away, and reads what has piled up on its socket rather than each record as it comes.
inline pid_t Spawn(const std::vector<std::string>& args, const std::string& log, bool server = false) {
  pid_t pid = fork();
  if (pid == 0) {
    PinTo(std::getenv(server ? "BENCH_SERVER_CPUS" : "BENCH_CLIENT_CPUS"));
    FILE* out = freopen(log.c_str(), "w", stderr);
    (void)out;
    dup2(2, 1);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

// ---- the measurements, through one client ----

struct Figures {
  double upMiBs = 0, downMiBs = 0, cpuUp = 0, cpuDown = 0, cpuPerGiB = 0, connsPerSec = 0, cpuUsPerConn = 0,
         idleKiB = 0;
};

inline double Bulk(uint16_t socks, uint16_t commandPort, char cmd, uint64_t bytes) {
  int fd = SocksConnect(socks, commandPort);
  if (fd < 0) return 0;
  std::vector<char> buf(256 * 1024, 'u');
  auto start = Clock::now();
  SendAll(fd, &cmd, 1);
  SendAll(fd, &bytes, sizeof bytes);
  if (cmd == 'U') {
    for (uint64_t left = bytes; left > 0;) {
      size_t n = std::min<uint64_t>(buf.size(), left);
      if (!SendAll(fd, buf.data(), n)) break;
      left -= n;
    }
    char ok[2];
    RecvAll(fd, ok, 2);
  } else {
    for (uint64_t left = bytes; left > 0;) {
      ssize_t r = recv(fd, buf.data(), std::min<uint64_t>(buf.size(), left), 0);
      if (r <= 0) break;
      left -= uint64_t(r);
    }
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  close(fd);
  return double(bytes) / (1024.0 * 1024.0) / secs;
}

inline double ConnsPerSecond(uint16_t socks, uint16_t echoPort, int seconds, int64_t* count) {
  std::atomic<int64_t> done{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  auto start = Clock::now();
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&] {
      const char msg[17] = "0123456789abcdef";
      char back[17];
      while (!stop) {
        int fd = SocksConnect(socks, echoPort);
        if (fd < 0) continue;
        if (SendAll(fd, msg, 17) && RecvAll(fd, back, 17)) ++done;
        close(fd);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (auto& t : workers) t.join();
  *count = done;
  return double(done) / std::chrono::duration<double>(Clock::now() - start).count();
}

// A process's own memory in KiB: the pages only it maps (heap, stacks, private data), not the shared libraries
// or binary text a client of the same program also maps.
inline double PrivateKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  double kib = 0;
  while (std::getline(f, line)) {
    if (line.rfind("Private_Clean:", 0) == 0 || line.rfind("Private_Dirty:", 0) == 0) {
      kib += std::stod(line.substr(line.find(':') + 1));
    }
  }
  return kib;
}

// Private memory once it has stopped moving: a garbage-collected runtime keeps handing pages back for a while
// after a burst. Samples every 200 ms until two readings in a row agree within 0.5 % (at least 32 KiB), or 10 s.
// `read` gives the figure: private memory unless another reader (RssKiB) is named.
inline double SettledKiB(pid_t pid, double (*read)(pid_t) = PrivateKiB) {
  double last = read(pid);
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const double now = read(pid);
    if (std::abs(now - last) <= std::max(32.0, last * 0.005)) return now;
    last = now;
  }
  return last;
}

// Memory per idle connection, as the slope of the server's settled private memory over the count of connections
// held open: `count` connections opened in four equal batches, each fully authenticated and having echoed one
// byte, the memory read after every batch and a least-squares line fitted through the four readings. A single
// before/after difference measured mostly what a runtime gave back or reused in between (the peer's reading
// came out negative); the slope over several counts cancels that and any one-time start-up cost.
inline double IdleKiBPerConn(pid_t server, uint16_t socks, uint16_t echoPort, int count) {
  constexpr int kBatches = 4;
  const int batch = std::max(1, count / kBatches);
  std::vector<int> fds;
  std::vector<double> held, kib;
  for (int b = 0; b < kBatches; ++b) {
    for (int i = 0; i < batch; ++i) {
      int fd = SocksConnect(socks, echoPort);
      char c = 'i';
      if (fd < 0 || !SendAll(fd, &c, 1) || !RecvAll(fd, &c, 1)) {
        std::fprintf(stderr, "idle connection %zu failed\n", fds.size());
        if (fd >= 0) close(fd);
        break;
      }
      fds.push_back(fd);
    }
    held.push_back(double(fds.size()));
    kib.push_back(SettledKiB(server));
  }
  std::fprintf(stderr, "pid %d private KiB by idle connections held:", int(server));
  for (size_t i = 0; i < held.size(); ++i) std::fprintf(stderr, " %.0f:%.0f", held[i], kib[i]);
  std::fprintf(stderr, "\n");
  for (int fd : fds) close(fd);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  double mx = 0, my = 0;
  for (size_t i = 0; i < held.size(); ++i) mx += held[i] / double(held.size()), my += kib[i] / double(held.size());
  double sxy = 0, sxx = 0;
  for (size_t i = 0; i < held.size(); ++i)
    sxy += (held[i] - mx) * (kib[i] - my), sxx += (held[i] - mx) * (held[i] - mx);
  return sxx > 0 ? sxy / sxx : 0;
}

inline Figures Measure(pid_t server, uint16_t socks, uint16_t commandPort, uint16_t echoPort, uint64_t mib, int seconds,
                       int idle) {
  Figures f;
  // Idle memory first, while the server is a fresh process: after the bulk and churn steps both servers hold
  // freed memory that new connections reuse, which hid most of their cost.
  f.idleKiB = IdleKiBPerConn(server, socks, echoPort, idle);
  const uint64_t bytes = mib * 1024 * 1024;
  const double gib = double(mib) / 1024.0;
  const double cpu0 = CpuSeconds(server);
  f.upMiBs = Bulk(socks, commandPort, 'U', bytes);
  const double cpu1 = CpuSeconds(server);
  f.downMiBs = Bulk(socks, commandPort, 'D', bytes);
  const double cpu2 = CpuSeconds(server);
  f.cpuUp = (cpu1 - cpu0) / gib;
  f.cpuDown = (cpu2 - cpu1) / gib;
  f.cpuPerGiB = (cpu2 - cpu0) / (2.0 * gib);
  int64_t conns = 0;
  const double cpu3 = CpuSeconds(server);
  f.connsPerSec = ConnsPerSecond(socks, echoPort, seconds, &conns);
  f.cpuUsPerConn = conns > 0 ? (CpuSeconds(server) - cpu3) * 1e6 / double(conns) : 0;
  return f;
}

}  // namespace tarv::bench

// A self-signed P-256 certificate for "localhost" in `dir` (created if need be): {certificate, key}; empty paths
// when openssl fails.
inline std::pair<std::string, std::string> MakeBenchCert(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  const std::string cert = dir / "cert.pem", key = dir / "key.pem";
  const std::string gen =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost -keyout " +
      key + " -out " + cert + " 2>/dev/null";
  if (std::system(gen.c_str()) != 0) return {};
  return {cert, key};
}
