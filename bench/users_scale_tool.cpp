// The real binary against a fake SSPanel-UIM panel of N users: how start-up, one synchronisation, memory and a new
// connection's cost grow with N, per protocol.
//
//   users_scale_tool [tarv] [kinds] [N,...] [rounds]
//     kinds: comma list of ss, trojan, vless, vmess, legacy (VMess alterId 4, AEAD off); default all
//     N:     comma list of user counts; default 1000,10000,100000 (legacy: at most 20000)
//
// Per kind and N it prints: start (spawn to the first authenticated connection of the last user; Trojan, which
// needs TLS, to its "current user num" line), sync CPU (server CPU per users reply with 1 % of the users changed
// each time, check_interval 2), RSS per user (RSS at N minus RSS at 100 users, over N - 100, 5 s after the
// start), conn µs (CPU of the server's serving threads, per new authenticated connection, 200 in a row; the
// threads that apply and decode the users replies are left out: "hit" from the same IP and user,
// "new" from a new loopback source IP each time and a random user), and for legacy the longest wait of a
// connection answered by the fallback while the hash rounds run (25 s). Records are about 290 bytes, as a panel
// sends them. With `rounds` > 1 each figure is the median of that many runs, the kinds alternating.
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "bench/compare_util.h"
#include "panel/paneldata/paneldata.h"
#include "server/shadowsocks/shadowsocks_user.h"
#include "support/fake_ntp.h"
#include "support/fake_panel.h"
#include "support/loopback_targets.h"
#include "support/process.h"
#include "support/ss_client.h"
#include "support/temp_dir.h"
#include "support/tls_cert.h"
#include "support/vmess_client.h"

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;
using tarv::bench::Clock;

std::string Uuid(int64_t id, int generation) {
  return fmt::format("{:08x}-6324-4d53-ad4f-{:012x}", uint32_t(id), uint64_t(generation) << 32 | uint64_t(id));
}
std::string Password(int64_t id, int generation) { return fmt::format("pw-{}-{}-abcdefgh", id, generation); }

// The users reply; generation g changes every user whose id % 100 == g % 100 (1 %), from generation 1 on.
std::string UsersReply(int64_t n, uint16_t port, int g) {
  std::string out = R"({"ret":1,"data":[)";
  out.reserve(size_t(n) * 300 + 64);
  for (int64_t id = 1; id <= n; ++id) {
    const int gen = g > 0 && id % 100 == g % 100 ? g : 0;
    const std::string pw = Password(id, gen);
    out += fmt::format(
        R"({}{{"id":{},"uuid":"{}","passwd":"{}","sha224uuid":"{}","port":{},"method":"aes-256-gcm","u":0,"d":0,)"
        R"("transfer_enable":1099511627776,"node_speedlimit":0,"node_connector":0,"email":"user{}@example.test"}})",
        id == 1 ? "" : ",", id, Uuid(id, gen), pw, tarv::panel::paneldata::PasswordToTrojanAuthStr(pw), port, id);
  }
  return out + "]}";
}

// The ids of the process's threads.
std::vector<pid_t> Threads(pid_t pid) {
  std::vector<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    out.push_back(pid_t(std::stol(e.path().filename().string())));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The threads that serve connections: alive over several seconds and not the main one. The main thread applies
// the users replies, and each sync fetches and decodes the reply on threads of its own that end with it (at
// N = 100 000 hundreds of ms each time), so counting all but the main thread made a connection look dearer with N.
std::vector<pid_t> ServingThreads(pid_t pid) {
  auto kept = Threads(pid);
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(1500ms);
    const auto now = Threads(pid);
    std::vector<pid_t> both;
    std::set_intersection(kept.begin(), kept.end(), now.begin(), now.end(), std::back_inserter(both));
    kept = std::move(both);
  }
  std::erase(kept, pid);
  return kept;
}

// CPU seconds of those threads, from the scheduler's nanosecond counts (the clock ticks of stat are 10 ms).
double ConnCpuSeconds(pid_t pid, const std::vector<pid_t>& threads) {
  uint64_t ns = 0;
  for (pid_t tid : threads) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/schedstat");
    uint64_t run = 0;
    if (f >> run) ns += run;
  }
  return double(ns) / 1e9;
}

struct Figures {
  double startS = -1, syncCpuMs = -1, syncDriverMs = -1, rssKiB = -1, hitUs = -1, newUs = -1, stallMs = -1;
};

// One authenticated round trip through the node as user `id` from source `from`; true when the echo came back.
struct Client {
  std::string kind;
  uint16_t port = 0;
  tarv::test::TcpEchoTarget* echo = nullptr;

  bool Once(int64_t id, const std::string& from) const {
    net::io_context ctx;
    tcp::socket s(ctx);
    boost::system::error_code ec;
    s.open(tcp::v4(), ec);
    s.bind(tcp::endpoint(net::ip::make_address(from), 0), ec);
    if (ec) return false;
    s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
    if (ec) return false;
    timeval tv{2, 0};
    setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string hello;
    std::optional<tarv::test::VMessTestSession> vmess;
    if (kind == "ss") {
      tarv::panel::paneldata::User r;
      r.Id = id;
      r.Port = port;
      r.Cipher = "aes-256-gcm";
      r.Password = Password(id, 0);
      auto user = tarv::server::shadowsocks::CreateShadowsocksUser(r, nullptr);
      tarv::test::SSStreamSealer sealer(*user->Credential());
      auto b = sealer.Opening(echo->ip(), echo->port(), "ping");
      hello.assign(b.begin(), b.end());
    } else if (kind == "vless") {
      auto uuid = Uuid(id, 0);
      uuid.erase(std::remove(uuid.begin(), uuid.end(), '-'), uuid.end());
      hello.push_back(0);
      for (size_t i = 0; i < 32; i += 2) hello.push_back(char(std::stoi(uuid.substr(i, 2), nullptr, 16)));
      const auto ip = net::ip::make_address_v4(echo->ip()).to_bytes();
      hello += std::string{0, 1, char(echo->port() >> 8), char(echo->port() & 0xff), 1};
      hello.append(reinterpret_cast<const char*>(ip.data()), 4);
      hello += "ping";
    } else {
      vmess.emplace(tarv::test::VMessHello{.uuid = Uuid(id, 0), .ip = echo->ip(), .port = echo->port()});
      hello = vmess->Hello() + vmess->Chunk("ping");
    }
    net::write(s, net::buffer(hello), ec);
    if (ec) return false;
    char buf[4096];
    std::string got;
    for (int i = 0; i < 8; ++i) {
      // recv itself: the socket's receive time-out ends a wait that asio's blocking read would not.
      const ssize_t n = ::recv(s.native_handle(), buf, sizeof buf, 0);
      if (n <= 0) return false;
      got.append(buf, size_t(n));
      if (kind == "vmess") {
        auto payload = vmess->Feed(std::string(buf, size_t(n)));
        if (!payload) return false;
        if (payload->find("ping") != std::string::npos) return true;
      } else if (kind == "ss" ? got.size() >= 32 + 18 + 4 + 16 : got.find("ping") != std::string::npos) {
        return true;
      }
    }
    return false;
  }
};

Figures Run(const std::string& tarv, const std::string& kind, int64_t n, bool measureConns) {
  tarv::test::TempDir dir;
  tarv::test::FakePanel panel;
  tarv::test::FakeNtpServer ntp;
  tarv::test::TcpEchoTarget echo;
  tarv::test::HttpReplyTarget fallback;
  const auto cert = tarv::test::MakeSelfSignedCert(dir.path());
  const uint16_t port = tarv::bench::FreePort();
  const bool v2ray = kind == "vless" || kind == "vmess" || kind == "legacy";
  std::string node = R"({"ret":1,"data":{"node_speedlimit":0,"traffic_rate":1,"sort":0,"server":"ss"}})";
  if (kind == "trojan") {
    node = fmt::format(R"({{"ret":1,"data":{{"node_speedlimit":0,"traffic_rate":1,"type":"trojan",)"
                       R"("server":"127.0.0.1;port={}|host=node.test"}}}})",
                       port);
  } else if (v2ray) {
    node = fmt::format(R"({{"ret":1,"data":{{"node_speedlimit":0,"traffic_rate":1,"sort":11,)"
                       R"("server":"127.0.0.1;{};{};tcp;;path="}}}})",
                       port, kind == "legacy" ? 4 : 0);
  }
  panel.On("GET", "/mod_mu/nodes/1/info", tarv::test::FakePanel::Json(node));
  std::vector<std::string> replies;
  for (int g = 0; g < 4; ++g) replies.push_back(UsersReply(n, port, g));
  std::atomic<int> served{0};
  std::atomic<bool> unchanged{false};
  panel.On("GET", "/mod_mu/users", [&](const tarv::test::RecordedRequest&) {
    const int k = served++;
    return tarv::test::FakePanel::Json(replies[unchanged ? 0 : size_t(k % 4)]);
  });
  panel.On("GET", "/mod_mu/func/detect_rules", tarv::test::FakePanel::Json(R"({"ret":1,"data":[]})"));
  panel.On("GET", "/mod_mu/func/block_ip", tarv::test::FakePanel::Json(R"({"ret":1,"data":[]})"));
  for (const char* path :
       {"/mod_mu/nodes/1/info", "/mod_mu/users/traffic", "/mod_mu/users/aliveip", "/mod_mu/users/detectlog"}) {
    panel.On("POST", path, tarv::test::FakePanel::Json(R"({"ret":1,"data":"ok"})"));
  }
  const std::string serverType = kind == "ss" ? "ss" : kind == "trojan" ? "trojan" : "v2ray";
  const std::string fb = kind == "trojan" ? "trojan_remote_" : "v2ray_fallback_";
  std::string conf = fmt::format(
      "type=sspanel-uim\nserver_type={}\nwebapi_url={}\nwebapi_mukey=node-key\nnode_id=1\ncheck_interval={}\n"
      "listen=127.0.0.1\ncert_file={}\nkey_file={}\n{}addr={}\n{}port={}\nallowed_networks={}/32\n",
      serverType, panel.BaseUrl(), std::getenv("USERS_SCALE_INTERVAL") ? std::getenv("USERS_SCALE_INTERVAL") : "2",
      cert.certFile, cert.keyFile, fb, fallback.ip(), fb, fallback.port(), echo.ip());
  if (kind == "vless") conf += "vless=true\n";
  if (kind == "vmess") conf += "vmess_aead=true\n";
  const auto t0 = Clock::now();
  auto proc = tarv::test::Process::Start(
      {.path = tarv,
       .args = {"-c", dir.Write("tarv.conf", conf), "-b", dir.Write("blockList", ""), "-d", dir / "dns.yml"},
       .env = {{"TARV_NTP_SERVERS", fmt::format("127.0.0.1:{}", ntp.Port())}}});
  Figures f;
  const Client client{kind == "legacy" ? "vmess" : kind, port, &echo};
  const bool hasClient = kind != "trojan" && kind != "legacy";
  bool up = false;
  while (Clock::now() - t0 < 120s && !up) {
    if (hasClient) {
      up = client.Once(n - (n % 100 >= 1 && n % 100 <= 3 ? 4 : 0), "127.0.0.1");
    } else {
      up = proc->Stderr().find(fmt::format("current user num: {}", n)) != std::string::npos;
    }
    if (!up) std::this_thread::sleep_for(10ms);
  }
  if (!up) {
    std::fprintf(stderr, "%s N=%lld did not start:\n%s\n", kind.c_str(), (long long)n, proc->Stderr().c_str());
    return f;
  }
  f.startS = std::chrono::duration<double>(Clock::now() - t0).count();
  const pid_t pid = proc->Pid();
  std::fprintf(stderr, "%s N=%lld: server pid %d\n", kind.c_str(), (long long)n, int(pid));
  // USERS_SCALE_HOLD=s: that many seconds of syncs alone first, e.g. to attach perf to the server.
  if (const char* hold = std::getenv("USERS_SCALE_HOLD")) std::this_thread::sleep_for(std::chrono::seconds(std::atoi(hold)));

  const auto serving = ServingThreads(pid);  // 4.5 s
  std::this_thread::sleep_for(500ms);
  f.rssKiB = tarv::bench::RssKiB(pid);
  // Sync CPU: a few users replies, each with 1 % of the users changed.
  {
    // The whole process, and the driver's thread alone: the sync's fetch of the users, its decoding and the
    // servers' updates run there, while the process also takes in the VMess legacy table's rounds (their own
    // threads, every 10 s) and the small fetches (node, rules) on short threads of their own.
    const int s0 = served.load();
    const double c0 = tarv::bench::CpuSeconds(pid);
    const double d0 = ConnCpuSeconds(pid, {pid});
    std::this_thread::sleep_for(kind == "legacy" ? 0s : 8s);
    const int s1 = served.load();
    if (s1 > s0) {
      f.syncCpuMs = (tarv::bench::CpuSeconds(pid) - c0) * 1000 / (s1 - s0);
      f.syncDriverMs = (ConnCpuSeconds(pid, {pid}) - d0) * 1000 / (s1 - s0);
    }
  }
  if (measureConns && hasClient) {
    // USERS_SCALE_CONNS=n: n connections of each sort instead of 200, e.g. for a profile of one sort alone.
    const char* conns = std::getenv("USERS_SCALE_CONNS");
    const int kConns = conns ? std::max(1, std::atoi(conns)) : 200;
    std::mt19937_64 rng(7);
    double c0 = ConnCpuSeconds(pid, serving);
    // A user the churn never changes (ids ending in 01..03 take turns), so the client's credentials hold.
    auto steady = [&] {
      for (;;) {
        const int64_t id = int64_t(rng() % uint64_t(n)) + 1;
        if (id % 100 < 1 || id % 100 > 3) return id;
      }
    };
    const int64_t hitUser = steady();
    int ok = 0;
    for (int i = 0; i < kConns; ++i) ok += client.Once(hitUser, "127.0.0.1");
    f.hitUs = (ConnCpuSeconds(pid, serving) - c0) * 1e6 / kConns;
    int okNew = 0;
    c0 = ConnCpuSeconds(pid, serving);
    for (int i = 0; i < kConns; ++i) {
      const std::string from = fmt::format("127.{}.{}.{}", 10 + (i >> 16) % 200, (i >> 8) & 0xff, 1 + (i & 0xff) % 254);
      okNew += client.Once(steady(), from);
    }
    f.newUs = (ConnCpuSeconds(pid, serving) - c0) * 1e6 / kConns;
    if (ok < kConns || okNew < kConns) std::fprintf(stderr, "%s N=%lld: %d/%d hits, %d/%d new succeeded\n",
                                                    kind.c_str(), (long long)n, ok, kConns, okNew, kConns);
  }
  if (kind == "legacy") {
    // Unknown 16 bytes: a legacy table lookup, then the fallback; the longest wait over two and more rounds.
    double worst = 0;
    const auto until = Clock::now() + 25s;
    while (Clock::now() < until) {
      const auto a = Clock::now();
      net::io_context ctx;
      tcp::socket s(ctx);
      boost::system::error_code ec;
      s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
      if (ec) continue;
      net::write(s, net::buffer(std::string(16, 'x') + "GET / HTTP/1.1\r\n\r\n"), ec);
      char buf[256];
      s.read_some(net::buffer(buf), ec);
      worst = std::max(worst, std::chrono::duration<double, std::milli>(Clock::now() - a).count());
      std::this_thread::sleep_for(2ms);
    }
    f.stallMs = worst;
    f.rssKiB = std::max(f.rssKiB, tarv::bench::RssKiB(pid));
  }
  // USERS_SCALE_STEADY=s: then s seconds of syncs that change nothing, RSS printed every 10 s (it should stay flat).
  if (const char* steady = std::getenv("USERS_SCALE_STEADY")) {
    unchanged = true;
    const auto until = Clock::now() + std::chrono::seconds(std::atoi(steady));
    std::string samples;
    while (Clock::now() < until) {
      std::this_thread::sleep_for(10s);
      samples += fmt::format(" {:.0f}", tarv::bench::RssKiB(pid));
    }
    std::fprintf(stderr, "%s N=%lld: RSS KiB every 10 s of unchanged syncs:%s\n", kind.c_str(), (long long)n,
                 samples.c_str());
  }
  proc->Signal(SIGTERM);
  proc->Wait(15s);
  return f;
}

std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at <= s.size()) {
    const size_t comma = s.find(',', at);
    out.push_back(s.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return out;
}

double Median(std::vector<double> v) {
  std::erase_if(v, [](double x) { return x < 0; });
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::string tarv = argc > 1 ? argv[1] : "build/tarv";
  const auto kinds = Split(argc > 2 ? argv[2] : "ss,trojan,vless,vmess,legacy");
  std::vector<int64_t> counts;
  for (const auto& c : Split(argc > 3 ? argv[3] : "1000,10000,100000")) counts.push_back(std::stoll(c));
  const int rounds = argc > 4 ? std::max(1, std::atoi(argv[4])) : 1;

  std::map<std::string, double> baseRss;  // RSS at 100 users, per kind
  std::printf("%-7s %7s %8s %11s %10s %12s %9s %9s %9s\n", "kind", "N", "start s", "sync CPU ms", "driver ms",
              "RSS KiB/user", "hit µs", "new µs", "stall ms");
  for (int64_t n : counts) {
    std::map<std::string, std::vector<Figures>> runs;
    for (int r = 0; r < rounds; ++r) {
      // Alternate the order of the kinds from round to round: the machine's other load drifts.
      std::vector<std::string> order = kinds;
      if (r % 2 == 1) std::reverse(order.begin(), order.end());
      for (const auto& kind : order) {
        if (kind == "legacy" && n > 20000) continue;
        if (!baseRss.contains(kind)) baseRss[kind] = Run(tarv, kind, 100, false).rssKiB;
        runs[kind].push_back(Run(tarv, kind, n, true));
      }
    }
    for (const auto& kind : kinds) {
      auto& v = runs[kind];
      if (v.empty()) continue;
      auto med = [&](double Figures::*m) {
        std::vector<double> xs;
        for (const auto& f : v) xs.push_back(f.*m);
        return Median(xs);
      };
      const double rss = med(&Figures::rssKiB);
      std::printf("%-7s %7lld %8.2f %11.1f %10.1f %12.2f %9.0f %9.0f %9.1f\n", kind.c_str(), (long long)n,
                  med(&Figures::startS), med(&Figures::syncCpuMs), med(&Figures::syncDriverMs),
                  rss < 0 ? -1.0 : (rss - baseRss[kind]) / double(n - 100), med(&Figures::hitUs),
                  med(&Figures::newUs), med(&Figures::stallMs));
      std::fflush(stdout);
    }
  }
  return 0;
}
