// tarv's Trojan server against the Debian `trojan` program in server mode, in one run, with the same client (the
// Debian `trojan` program in client mode, SOCKS5 on loopback) and the same targets:
//   - bulk throughput, client to target and target to client (one connection, N MiB each way);
//   - server CPU seconds per GiB moved (utime + stime of the server process over both bulk runs);
//   - new connections per second (connect, 17 bytes echoed, close; 4 workers for S seconds) and the server's CPU
//     microseconds per connection meanwhile;
//   - server memory per idle authenticated connection, measured first while the server is fresh: the slope of its
//     private memory (smaps_rollup, settled) over K/4, K/2, 3K/4 and K connections held open, each having
//     relayed one echo.
//
// tarv's server runs in a child process of this tool (`trojan_tool serve ...`): the same TrojanServer and IoPool
// the binary runs, fed one user directly instead of through a panel.
//
// Usage: trojan_tool [MiB each way=512] [seconds of connection churn=5] [idle connections=1000]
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

#include "compare_util.h"
#include "panel/paneldata/paneldata.h"
#include "server/trojan/trojan_server.h"
#include "util/config/config.h"
#include "util/network/io_pool.h"

namespace {

using namespace tarv::bench;
namespace fs = std::filesystem;

constexpr char kPassword[] = "bench-password";

// ---- tarv's server in a child process ----

int Serve(uint16_t port, const std::string& cert, const std::string& key) {
  namespace config = tarv::config;
  config::IsTrojan = true;
  config::Set("server_type", "trojan");
  config::Set("listen", "127.0.0.1");
  config::Set("allowed_networks", "127.0.0.2/31,127.0.0.4/32");  // the targets
  config::Set("cert_file", cert);
  config::Set("key_file", key);
  auto server = std::make_shared<tarv::server::trojan::TrojanServer>(tarv::util::network::IoPool::Global());
  auto node = std::make_shared<tarv::panel::paneldata::Node>();
  node->OriginServer = "bench";
  node->Port = port;
  server->UpdateNode(node);
  tarv::panel::paneldata::User user;
  user.Id = 1;
  user.Sha224Uuid = tarv::panel::paneldata::PasswordToTrojanAuthStr(kPassword);
  server->UpdateUsers(std::vector<tarv::panel::paneldata::User>{user});
  auto started = server->StartServer();
  if (!started) {
    std::fprintf(stderr, "start failed: %s\n", started.error().c_str());
    return 1;
  }
  pause();
  return 0;
}

void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

std::string ClientConfig(uint16_t socks, uint16_t server) {
  return R"({"run_type":"client","local_addr":"127.0.0.1","local_port":)" + std::to_string(socks) +
         R"(,"remote_addr":"127.0.0.1","remote_port":)" + std::to_string(server) + R"(,"password":[")" + kPassword +
         R"("],"log_level":3,"ssl":{"verify":false,"verify_hostname":false,"sni":"localhost","alpn":["http/1.1"]}})";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "serve") return Serve(uint16_t(std::atoi(argv[2])), argv[3], argv[4]);
  const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 512;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 5;
  const int idle = argc > 3 ? std::atoi(argv[3]) : 1000;
  signal(SIGPIPE, SIG_IGN);

  const fs::path dir = fs::temp_directory_path() / ("trojan_bench." + std::to_string(getpid()));
  const auto [cert, key] = MakeBenchCert(dir);
  if (cert.empty()) return std::fprintf(stderr, "openssl failed\n"), 1;

  const uint16_t tarvPort = FreePort(), gfwPort = FreePort();
  const pid_t tarv = Spawn({"/proc/self/exe", "serve", std::to_string(tarvPort), cert, key}, dir / "tarv.log", true);
  WriteFile(dir / "server.json",
            R"({"run_type":"server","local_addr":"127.0.0.1","local_port":)" + std::to_string(gfwPort) +
                R"(,"remote_addr":"127.0.0.3","remote_port":9,"password":[")" + kPassword +
                R"("],"log_level":3,"ssl":{"cert":")" + cert + R"(","key":")" + key + R"(","alpn":["http/1.1"]}})");
  const pid_t gfw = Spawn({"/usr/bin/trojan", "-c", dir / "server.json"}, dir / "gfw.log", true);
  const uint16_t tarvSocks = FreePort(), gfwSocks = FreePort();
  WriteFile(dir / "client-tarv.json", ClientConfig(tarvSocks, tarvPort));
  WriteFile(dir / "client-gfw.json", ClientConfig(gfwSocks, gfwPort));
  const pid_t c1 = Spawn({"/usr/bin/trojan", "-c", dir / "client-tarv.json"}, dir / "client-tarv.log");
  const pid_t c2 = Spawn({"/usr/bin/trojan", "-c", dir / "client-gfw.json"}, dir / "client-gfw.log");
  const uint16_t commandPort = StartTarget(ServeCommand), echoPort = StartTarget(ServeEcho);
  int rc = 0;
  if (!WaitPort(tarvPort) || !WaitPort(gfwPort) || !WaitPort(tarvSocks) || !WaitPort(gfwSocks)) {
    std::fprintf(stderr, "a server or client did not start; logs in %s\n", dir.c_str());
    rc = 1;
  } else {
    std::printf("bulk %llu MiB each way, %d s of connection churn, %d idle connections; client: Debian trojan\n",
                (unsigned long long)mib, seconds, idle);
    // TROJAN_BENCH_ONLY=tarv skips the peer (while profiling tarv).
    const char* only = std::getenv("TROJAN_BENCH_ONLY");
    const Figures g = only && std::string(only) == "tarv"
                          ? Figures{}
                          : Measure(gfw, gfwSocks, commandPort, echoPort, mib, seconds, idle);
    const Figures t = Measure(tarv, tarvSocks, commandPort, echoPort, mib, seconds, idle);
    std::printf("%-26s %12s %12s %8s %s\n", "", "trojan-gfw", "tarv", "ratio", "target");
    auto row = [](const char* name, double peer, double ours, const char* target) {
      std::printf("%-26s %12.2f %12.2f %8.2f %s\n", name, peer, ours, peer > 0 ? ours / peer : 0, target);
    };
    row("upload MiB/s", g.upMiBs, t.upMiBs, ">= 1.0");
    row("download MiB/s", g.downMiBs, t.downMiBs, ">= 1.0");
    row("server CPU s/GiB", g.cpuPerGiB, t.cpuPerGiB, "<= 0.7");
    row("  of which upload", g.cpuUp, t.cpuUp, "");
    row("  of which download", g.cpuDown, t.cpuDown, "");
    row("connections/s", g.connsPerSec, t.connsPerSec, ">= 1.2");
    row("server CPU us/connection", g.cpuUsPerConn, t.cpuUsPerConn, "<= 0.9");
    row("KiB per idle connection", g.idleKiB, t.idleKiB, "<= 0.5");
  }
  for (pid_t p : {c1, c2, gfw, tarv}) kill(p, SIGTERM);
  for (pid_t p : {c1, c2, gfw, tarv}) waitpid(p, nullptr, 0);
  fs::remove_all(dir);
  return rc;
}
