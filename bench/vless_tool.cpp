// tarv's VLESS server against Debian's `v2ray` as a VLESS server, over TLS, in one run, with the same client
// (Debian's `v2ray`, VLESS outbound behind a SOCKS5 inbound on loopback) and the same targets:
//   - bulk throughput, client to target and target to client (one connection, N MiB each way);
//   - server CPU seconds per GiB moved (utime + stime of the server process over both bulk runs);
//   - new connections per second (connect, 17 bytes echoed, close; 4 workers for S seconds) and the server's CPU
//     microseconds per connection meanwhile;
//   - server memory per idle authenticated connection, measured first while the server is fresh: the slope of its
//     private memory (smaps_rollup, settled) over K/4, K/2, 3K/4 and K connections held open, each having
//     relayed one echo.
//
// tarv's server runs in a child process of this tool (`vless_tool serve ...`): the same VLESSServer and IoPool
// the binary runs, fed one user directly instead of through a panel.
//
// Usage: vless_tool [MiB each way=256] [seconds of connection churn=5] [idle connections=1000]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "compare_util.h"
#include "panel/paneldata/paneldata.h"
#include "server/vless/vless_server.h"
#include "util/config/config.h"
#include "util/network/io_pool.h"

namespace {

using namespace tarv::bench;
namespace fs = std::filesystem;

constexpr char kUuid[] = "b831381d-6324-4d53-ad4f-8cda48b30811";

int Serve(uint16_t port, const std::string& cert, const std::string& key) {
  namespace config = tarv::config;
  config::Set("type", "sspanel-uim");
  config::Set("server_type", "v2ray");
  config::Set("vless", "true");
  // VLESS_BENCH_XTLS=1: an XTLS listener, which the tool's clients (no flow) use as plain TLS.
  if (const char* x = std::getenv("VLESS_BENCH_XTLS"); x && std::string(x) == "1") config::Set("xtls", "true");
  config::Set("listen", "127.0.0.1");
  config::Set("allowed_networks", "127.0.0.2/31,127.0.0.4/32");  // the targets
  config::Set("cert_file", cert);
  config::Set("key_file", key);
  auto server = std::make_shared<tarv::server::vless::VLESSServer>(tarv::util::network::IoPool::Global());
  auto node = std::make_shared<tarv::panel::paneldata::Node>();
  node->OriginServer = "bench";
  node->Port = port;
  node->StreamType = "tcp";
  node->IsTls = true;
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

void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

std::string ClientConfig(uint16_t socks, uint16_t server) {
  return R"({"log":{"loglevel":"none"},"inbounds":[{"listen":"127.0.0.1","port":)" + std::to_string(socks) +
         R"(,"protocol":"socks","settings":{"auth":"noauth"}}],"outbounds":[{"protocol":"vless","settings":{"vnext":)"
         R"([{"address":"127.0.0.1","port":)" +
         std::to_string(server) + R"(,"users":[{"id":")" + kUuid +
         R"(","encryption":"none"}]}]},"streamSettings":{"network":"tcp","security":"tls","tlsSettings":)"
         R"({"allowInsecure":true,"serverName":"localhost"}}}]})";
}

std::string PeerConfig(uint16_t port, const std::string& cert, const std::string& key) {
  return R"({"log":{"loglevel":"none"},"inbounds":[{"listen":"127.0.0.1","port":)" + std::to_string(port) +
         R"(,"protocol":"vless","settings":{"clients":[{"id":")" + kUuid +
         R"("}],"decryption":"none"},)"
         R"("streamSettings":{"network":"tcp","security":"tls","tlsSettings":{"certificates":[{"certificateFile":")" +
         cert + R"(","keyFile":")" + key + R"("}]}}}],"outbounds":[{"protocol":"freedom"}]})";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "serve") return Serve(uint16_t(std::atoi(argv[2])), argv[3], argv[4]);
  const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 5;
  const int idle = argc > 3 ? std::atoi(argv[3]) : 1000;
  signal(SIGPIPE, SIG_IGN);

  const fs::path dir = fs::temp_directory_path() / ("vless_bench." + std::to_string(getpid()));
  const auto [cert, key] = MakeBenchCert(dir);
  if (cert.empty()) return std::fprintf(stderr, "openssl failed\n"), 1;
  const uint16_t commandPort = StartTarget(ServeCommand), echoPort = StartTarget(ServeEcho);
  std::printf(
      "VLESS over TLS: bulk %llu MiB each way, %d s of connection churn, %d idle connections; client: "
      "Debian v2ray\n",
      (unsigned long long)mib, seconds, idle);
  int rc = 0;
  const uint16_t tarvPort = FreePort(), peerPort = FreePort();
  const pid_t tarv = Spawn({"/proc/self/exe", "serve", std::to_string(tarvPort), cert, key}, dir / "tarv.log", true);
  WriteFile(dir / "server.json", PeerConfig(peerPort, cert, key));
  const pid_t peer = Spawn({"/usr/bin/v2ray", "-config", dir / "server.json"}, dir / "peer.log", true);
  const uint16_t tarvSocks = FreePort(), peerSocks = FreePort();
  WriteFile(dir / "client-tarv.json", ClientConfig(tarvSocks, tarvPort));
  WriteFile(dir / "client-peer.json", ClientConfig(peerSocks, peerPort));
  const pid_t c1 = Spawn({"/usr/bin/v2ray", "-config", dir / "client-tarv.json"}, dir / "c1.log");
  const pid_t c2 = Spawn({"/usr/bin/v2ray", "-config", dir / "client-peer.json"}, dir / "c2.log");
  if (!WaitPort(tarvPort) || !WaitPort(peerPort) || !WaitPort(tarvSocks) || !WaitPort(peerSocks)) {
    std::fprintf(stderr, "a server or client did not start; logs in %s\n", dir.c_str());
    rc = 1;
  } else {
    const Figures g = Measure(peer, peerSocks, commandPort, echoPort, mib, seconds, idle);
    const Figures t = Measure(tarv, tarvSocks, commandPort, echoPort, mib, seconds, idle);
    std::printf("\n%-26s %12s %12s %8s %s\n", "", "v2ray", "tarv", "ratio", "target");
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
  }
  for (pid_t p : {c1, c2, peer, tarv}) kill(p, SIGTERM);
  for (pid_t p : {c1, c2, peer, tarv}) waitpid(p, nullptr, 0);
  fs::remove_all(dir);
  return rc;
}
