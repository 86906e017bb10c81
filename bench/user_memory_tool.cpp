// Heap bytes per user that each server kind keeps once its users are in: N records like a panel's go through the
// server's real UpdateUsers (twice, the second time unchanged, as a sync does), and the allocator's count of bytes
// in use (mallinfo2) before and after, less the records themselves, is divided by N. No RSS, no transient decode:
// what stays per user, and so what the users scale tool's RSS per user cannot go below.
//
//   user_memory_tool [kinds=ss,trojan,vless,vmess] [N=100000]
//
// VMess: the legacy table is not built here (its thread runs only in a started server); its bytes per user come
// from VMessAuthMap::Bytes after one full round of the main IDs, printed apart.
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "compare_util.h"
#include "panel/paneldata/paneldata.h"
#include "server/server.h"
#include "server/vmess/vmess_auth_map.h"
#include "server/vmess/vmess_user.h"
#include "util/clock.h"
#include "util/config/config.h"

namespace {

namespace paneldata = tarv::panel::paneldata;
namespace config = tarv::config;

// Small chunks in use plus the mmapped ones (large vectors, bucket arrays).
size_t InUse() {
  const auto m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

std::vector<paneldata::User> Records(int64_t n, int64_t port) {
  std::vector<paneldata::User> out;
  out.reserve(size_t(n));
  for (int64_t id = 1; id <= n; ++id) {
    paneldata::User u;
    u.Id = id;
    u.Uuid = fmt::format("{:08x}-6324-4d53-ad4f-{:012x}", uint32_t(id), uint64_t(id));
    u.Password = fmt::format("pw-{}-0-abcdefgh", id);
    u.Sha224Uuid = paneldata::PasswordToTrojanAuthStr(u.Password);
    u.Port = port;
    u.Cipher = "aes-256-gcm";
    out.push_back(std::move(u));
  }
  return out;
}

double PerUser(const std::string& kind, int64_t n) {
  config::ResetForTest();
  config::Set("type", "sspanel-uim");
  config::Set("listen", "127.0.0.1");
  auto node = std::make_shared<paneldata::Node>();
  node->OriginServer = "bench";
  node->StreamType = "tcp";
  if (kind == "ss") {
    config::Set("server_type", "ss");
  } else if (kind == "trojan") {
    config::Set("server_type", "trojan");
    config::IsTrojan = true;
  } else {
    config::Set("server_type", "v2ray");
    config::Set(kind == "vless" ? "vless" : "vmess_aead", "true");
  }
  const tarv::server::UserList users = Records(n, kind == "ss" ? tarv::bench::FreePort() : 0);
  malloc_trim(0);
  const size_t before = InUse();
  double perUser = 0;
  {
    auto server = tarv::server::CreateServer(node);
    server->UpdateUsers(users);
    server->UpdateUsers(users);
    malloc_trim(0);
    perUser = double(InUse() - before) / double(n);
    server->StopServer();
  }
  return perUser;
}

// The legacy table of the main IDs alone (an AEAD node, alterId 0): one full round of the window.
double LegacyTablePerUser(int64_t n, uint32_t window) {
  std::vector<tarv::server::vmess::VMessAuthMap::Key> keys;
  for (int64_t id = 1; id <= n; ++id) {
    auto uid = tarv::server::vmess::createUserId(fmt::format("{:08x}-6324-4d53-ad4f-{:012x}", uint32_t(id), uint64_t(id)));
    keys.push_back({id, uid->Id()});
  }
  tarv::server::vmess::VMessAuthMap map;
  const uint32_t now = tarv::util::UnixNow();
  const auto t0 = std::chrono::steady_clock::now();
  map.Advance(keys, now - window, now - window, now + window, 8);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("legacy table: %zu hashes, round %.2f s\n", map.Size(), secs);
  return double(map.Bytes()) / double(n);
}

}  // namespace


int main(int argc, char** argv) {
  const std::string kindsArg = argc > 1 ? argv[1] : "ss,trojan,vless,vmess";
  const int64_t n = argc > 2 ? std::stoll(argv[2]) : 100000;
  std::printf("%-7s %9s %14s\n", "kind", "N", "heap B/user");
  size_t at = 0;
  while (at <= kindsArg.size()) {
    size_t comma = kindsArg.find(',', at);
    if (comma == std::string::npos) comma = kindsArg.size();
    const std::string kind = kindsArg.substr(at, comma - at);
    at = comma + 1;
    if (kind == "legacy") {
      std::printf("%-7s %9lld %14.0f\n", "legacy", (long long)n, LegacyTablePerUser(n, 70));
      continue;
    }
    std::printf("%-7s %9lld %14.0f\n", kind.c_str(), (long long)n, PerUser(kind, n));
    std::fflush(stdout);
  }
  return 0;
}
