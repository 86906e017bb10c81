// tarv's VMess server against Debian's `v2ray` as a VMess server, in one run, with the same client (Debian's
// `v2ray`, VMess outbound behind a SOCKS5 inbound on loopback) and the same targets, for AEAD authentication over
// TCP (alterId 0), legacy authentication over TCP (alterId 4), AEAD over WebSocket and TLS, and AEAD over TCP with
// the client's Mux on (mode "mux": every SOCKS connection is a sub-connection, 8 to a VMess connection), all
// aes-128-gcm:
//   - bulk throughput, client to target and target to client (one connection, N MiB each way);
//   - server CPU seconds per GiB moved (utime + stime of the server process over both bulk runs);
//   - new connections per second (connect, 17 bytes echoed, close; 4 workers for S seconds) and the server's CPU
//     microseconds per connection meanwhile (with Mux: new streams per second and CPU per stream);
//   - server memory per idle authenticated connection, measured first while the server is fresh: the slope of its
//     private memory (smaps_rollup, settled) over K/4, K/2, 3K/4 and K connections held open, each having
//     relayed one echo.
// Then the cost of the legacy hash table in this process: 1000 users with alterId 4 at W 70, the memory and the
// time of one full round of generation.
//
// tarv's server runs in a child process of this tool (`vmess_tool serve ...`): the same VMessServer and IoPool
// the binary runs, fed one user directly instead of through a panel.
//
// Usage: vmess_tool [MiB each way=256] [seconds of connection churn=5] [idle connections=1000]
//                   [modes=aead,legacy,wstls,mux]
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
#include "server/vmess/vmess_server.h"
#include "util/clock.h"
#include "util/config/config.h"
#include "util/network/io_pool.h"

namespace {

using namespace tarv::bench;
namespace fs = std::filesystem;

constexpr char kUuid[] = "b831381d-6324-4d53-ad4f-8cda48b30811";

// ---- tarv's server in a child process ----

int Serve(uint16_t port, int alterId, bool ws, const std::string& cert, const std::string& key) {
  namespace config = tarv::config;
  config::Set("type", "sspanel-uim");
  config::Set("server_type", "v2ray");
  config::Set("vmess_aead", "true");
  config::Set("listen", "127.0.0.1");
  config::Set("allowed_networks", "127.0.0.2/31,127.0.0.4/32");  // the targets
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
  std::printf(
      "legacy table, 1000 users x alterId 4, W %u: %zu entries, %.1f MiB (%.0f bytes/entry), first round "
      "%.2f s (two threads), a 10-second round %.3f s\n",
      w, server->AuthMap().Size(), (after - before) / 1024.0,
      (after - before) * 1024.0 / double(server->AuthMap().Size()), secs, round);
}

void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

std::string Stream(bool ws, const std::string& cert, const std::string& key, bool server) {
  if (!ws) return R"({"network":"tcp"})";
  const std::string tls = server
                              ? R"({"certificates":[{"certificateFile":")" + cert + R"(","keyFile":")" + key + R"("}]})"
                              : R"({"allowInsecure":true,"serverName":"localhost"})";
  return R"({"network":"ws","security":"tls","tlsSettings":)" + tls + R"(,"wsSettings":{"path":"/ws"}})";
}

std::string ClientConfig(uint16_t socks, uint16_t server, int alterId, bool ws, bool mux) {
  return R"({"log":{"loglevel":"none"},"inbounds":[{"listen":"127.0.0.1","port":)" + std::to_string(socks) +
         R"(,"protocol":"socks","settings":{"auth":"noauth"}}],"outbounds":[{"protocol":"vmess","settings":{"vnext":)"
         R"([{"address":"127.0.0.1","port":)" +
         std::to_string(server) + R"(,"users":[{"id":")" + kUuid + R"(","alterId":)" + std::to_string(alterId) +
         R"(,"security":"aes-128-gcm"}]}]},"streamSettings":)" + Stream(ws, "", "", false) +
         (mux ? R"(,"mux":{"enabled":true,"concurrency":8})" : "") + "}]}";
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
  const std::string modes = argc > 4 ? argv[4] : "aead,legacy,wstls,mux";
  signal(SIGPIPE, SIG_IGN);

  const fs::path dir = fs::temp_directory_path() / ("vmess_bench." + std::to_string(getpid()));
  const auto [cert, key] = MakeBenchCert(dir);
  if (cert.empty()) return std::fprintf(stderr, "openssl failed\n"), 1;
  const uint16_t commandPort = StartTarget(ServeCommand), echoPort = StartTarget(ServeEcho);
  std::printf(
      "bulk %llu MiB each way, %d s of connection churn, %d idle connections; client: Debian v2ray, "
      "aes-128-gcm\n",
      (unsigned long long)mib, seconds, idle);
  int rc = 0;
  for (const std::string mode : {"aead", "legacy", "wstls", "mux"}) {
    if (modes.find(mode) == std::string::npos) continue;
    const int alterId = mode == "legacy" ? 4 : 0;
    const bool ws = mode == "wstls";
    const bool mux = mode == "mux";
    const uint16_t tarvPort = FreePort(), peerPort = FreePort();
    const pid_t tarv = Spawn(
        {"/proc/self/exe", "serve", std::to_string(tarvPort), std::to_string(alterId), ws ? "ws" : "tcp", cert, key},
        dir / ("tarv-" + mode + ".log"), true);
    WriteFile(dir / "server.json", PeerConfig(peerPort, alterId, ws, cert, key));
    const pid_t peer = Spawn({"/usr/bin/v2ray", "-config", dir / "server.json"}, dir / ("peer-" + mode + ".log"), true);
    const uint16_t tarvSocks = FreePort(), peerSocks = FreePort();
    WriteFile(dir / ("client-tarv-" + mode + ".json"), ClientConfig(tarvSocks, tarvPort, alterId, ws, mux));
    WriteFile(dir / ("client-peer-" + mode + ".json"), ClientConfig(peerSocks, peerPort, alterId, ws, mux));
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
      row(mux ? "Mux streams/s" : "connections/s", g.connsPerSec, t.connsPerSec, ">= 1.2");
      row(mux ? "server CPU us/stream" : "server CPU us/connection", g.cpuUsPerConn, t.cpuUsPerConn, "<= 0.8");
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
