// tarv's VMess server against Debian's `v2ray` as a VMess server, in one run, with the same client (Debian's
// `v2ray`, VMess outbound behind a SOCKS5 inbound on loopback) and the same targets, for AEAD authentication over
// TCP (alterId 0), legacy authentication over TCP (alterId 4) and AEAD over WebSocket and TLS, all aes-128-gcm:
//   - bulk throughput, client to target and target to client (one connection, N MiB each way);
//   - server CPU seconds per GiB moved (utime + stime of the server process over both bulk runs);
//   - new connections per second (connect, 17 bytes echoed, close; 4 workers for S seconds) and the server's CPU
//     microseconds per connection meanwhile;
//   - server memory per idle authenticated connection (RSS with K connections open, each having relayed one
//     echo, minus the RSS before, divided by K).
// Then the cost of the legacy hash table in this process: 1000 users with alterId 4 at W 70, the memory and the
// time of one full round of generation.
//
// tarv's server runs in a child process of this tool (`vmess_tool serve ...`): the same VMessServer and IoPool
// the binary runs, fed one user directly instead of through a panel.
//
// Usage: vmess_tool [MiB each way=256] [seconds of connection churn=5] [idle connections=1000] [modes=aead,legacy,wstls]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "panel/paneldata/paneldata.h"
#include "server/vmess/vmess_server.h"
#include "util/clock.h"
#include "util/config/config.h"
#include "util/network/io_pool.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr char kUuid[] = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr char kTargetIp[] = "127.0.0.2";

// ---- small blocking socket helpers ----

sockaddr_in Addr(const char* ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

int Connect(const char* ip, uint16_t port) {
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

bool SendAll(int fd, const void* data, size_t n) {
  auto p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

bool RecvAll(int fd, void* data, size_t n) {
  auto p = static_cast<char*>(data);
  while (n > 0) {
    ssize_t r = recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

uint16_t FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = Addr("127.0.0.1", 0);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

bool WaitPort(uint16_t port) {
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
int SocksConnect(uint16_t socks, uint16_t port) {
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

void ServeCommand(int fd) {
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
  while (recv(fd, sink, sizeof sink, 0) > 0) {
  }
  close(fd);
}

void ServeEcho(int fd) {
  char buf[4096];
  for (;;) {
    ssize_t r = recv(fd, buf, sizeof buf, 0);
    if (r <= 0 || !SendAll(fd, buf, size_t(r))) break;
  }
  close(fd);
}

uint16_t StartTarget(void (*serve)(int)) {
  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = Addr(kTargetIp, 0);
  bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(lfd, 4096);
  socklen_t len = sizeof a;
  getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  std::thread([lfd, serve] {
    for (;;) {
      int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::thread(serve, fd).detach();
    }
  }).detach();
  return ntohs(a.sin_port);
}

// ---- process measurements ----

double CpuSeconds(pid_t pid) {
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

double RssKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6));
  }
  return 0;
}

pid_t Spawn(const std::vector<std::string>& args, const std::string& log) {
  pid_t pid = fork();
  if (pid == 0) {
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

double Bulk(uint16_t socks, uint16_t commandPort, char cmd, uint64_t bytes) {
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

double ConnsPerSecond(uint16_t socks, uint16_t echoPort, int seconds, int64_t* count) {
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

double IdleKiBPerConn(pid_t server, uint16_t socks, uint16_t echoPort, int count) {
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double before = RssKiB(server);
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    int fd = SocksConnect(socks, echoPort);
    char c = 'i';
    if (fd < 0 || !SendAll(fd, &c, 1) || !RecvAll(fd, &c, 1)) {
      std::fprintf(stderr, "idle connection %d failed\n", i);
      break;
    }
    fds.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double after = RssKiB(server);
  for (int fd : fds) close(fd);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  return fds.empty() ? 0 : (after - before) / double(fds.size());
}

Figures Measure(pid_t server, uint16_t socks, uint16_t commandPort, uint16_t echoPort, uint64_t mib, int seconds,
                int idle) {
  Figures f;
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
  f.idleKiB = IdleKiBPerConn(server, socks, echoPort, idle);
  return f;
}

// ---- tarv's server in a child process ----

int Serve(uint16_t port, int alterId, bool ws, const std::string& cert, const std::string& key) {
  namespace config = tarv::config;
  config::Set("type", "sspanel-uim");
  config::Set("server_type", "v2ray");
  config::Set("vmess_aead", "true");
  config::Set("listen", "127.0.0.1");
  config::Set("cert_file", cert);
  config::Set("key_file", key);
  auto server = std::make_shared<tarv::server::vmess::VMessServer>(tarv::util::network::IoPool::Global());
  auto node = std::make_shared<tarv::panel::paneldata::Node>();
  node->OriginServer = "bench";
  node->Port = port;
  node->AlterId = alterId;
  node->StreamType = ws ? "ws" : "tcp";
  node->IsTls = ws;
  node->Path = "/ws";
  server->Init(node);
  tarv::panel::paneldata::User user;
  user.Id = 1;
  user.Uuid = kUuid;
  server->UpdateUsers(std::vector<tarv::panel::paneldata::User>{user});
  auto started = server->StartServer();
  if (!started) {
    std::fprintf(stderr, "start failed: %s\n", started.error().c_str());
    return 1;
  }
  pause();
  return 0;
}

// The legacy table for 1000 users with alterId 4 at W 70: memory and one full round of generation.
void HashTableCost() {
  namespace config = tarv::config;
  config::Set("type", "sspanel-uim");
  tarv::util::network::IoPool pool(1);
  auto server = std::make_shared<tarv::server::vmess::VMessServer>(pool);
  auto node = std::make_shared<tarv::panel::paneldata::Node>();
  node->AlterId = 4;
  server->Init(node);
  std::vector<tarv::panel::paneldata::User> users;
  for (int i = 1; i <= 1000; ++i) {
    tarv::panel::paneldata::User u;
    u.Id = i;
    char uuid[40];
    std::snprintf(uuid, sizeof uuid, "b831381d-6324-4d53-ad4f-%012d", i);
    u.Uuid = uuid;
    users.push_back(u);
  }
  server->UpdateUsers(users);
  const double before = RssKiB(getpid());
  const uint32_t now = tarv::util::UnixNow();
  const uint32_t w = server->HashWindow();
  auto start = Clock::now();
  // As one round of the generation thread does it: the window split between two threads.
  std::thread half([&] { server->GenerateAuthRange(now - w, now); });
  server->GenerateAuthRange(now + 1, now + w);
  half.join();
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  const double after = RssKiB(getpid());
  start = Clock::now();
  server->GenerateAuthRange(now + w + 1, now + w + 10);
  const double round = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("legacy table, 1000 users x alterId 4, W %u: %zu entries, %.1f MiB (%.0f bytes/entry), first round "
              "%.2f s (two threads), a 10-second round %.3f s\n",
              w, server->AuthMap().Size(), (after - before) / 1024.0,
              (after - before) * 1024.0 / double(server->AuthMap().Size()), secs, round);
}

void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

std::string Stream(bool ws, const std::string& cert, const std::string& key, bool server) {
  if (!ws) return R"({"network":"tcp"})";
  const std::string tls = server ? R"({"certificates":[{"certificateFile":")" + cert + R"(","keyFile":")" + key + R"("}]})"
                                 : R"({"allowInsecure":true,"serverName":"localhost"})";
  return R"({"network":"ws","security":"tls","tlsSettings":)" + tls + R"(,"wsSettings":{"path":"/ws"}})";
}

std::string ClientConfig(uint16_t socks, uint16_t server, int alterId, bool ws) {
  return R"({"log":{"loglevel":"none"},"inbounds":[{"listen":"127.0.0.1","port":)" + std::to_string(socks) +
         R"(,"protocol":"socks","settings":{"auth":"noauth"}}],"outbounds":[{"protocol":"vmess","settings":{"vnext":)"
         R"([{"address":"127.0.0.1","port":)" + std::to_string(server) + R"(,"users":[{"id":")" + kUuid +
         R"(","alterId":)" + std::to_string(alterId) + R"(,"security":"aes-128-gcm"}]}]},"streamSettings":)" +
         Stream(ws, "", "", false) + "}]}";
}

std::string PeerConfig(uint16_t port, int alterId, bool ws, const std::string& cert, const std::string& key) {
  return R"({"log":{"loglevel":"none"},"inbounds":[{"listen":"127.0.0.1","port":)" + std::to_string(port) +
         R"(,"protocol":"vmess","settings":{"clients":[{"id":")" + kUuid + R"(","alterId":)" + std::to_string(alterId) +
         R"(}]},"streamSettings":)" + Stream(ws, cert, key, true) + R"(}],"outbounds":[{"protocol":"freedom"}]})";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 7 && std::string(argv[1]) == "serve") {
    return Serve(uint16_t(std::atoi(argv[2])), std::atoi(argv[3]), std::string(argv[4]) == "ws", argv[5], argv[6]);
  }
  const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 5;
  const int idle = argc > 3 ? std::atoi(argv[3]) : 1000;
  const std::string modes = argc > 4 ? argv[4] : "aead,legacy,wstls";
  signal(SIGPIPE, SIG_IGN);

  const fs::path dir = fs::temp_directory_path() / ("vmess_bench." + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string cert = dir / "cert.pem", key = dir / "key.pem";
  const std::string gen = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "
                          "/CN=localhost -keyout " + key + " -out " + cert + " 2>/dev/null";
  if (std::system(gen.c_str()) != 0) return std::fprintf(stderr, "openssl failed\n"), 1;
  const uint16_t commandPort = StartTarget(ServeCommand), echoPort = StartTarget(ServeEcho);
  std::printf("bulk %llu MiB each way, %d s of connection churn, %d idle connections; client: Debian v2ray, "
              "aes-128-gcm\n", (unsigned long long)mib, seconds, idle);
  int rc = 0;
  for (const std::string mode : {"aead", "legacy", "wstls"}) {
    if (modes.find(mode) == std::string::npos) continue;
    const int alterId = mode == "legacy" ? 4 : 0;
    const bool ws = mode == "wstls";
    const uint16_t tarvPort = FreePort(), peerPort = FreePort();
    const pid_t tarv = Spawn({"/proc/self/exe", "serve", std::to_string(tarvPort), std::to_string(alterId),
                              ws ? "ws" : "tcp", cert, key}, dir / ("tarv-" + mode + ".log"));
    WriteFile(dir / "server.json", PeerConfig(peerPort, alterId, ws, cert, key));
    const pid_t peer = Spawn({"/usr/bin/v2ray", "-config", dir / "server.json"}, dir / ("peer-" + mode + ".log"));
    const uint16_t tarvSocks = FreePort(), peerSocks = FreePort();
    WriteFile(dir / ("client-tarv-" + mode + ".json"), ClientConfig(tarvSocks, tarvPort, alterId, ws));
    WriteFile(dir / ("client-peer-" + mode + ".json"), ClientConfig(peerSocks, peerPort, alterId, ws));
    const pid_t c1 = Spawn({"/usr/bin/v2ray", "-config", dir / ("client-tarv-" + mode + ".json")}, dir / "c1.log");
    const pid_t c2 = Spawn({"/usr/bin/v2ray", "-config", dir / ("client-peer-" + mode + ".json")}, dir / "c2.log");
    if (!WaitPort(tarvPort) || !WaitPort(peerPort) || !WaitPort(tarvSocks) || !WaitPort(peerSocks)) {
      std::fprintf(stderr, "a server or client did not start; logs in %s\n", dir.c_str());
      rc = 1;
    } else {
      const Figures g = Measure(peer, peerSocks, commandPort, echoPort, mib, seconds, idle);
      const Figures t = Measure(tarv, tarvSocks, commandPort, echoPort, mib, seconds, idle);
      std::printf("\n%-26s %12s %12s %8s %s   [%s]\n", "", "v2ray", "tarv", "ratio", "target", mode.c_str());
      auto row = [](const char* name, double peerValue, double ours, const char* target) {
        std::printf("%-26s %12.2f %12.2f %8.2f %s\n", name, peerValue, ours, peerValue > 0 ? ours / peerValue : 0,
                    target);
      };
      row("upload MiB/s", g.upMiBs, t.upMiBs, ">= 1.0");
      row("download MiB/s", g.downMiBs, t.downMiBs, ">= 1.0");
      row("server CPU s/GiB", g.cpuPerGiB, t.cpuPerGiB, "<= 0.7");
      row("  of which upload", g.cpuUp, t.cpuUp, "");
      row("  of which download", g.cpuDown, t.cpuDown, "");
      row("connections/s", g.connsPerSec, t.connsPerSec, ">= 1.2");
      row("server CPU us/connection", g.cpuUsPerConn, t.cpuUsPerConn, "<= 0.8");
      row("KiB per idle connection", g.idleKiB, t.idleKiB, "<= 0.5");
      std::fflush(stdout);
    }
    for (pid_t p : {c1, c2, peer, tarv}) kill(p, SIGTERM);
    for (pid_t p : {c1, c2, peer, tarv}) waitpid(p, nullptr, 0);
  }
  if (modes.find("hashes") != std::string::npos || argc <= 4) HashTableCost();
  fs::remove_all(dir);
  return rc;
}
