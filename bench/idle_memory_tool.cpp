// What idle connections cost tarv's VLESS server, and whether a burst's memory goes back to the system after it:
//   - KiB per idle authenticated connection, over plain TCP and over TLS: the slope of the server's settled private
//     memory over K/4, K/2, 3K/4 and K connections held open, each having echoed one byte (as the other tools);
//   - the burst: the server's settled RSS before, with N connections open at once (each authenticated and having
//     echoed a byte), and a minute after all of them closed.
//
// The server runs in a child process (`idle_memory_tool serve tcp|tls PORT CERT KEY`) with the allocator set up
// and the memory trimmer started as the binary does, so the burst figure is the binary's. The clients are this
// process's own (raw VLESS, OpenSSL for TLS) so that thousands of them cost little; the echo target is one epoll
// thread of this process.
//
// Usage: idle_memory_tool [idle connections=1000] [burst connections=9000] [seconds after the burst=60]
#include <malloc.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <uuid/uuid.h>

#include <cctype>
#include <filesystem>
#include <memory>
#include <mutex>

#include "compare_util.h"
#include "panel/paneldata/paneldata.h"
#include "server/vless/vless_server.h"
#include "util/config/config.h"
#include "util/memory_trim.h"
#include "util/network/io_pool.h"

namespace {

using namespace tarv::bench;
namespace fs = std::filesystem;

constexpr char kUuid[] = "b831381d-6324-4d53-ad4f-8cda48b30811";

int Serve(bool tls, uint16_t port, const std::string& cert, const std::string& key) {
  tarv::util::TuneAllocator();
  rlimit nofile{};
  getrlimit(RLIMIT_NOFILE, &nofile);
  nofile.rlim_cur = nofile.rlim_max;
  setrlimit(RLIMIT_NOFILE, &nofile);
  namespace config = tarv::config;
  config::Set("type", "sspanel-uim");
  config::Set("server_type", "v2ray");
  config::Set("vless", "true");
  config::Set("listen", "127.0.0.1");
  config::Set("cert_file", cert);
  config::Set("key_file", key);
  config::Set("allowed_networks", "127.0.0.2/32");  // the echo target
  auto server = std::make_shared<tarv::server::vless::VLESSServer>(tarv::util::network::IoPool::Global());
  auto node = std::make_shared<tarv::panel::paneldata::Node>();
  node->OriginServer = "bench";
  node->Port = port;
  node->StreamType = "tcp";
  node->IsTls = tls;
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
  tarv::util::StartMemoryTrimmer();
  if (std::getenv("IDLE_MEMORY_MALLINFO")) {
    // What malloc holds in use and free, every 5 s: tells memory still used from memory not given back.
    std::thread([] {
      for (;;) {
        const struct mallinfo2 m = mallinfo2();
        std::fprintf(stderr, "mallinfo: arena %zu KiB, in use %zu KiB, free %zu KiB, mmapped %zu KiB\n",
                     m.arena >> 10, m.uordblks >> 10, m.fordblks >> 10, m.hblkhd >> 10);
        std::this_thread::sleep_for(std::chrono::seconds(5));
      }
    }).detach();
  }
  pause();
  return 0;
}

// An echo target on 127.0.0.2 served by one epoll thread, so that thousands of target connections cost no threads.
uint16_t StartEpollEcho() {
  const auto [listening, port] = ListenOnTarget(SOCK_NONBLOCK);
  const int lfd = listening;
  std::thread([lfd] {
    int ep = epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{EPOLLIN, {.fd = lfd}};
    epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev);
    epoll_event events[256];
    char buf[4096];
    for (;;) {
      int n = epoll_wait(ep, events, 256, -1);
      for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        if (fd == lfd) {
          for (int c; (c = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;) {
            epoll_event cev{EPOLLIN, {.fd = c}};
            epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
          }
          continue;
        }
        ssize_t r = recv(fd, buf, sizeof buf, 0);
        if (r > 0) {
          SendAll(fd, buf, size_t(r));  // a byte or two: the socket takes it
        } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
          close(fd);
        }
      }
    }
  }).detach();
  return port;
}

std::string Request(uint16_t port) {
  uuid_t u;
  uuid_parse(kUuid, u);
  return std::string(1, '\0') + std::string(reinterpret_cast<const char*>(u), 16) +
         std::string{'\0', 1, char(port >> 8), char(port & 0xff), 1, 127, 0, 0, 2, 'i'};
}

// One client connection, authenticated and having echoed a byte; closed with the object.
struct Client {
  int fd = -1;
  SSL* ssl = nullptr;
  ~Client() {
    if (ssl) SSL_free(ssl);
    if (fd >= 0) close(fd);
  }
};

std::unique_ptr<Client> Open(SSL_CTX* ctx, uint16_t serverPort, uint16_t echoPort) {
  auto c = std::make_unique<Client>();
  c->fd = Connect("127.0.0.1", serverPort);
  if (c->fd < 0) return nullptr;
  const std::string req = Request(echoPort);
  char reply[3];
  if (ctx) {
    c->ssl = SSL_new(ctx);
    SSL_set_fd(c->ssl, c->fd);
    SSL_set_tlsext_host_name(c->ssl, "localhost");
    if (SSL_connect(c->ssl) != 1 || SSL_write(c->ssl, req.data(), int(req.size())) != int(req.size())) return nullptr;
    size_t got = 0;
    while (got < sizeof reply) {
      int r = SSL_read(c->ssl, reply + got, int(sizeof reply - got));
      if (r <= 0) return nullptr;
      got += size_t(r);
    }
  } else if (!SendAll(c->fd, req.data(), req.size()) || !RecvAll(c->fd, reply, sizeof reply)) {
    return nullptr;
  }
  return reply[2] == 'i' ? std::move(c) : nullptr;
}

// Opens `count` clients with 4 threads; stops early at the first failure.
void OpenMany(std::vector<std::unique_ptr<Client>>& out, int count, SSL_CTX* ctx, uint16_t serverPort,
              uint16_t echoPort) {
  std::mutex mu;
  std::atomic<int> left{count};
  std::atomic<bool> failed{false};
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&] {
      while (!failed && left.fetch_sub(1) > 0) {
        auto c = Open(ctx, serverPort, echoPort);
        if (!c) {
          failed = true;
          break;
        }
        std::lock_guard lock(mu);
        out.push_back(std::move(c));
      }
    });
  }
  for (auto& t : workers) t.join();
  if (failed) std::fprintf(stderr, "a connection failed after %zu\n", out.size());
}

// With IDLE_MEMORY_MAPS set: the server's mappings holding most RSS, to see where memory stays.
void PrintTopMappings(pid_t pid) {
  if (!std::getenv("IDLE_MEMORY_MAPS")) return;
  std::ifstream f("/proc/" + std::to_string(pid) + "/smaps");
  std::vector<std::pair<long, std::string>> rows;
  std::string line;
  while (std::getline(f, line)) {
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < 16) {
      rows.emplace_back(0, line);
    } else if (line.rfind("Rss:", 0) == 0 && !rows.empty()) {
      rows.back().first = std::stol(line.substr(4));
    }
  }
  std::sort(rows.begin(), rows.end(), [](auto& a, auto& b) { return a.first > b.first; });
  for (size_t i = 0; i < rows.size() && i < 8; ++i)
    std::fprintf(stderr, "  %8ld KiB  %s\n", rows[i].first, rows[i].second.c_str());
}

struct Result {
  double idleKiB = 0;
  double before = 0, peak = 0, after = 0;  // RSS MiB
};

Result Run(bool tls, const std::string& cert, const std::string& key, const fs::path& dir, uint16_t echoPort, int idle,
           int burst, int afterSeconds) {
  Result r;
  const uint16_t port = FreePort();
  const pid_t server = Spawn({"/proc/self/exe", "serve", tls ? "tls" : "tcp", std::to_string(port), cert, key},
                             dir / (tls ? "tls.log" : "tcp.log"));
  SSL_CTX* ctx = tls ? SSL_CTX_new(TLS_client_method()) : nullptr;
  if (!WaitPort(port)) {
    std::fprintf(stderr, "the server did not start; log in %s\n", dir.c_str());
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    return r;
  }
  {
    // Idle slope, while the server is fresh.
    std::vector<std::unique_ptr<Client>> held;
    std::vector<double> counts, kib;
    for (int b = 1; b <= 4; ++b) {
      OpenMany(held, idle / 4, ctx, port, echoPort);
      counts.push_back(double(held.size()));
      kib.push_back(SettledKiB(server));
    }
    double mx = 0, my = 0;
    for (size_t i = 0; i < counts.size(); ++i) mx += counts[i] / 4, my += kib[i] / 4;
    double sxy = 0, sxx = 0;
    for (size_t i = 0; i < counts.size(); ++i)
      sxy += (counts[i] - mx) * (kib[i] - my), sxx += (counts[i] - mx) * (counts[i] - mx);
    r.idleKiB = sxx > 0 ? sxy / sxx : 0;
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  r.before = SettledKiB(server, RssKiB) / 1024;
  {
    std::vector<std::unique_ptr<Client>> held;
    held.reserve(size_t(burst));
    OpenMany(held, burst, ctx, port, echoPort);
    r.peak = SettledKiB(server, RssKiB) / 1024;
    std::fprintf(stderr, "%s: %zu connections held, RSS %.1f MiB\n", tls ? "tls" : "tcp", held.size(), r.peak);
  }
  std::this_thread::sleep_for(std::chrono::seconds(afterSeconds));
  r.after = SettledKiB(server, RssKiB) / 1024;
  PrintTopMappings(server);
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  if (ctx) SSL_CTX_free(ctx);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "serve")
    return Serve(std::string(argv[2]) == "tls", uint16_t(std::atoi(argv[3])), argv[4], argv[5]);
  if (argc == 5 && std::string(argv[1]) == "hold") {
    // For profiling a server started by hand (`serve`, under heaptrack say): N clients held for 10 s.
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
    signal(SIGPIPE, SIG_IGN);
    SSL_CTX* ctx = std::string(argv[2]) == "tls" ? SSL_CTX_new(TLS_client_method()) : nullptr;
    std::vector<std::unique_ptr<Client>> held;
    OpenMany(held, std::atoi(argv[4]), ctx, uint16_t(std::atoi(argv[3])), StartEpollEcho());
    std::fprintf(stderr, "%zu held\n", held.size());
    std::this_thread::sleep_for(std::chrono::seconds(10));
    return 0;
  }
  const int idle = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int burst = argc > 2 ? std::atoi(argv[2]) : 9000;
  const int afterSeconds = argc > 3 ? std::atoi(argv[3]) : 60;
  signal(SIGPIPE, SIG_IGN);
  rlimit nofile{};
  getrlimit(RLIMIT_NOFILE, &nofile);
  nofile.rlim_cur = nofile.rlim_max;
  setrlimit(RLIMIT_NOFILE, &nofile);

  const fs::path dir = fs::temp_directory_path() / ("idle_memory_bench." + std::to_string(getpid()));
  const auto [cert, key] = MakeBenchCert(dir);
  if (cert.empty()) return std::fprintf(stderr, "openssl failed\n"), 1;
  const uint16_t echoPort = StartEpollEcho();
  std::printf("VLESS server: %d idle connections for the slope, a burst of %d, RSS read %d s after it\n", idle, burst,
              afterSeconds);
  std::printf("%-5s %18s %15s %13s %15s %16s\n", "", "KiB per idle conn", "RSS before MiB", "RSS peak MiB",
              "RSS after MiB", "after - before");
  for (bool tls : {false, true}) {
    const Result r = Run(tls, cert, key, dir, echoPort, idle, burst, afterSeconds);
    std::printf("%-5s %18.2f %15.1f %13.1f %15.1f %16.1f\n", tls ? "tls" : "tcp", r.idleKiB, r.before, r.peak, r.after,
                r.after - r.before);
    std::fflush(stdout);
  }
  fs::remove_all(dir);
  return 0;
}
