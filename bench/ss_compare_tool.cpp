// tarv's Shadowsocks server against Debian's ss-server, in one run, with the same client (ss-local) and the
// same targets:
//
//   this tool --SOCKS5--> ss-local --Shadowsocks--> tarv | ss-server --> targets on 127.0.0.2 (in this tool)
//
// Per cipher and server: bulk TCP throughput both ways (and the server's CPU seconds per GiB moved), new
// connections per second, server memory per idle connection (1000 held open), UDP datagrams per second.
// tarv runs as the real binary, fed by a minimal panel in this tool.
//
// Run: build/ss_compare_tool [path to tarv] [MiB per bulk transfer, default 512]
// Optional environment: SS_COMPARE_CIPHERS and SS_COMPARE_STEPS (comma lists; steps upload, download,
// connections, idle, udp) narrow a run; SS_COMPARE_CONN_SECONDS lengthens the connection step, e.g. to attach a
// profiler to the server (its pid is printed to stderr); SS_COMPARE_IDLE_HOLD keeps the idle connections open
// that many seconds longer; SS_COMPARE_ROUNDS measures both servers that many times (order swapped each round)
// and adds the median of the ratios; SS_COMPARE_CONN_CLIENTS sets the connection step's clients (default 4).
// Needs ss-local and ss-server (shadowsocks-libev). Figures vary with the machine's load; compare within a run.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <fmt/format.h>

// Passed to posix_spawnp so that the children inherit this process's environment, including the
// TARV_NTP_SERVERS value that main sets before it starts a server.
extern char** environ;

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using udp = net::ip::udp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Completion token for the coroutines below: an awaited operation yields its error code together
// with its result instead of throwing. A dropped connection is then an ordinary value to test, and
// the coroutine ends with co_return.
constexpr auto kTuple = net::as_tuple(net::use_awaitable);
// One secret for all sides: the panel's user entry, ss-server and ss-local are given the same
// string, so one client setup fits both servers.
constexpr char kPassword[] = "bench-password";

// ---- child processes --------------------------------------------------------------------------------------------

struct Child {
  // Owns one spawned process. A pid of -1 means there is none; Stop and the move operations
  // restore that value, so a process is killed and reaped by one owner only.
  pid_t pid = -1;
  Child() = default;
  // Starts argv[0], looked up in PATH, with stdout and stderr both going to logFile. The argument
  // pointers refer to the strings in argv, which must stay alive until the spawn call returns; the
  // null entry ends the list as exec requires.
  explicit Child(const std::vector<std::string>& argv, const std::string& logFile) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Has to follow the addopen above, because file actions run in order: descriptor 2 becomes a
    // copy of the log that was just opened as descriptor 1, not of the parent's stdout.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
      throw std::runtime_error("cannot start " + argv[0]);
    }
    posix_spawn_file_actions_destroy(&actions);
  }
  Child(Child&& o) noexcept : pid(std::exchange(o.pid, -1)) {}
  // Ends the process held so far before taking over the other one, so assigning a new server
  // cannot leave the old one running.
  Child& operator=(Child&& o) noexcept {
    Stop();
    pid = std::exchange(o.pid, -1);
    return *this;
  }
  ~Child() { Stop(); }
  // SIGKILL needs no cooperation from the child, and the waitpid after it reaps the zombie and
  // returns only when the process is gone. A second call does nothing because pid is then -1.
  void Stop() {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
  // utime + stime in seconds.
  double CpuSeconds() const {
    // CPU time is read from outside the process, so both servers are measured the same way without
    // their help. Callers take one reading before and one after a step and use the difference.
    std::ifstream f(fmt::format("/proc/{}/stat", pid));
    std::string stat((std::istreambuf_iterator<char>(f)), {});
    // The second field of the stat line is the program name in parentheses and may itself hold
    // spaces or parentheses. Searching for the last ')' and skipping it and the blank lands on the
    // state, which is field 3; hence the loop below starts counting at 3.
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      // Fields 14 and 15 are counted in clock ticks. With 100 ticks per second, 250 and 50 give
      // 300 / 100 = 3.0 seconds.
      if (i == 14 || i == 15) ticks += std::stod(field);
    }
    return ticks / double(sysconf(_SC_CLK_TCK));
  }
  int64_t RssKiB() const {
    std::ifstream f(fmt::format("/proc/{}/status", pid));
    std::string line;
    while (std::getline(f, line)) {
      // The number follows the six characters of the label; stoll skips the blanks before it and
      // stops at the unit. A process without this line, such as a zombie, yields 0.
      if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
    }
    return 0;
  }
};

// Binding to port 0 makes the kernel pick an unused port. The acceptor closes on return, which
// frees the port for the child process that is told to listen on it.
uint16_t FreePort() {
  net::io_context ctx;
  tcp::acceptor a(ctx, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// Polls by really connecting, about every 50 ms, until a connection is accepted or the limit has
// passed. Each try uses a new socket, and the probe connection closes at once when the socket goes
// out of scope.
bool WaitListening(uint16_t port, std::chrono::milliseconds limit) {
  net::io_context ctx;
  for (auto until = Clock::now() + limit; Clock::now() < until; std::this_thread::sleep_for(50ms)) {
    tcp::socket s(ctx);
    boost::system::error_code ec;
    s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
    if (!ec) return true;
  }
  return false;
}

// ---- the minimal panel: fixed node, one user, every report accepted --------------------------------------------

net::awaitable<void> PanelConn(tcp::socket s, std::string users) {
  std::string request;
  char buf[4096];
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(net::buffer(buf), kTuple);
    if (ec) co_return;
    request.append(buf, n);
    const auto end = request.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    // A request may arrive in several reads, so the headers are examined again after each one.
    // Once the blank line is there, the request is complete at end + 4 + body bytes: with the
    // blank line at offset 100 and a Content-Length of 20, that is 124. Without the header the
    // body counts as empty.
    const auto lenAt = request.find("Content-Length: ");
    const size_t body = lenAt == std::string::npos ? 0 : std::stoul(request.substr(lenAt + 16));
    if (request.size() >= end + 4 + body) break;
  }
  // The default answer accepts whatever matches none of the paths below, which is how posted
  // reports are acknowledged without being looked at.
  std::string reply = R"({"ret":1,"data":"ok"})";
  if (request.rfind("GET /mod_mu/nodes/", 0) == 0) {
    reply = R"({"ret":1,"data":{"node_speedlimit":0,"server":"bench","sort":0}})";
  } else if (request.rfind("GET /mod_mu/users", 0) == 0) {
    reply = users;
  } else if (request.rfind("GET /mod_mu/func/", 0) == 0) {
    reply = R"({"ret":1,"data":[]})";
  }
  const std::string out = fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      reply.size(), reply);
  co_await net::async_write(s, net::buffer(out), kTuple);
}

// ---- targets on 127.0.0.2 ----------------------------------------------------------------------------------------
// The first line says what the connection wants: "SINK" (read to the end), "SRC <n>" (n bytes, then close),
// "PING" ("PONG", then close), "HOLD" ("OK", then wait for the peer to close).

net::awaitable<void> TargetConn(tcp::socket s) {
  std::vector<char> buf(64 * 1024);
  std::string line;
  size_t extra = 0;
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(net::buffer(buf), kTuple);
    if (ec) co_return;
    line.append(buf.data(), n);
    if (auto nl = line.find('\n'); nl != std::string::npos) {
      extra = line.size() - nl - 1;
      line.resize(nl);
      break;
    }
  }
  (void)extra;
  if (line == "SINK") {
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(net::buffer(buf), kTuple);
      if (ec) break;
    }
  } else if (line.rfind("SRC ", 0) == 0) {
    size_t left = std::stoull(line.substr(4));
    // The receive buffer is reused as the data to send. A request for 150000 bytes goes out as
    // 65536, 65536 and 18928.
    std::fill(buf.begin(), buf.end(), 'd');
    while (left > 0) {
      const size_t n = std::min(left, buf.size());
      auto [ec, w] = co_await net::async_write(s, net::buffer(buf.data(), n), kTuple);
      if (ec) co_return;
      left -= n;
    }
  } else if (line == "PING") {
    co_await net::async_write(s, net::buffer("PONG", 4), kTuple);
  } else if (line == "HOLD") {
    co_await net::async_write(s, net::buffer("OK", 2), kTuple);
    // Keeps the coroutine, and with it the connection, alive until the other side closes. The idle
    // step needs this, as a target that closed early would let the server free what is being
    // measured.
    co_await s.async_read_some(net::buffer(buf), kTuple);
  }
}

// Runs one detached TargetConn per connection, so a long transfer does not hold up the next
// accept. The acceptor is taken by reference and must outlive the loop, which ends at the first
// accept error.
net::awaitable<void> TargetAccept(tcp::acceptor& a) {
  for (;;) {
    auto [ec, s] = co_await a.async_accept(kTuple);
    if (ec) co_return;
    s.set_option(tcp::no_delay(true));
    net::co_spawn(a.get_executor(), TargetConn(std::move(s)), net::detached);
  }
}

// Sends each datagram back before receiving the next, so one buffer and one sender endpoint are
// enough. Only cancellation ends the loop; after another error it goes on receiving, since one
// failed datagram must not stop the echo for the rest of the run.
net::awaitable<void> UdpEcho(udp::socket& u) {
  std::vector<char> buf(65536);
  udp::endpoint from;
  for (;;) {
    auto [ec, n] = co_await u.async_receive_from(net::buffer(buf), from, kTuple);
    if (ec == net::error::operation_aborted) co_return;
    if (!ec) co_await u.async_send_to(net::buffer(buf.data(), n), from, kTuple);
  }
}

// ---- SOCKS5 client ----------------------------------------------------------------------------------------------

void WriteAll(tcp::socket& s, const void* data, size_t n) { net::write(s, net::buffer(data, n)); }

// Builds a SOCKS5 IPv4 address: type 1, four address bytes, then the port with its high byte
// first, so port 443 becomes 1, 187. The same seven bytes serve in the TCP request and in front of
// each UDP payload.
std::vector<uint8_t> Addr(const std::string& ip, uint16_t port) {
  auto b = net::ip::make_address_v4(ip).to_bytes();
  return {1, b[0], b[1], b[2], b[3], uint8_t(port >> 8), uint8_t(port)};
}

// Connects s to ss-local and does the SOCKS5 handshake: greeting without authentication, then the
// request. Command 1 opens a TCP connection to addr, command 3 sets up a UDP relay. The returned
// endpoint is the one ss-local names in its reply; it matters only for UDP.
udp::endpoint Socks(tcp::socket& s, uint16_t socksPort, uint8_t cmd, const std::vector<uint8_t>& addr) {
  s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), socksPort));
  s.set_option(tcp::no_delay(true));
  const uint8_t hello[] = {5, 1, 0};
  WriteAll(s, hello, 3);
  uint8_t choice[2];
  net::read(s, net::buffer(choice));
  std::vector<uint8_t> req{5, cmd, 0};
  req.insert(req.end(), addr.begin(), addr.end());
  WriteAll(s, req.data(), req.size());
  // Ten bytes are a complete reply when its address is IPv4: 4 header bytes, 4 of address, 2 of
  // port. The check below therefore rejects another address type as well as a nonzero status.
  uint8_t head[10];
  net::read(s, net::buffer(head));
  if (head[1] != 0 || head[3] != 1) throw std::runtime_error("socks refused");
  return udp::endpoint(net::ip::address_v4({head[4], head[5], head[6], head[7]}), uint16_t(head[8] << 8 | head[9]));
}

// ---- one server under test ---------------------------------------------------------------------------------------

struct Figures {
  // The order of the fields matters: main fills ratios and medians by position, with cpuUsPerConn
  // last. A step that was left out keeps its 0.
  double upMiBs = 0, downMiBs = 0, cpuPerGiB = 0, connsPerSec = 0, idleKiB = 0, udpPerSec = 0;
  double cpuUsPerConn = 0;  // server CPU per new connection
};

// Whether `item` is in the comma list of environment variable `var` (an unset or empty variable holds all).
bool Selected(const char* var, const std::string& item) {
  const char* v = std::getenv(var);
  if (!v || !*v) return true;
  // Commas around both the list and the item make the match a whole-word one: "upload,udp" becomes
  // ",upload,udp," and is searched for ",udp,". Blanks are not trimmed, so "upload, udp" does not
  // select udp.
  std::string list = std::string(",") + v + ",";
  return list.find("," + item + ",") != std::string::npos;
}

struct Bench {
  std::string tarv;
  size_t mib;
  std::filesystem::path dir;
  uint16_t tcpTarget = 0, udpTarget = 0, panelPort = 0;
  // Guards usersReply, which MeasureSteps replaces on the main thread. The ports above need no
  // lock, as they are set before the panel's thread starts.
  std::mutex mu;  // usersReply is read by the panel's thread
  std::string usersReply;
  // Returns a copy made under the lock, so the caller holds no reference into a string that the
  // next measurement rewrites.
  std::string Users() {
    std::lock_guard lock(mu);
    return usersReply;
  }
};

Figures MeasureSteps(Bench& b, const std::string& kind, const std::string& cipher, std::string& step);

// The measurements of one server; a failure names the step it happened in.
Figures Measure(Bench& b, const std::string& kind, const std::string& cipher) {
  // Declared outside the try block so that it outlives the unwinding: MeasureSteps updates it
  // through a reference, and the handler can still read the last value.
  std::string step = "start";
  try {
    return MeasureSteps(b, kind, cipher, step);
  } catch (const std::exception& e) {
    throw std::runtime_error(step + ": " + e.what());
  }
}

Figures MeasureSteps(Bench& b, const std::string& kind, const std::string& cipher, std::string& step) {
  const uint16_t port = FreePort();
  Child server;
  if (kind == "tarv") {
    {
      std::lock_guard lock(b.mu);
      b.usersReply = fmt::format(R"({{"ret":1,"data":[{{"id":1,"passwd":"{}","port":{},"method":"{}"}}]}})", kPassword,
                                 port, cipher);
    }
    const auto conf = b.dir / "tarv.conf";
    std::ofstream(conf) << fmt::format(
        "type=sspanel-uim\nserver_type=ss\nnode_id=1\nwebapi_url=http://127.0.0.1:{}/\nwebapi_mukey=k\n"
        "check_interval=60\nlisten=127.0.0.1\nallowed_networks=127.0.0.2/31,127.0.0.4/32\n",
        b.panelPort);
    std::ofstream(b.dir / "blockList") << "";
    std::ofstream(b.dir / "dns.yml") << "";
    server =
        Child({b.tarv, "-c", conf.string(), "-b", (b.dir / "blockList").string(), "-d", (b.dir / "dns.yml").string()},
              (b.dir / "tarv.log").string());
  } else {
    server = Child(
        {"ss-server", "-s", "127.0.0.1", "-p", std::to_string(port), "-k", kPassword, "-m", cipher, "-u", "-n", "8192"},
        (b.dir / "ss-server.log").string());
  }
  if (!WaitListening(port, 30s)) throw std::runtime_error(kind + " did not start");
  const uint16_t socks = FreePort();
  Child client({"ss-local", "-s", "127.0.0.1", "-p", std::to_string(port), "-l", std::to_string(socks), "-b",
                "127.0.0.1", "-k", kPassword, "-m", cipher, "-u", "-n", "8192"},
               (b.dir / "ss-local.log").string());
  if (!WaitListening(socks, 10s)) throw std::runtime_error("ss-local did not start");

  std::fprintf(stderr, "%s pid %d\n", kind.c_str(), int(server.pid));
  Figures f;
  const auto target = Addr("127.0.0.2", b.tcpTarget);
  const size_t bytes = b.mib << 20;
  net::io_context ctx;
  double cpu = 0;

  step = "upload";
  if (Selected("SS_COMPARE_STEPS", step)) {  // upload
    tcp::socket s(ctx);
    Socks(s, socks, 1, target);
    std::vector<char> chunk(256 * 1024, 'u');
    const double cpu0 = server.CpuSeconds();
    const auto t0 = Clock::now();
    WriteAll(s, "SINK\n", 5);
    for (size_t sent = 0; sent < bytes; sent += chunk.size()) WriteAll(s, chunk.data(), chunk.size());
    s.shutdown(tcp::socket::shutdown_send);
    boost::system::error_code ec;
    char c;
    s.read_some(net::buffer(&c, 1), ec);  // the sink closes once it has read everything
    f.upMiBs = double(b.mib) / std::chrono::duration<double>(Clock::now() - t0).count();
    cpu += server.CpuSeconds() - cpu0;
  }
  step = "download";
  if (Selected("SS_COMPARE_STEPS", step)) {  // download
    tcp::socket s(ctx);
    Socks(s, socks, 1, target);
    const double cpu0 = server.CpuSeconds();
    const auto t0 = Clock::now();
    const std::string req = fmt::format("SRC {}\n", bytes);
    WriteAll(s, req.data(), req.size());
    std::vector<char> buf(256 * 1024);
    size_t got = 0;
    boost::system::error_code ec;
    while (!ec) got += s.read_some(net::buffer(buf), ec);
    if (got < bytes) throw std::runtime_error("short download");
    f.downMiBs = double(b.mib) / std::chrono::duration<double>(Clock::now() - t0).count();
    cpu += server.CpuSeconds() - cpu0;
  }
  f.cpuPerGiB = cpu / (2.0 * double(b.mib) / 1024.0);  // nan when a bulk step was left out

  step = "connections";
  // New connections per second: 4 clients (or SS_COMPARE_CONN_CLIENTS) for 3 seconds.
  if (Selected("SS_COMPARE_STEPS", step)) {
    const char* secondsVar = std::getenv("SS_COMPARE_CONN_SECONDS");
    const double seconds = secondsVar ? std::stod(secondsVar) : 3.0;
    std::atomic<int64_t> done{0};
    std::vector<std::thread> threads;
    const double cpu0 = server.CpuSeconds();
    const auto until =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    const char* clientsVar = std::getenv("SS_COMPARE_CONN_CLIENTS");
    const int clients = clientsVar ? std::max(1, std::atoi(clientsVar)) : 4;
    for (int i = 0; i < clients; ++i) {
      threads.emplace_back([&] {
        net::io_context c;
        while (Clock::now() < until) {
          try {
            tcp::socket s(c);
            Socks(s, socks, 1, target);
            WriteAll(s, "PING\n", 5);
            char pong[4];
            net::read(s, net::buffer(pong));
            ++done;
          } catch (const std::exception&) {}
        }
      });
    }
    for (auto& t : threads) t.join();
    f.connsPerSec = double(done.load()) / seconds;
    f.cpuUsPerConn = (server.CpuSeconds() - cpu0) * 1e6 / double(std::max<int64_t>(done.load(), 1));
  }

  step = "idle";
  if (Selected("SS_COMPARE_STEPS", step)) {  // memory per idle connection
    std::this_thread::sleep_for(1s);
    const int64_t before = server.RssKiB();
    std::vector<std::unique_ptr<tcp::socket>> held;
    for (int i = 0; i < 1000; ++i) {
      auto s = std::make_unique<tcp::socket>(ctx);
      Socks(*s, socks, 1, target);
      WriteAll(*s, "HOLD\n", 5);
      char ok[2];
      net::read(*s, net::buffer(ok));
      held.push_back(std::move(s));
    }
    std::this_thread::sleep_for(1s);
    f.idleKiB = double(server.RssKiB() - before) / 1000.0;
    if (const char* hold = std::getenv("SS_COMPARE_IDLE_HOLD")) {  // time to look into the server meanwhile
      std::fprintf(stderr, "holding 1000 idle connections\n");
      std::this_thread::sleep_for(std::chrono::duration<double>(std::stod(hold)));
    }
  }

  step = "udp";
  if (Selected("SS_COMPARE_STEPS", step)) {  // UDP datagrams per second through ss-local's relay, 32 in flight
    tcp::socket control(ctx);
    udp::endpoint relay = Socks(control, socks, 3, {1, 0, 0, 0, 0, 0, 0});
    if (relay.address().is_unspecified()) relay = udp::endpoint(net::ip::make_address("127.0.0.1"), relay.port());
    udp::socket u(ctx, udp::endpoint(udp::v4(), 0));
    timeval tv{0, 200000};
    setsockopt(u.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::vector<uint8_t> packet{0, 0, 0};
    const auto addr = Addr("127.0.0.2", b.udpTarget);
    packet.insert(packet.end(), addr.begin(), addr.end());
    packet.resize(packet.size() + 512, 'p');
    for (int i = 0; i < 32; ++i) u.send_to(net::buffer(packet), relay);
    int64_t received = 0;
    std::vector<char> buf(4096);
    const auto t0 = Clock::now();
    while (Clock::now() - t0 < 3s) {
      boost::system::error_code ec;
      udp::endpoint from;
      u.receive_from(net::buffer(buf), from, 0, ec);
      if (!ec) ++received;
      u.send_to(net::buffer(packet), relay);  // keep the window full (a lost datagram is replaced)
    }
    f.udpPerSec = double(received) / 3.0;
  }
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  Bench b;
  // Without an argument, tarv is expected in the same directory as this tool's own binary,
  // whatever the working directory is.
  b.tarv = argc > 1 ? argv[1] : (std::filesystem::canonical("/proc/self/exe").parent_path() / "tarv").string();
  b.mib = argc > 2 ? std::stoul(argv[2]) : 512;
  // The pid in the name keeps the configuration and logs of runs going on at the same time apart.
  b.dir = std::filesystem::temp_directory_path() / fmt::format("ss_compare_{}", getpid());
  std::filesystem::create_directories(b.dir);
  signal(SIGPIPE, SIG_IGN);
  // Set before anything is spawned, since children inherit the limit. The idle step needs it: a
  // server holds two sockets per connection, about 2000 for 1000 clients.
  rlimit nofile{16384, 16384};
  setrlimit(RLIMIT_NOFILE, &nofile);
  // tarv's clock synchronisation goes to a closed loopback port instead of the public NTP servers.
  setenv("TARV_NTP_SERVERS", "127.0.0.1:9", 1);

  net::io_context ctx;
  // Panel and targets are bound to ports the kernel picks, and the numbers are stored in b before
  // the thread starts and before a measurement uses them.
  tcp::acceptor panel(ctx, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  b.panelPort = panel.local_endpoint().port();
  tcp::acceptor target(ctx, tcp::endpoint(net::ip::make_address("127.0.0.2"), 0));
  b.tcpTarget = target.local_endpoint().port();
  udp::socket udpTarget(ctx, udp::endpoint(net::ip::make_address("127.0.0.2"), 0));
  b.udpTarget = udpTarget.local_endpoint().port();
  net::co_spawn(
      ctx,
      [&]() -> net::awaitable<void> {
        for (;;) {
          auto [ec, s] = co_await panel.async_accept(kTuple);
          if (ec) co_return;
          // Users() is called for each accepted connection, so a request gets the reply that
          // belongs to the current measurement.
          net::co_spawn(ctx, PanelConn(std::move(s), b.Users()), net::detached);
        }
      },
      net::detached);
  net::co_spawn(ctx, TargetAccept(target), net::detached);
  net::co_spawn(ctx, UdpEcho(udpTarget), net::detached);
  // This single thread runs all panel and target coroutines, so they need no locks among
  // themselves. The measuring side stays on the main thread with blocking sockets.
  std::thread io([&] { ctx.run(); });

  fmt::print("{:<24}{:<11}{:>9}{:>9}{:>10}{:>9}{:>9}{:>11}{:>10}\n", "cipher", "server", "up MiB/s", "dn MiB/s",
             "CPU s/GiB", "conns/s", "us/conn", "idle KiB", "udp pkt/s");
  // The machine's other load drifts between one server's measurement and the next; several rounds, the order
  // of the servers swapped each time, and the median of their ratios make the comparison steadier.
  const char* roundsVar = std::getenv("SS_COMPARE_ROUNDS");
  // A value of 0, a negative one or text that is no number still gives one round.
  const int rounds = std::max(1, roundsVar ? std::atoi(roundsVar) : 1);
  auto printRatio = [](const std::string& cipher, const char* label, const Figures& r) {
    fmt::print("{:<24}{:<11}{:>9.2f}{:>9.2f}{:>10.2f}{:>9.2f}{:>9.2f}{:>11.2f}{:>10.2f}\n", cipher, label, r.upMiBs,
               r.downMiBs, r.cpuPerGiB, r.connsPerSec, r.cpuUsPerConn, r.idleKiB, r.udpPerSec);
  };
  for (const char* cipher : {"aes-256-gcm", "chacha20-ietf-poly1305", "aes-128-gcm"}) {
    if (!Selected("SS_COMPARE_CIPHERS", cipher)) continue;
    std::vector<Figures> ratios;
    for (int round = 0; round < rounds; ++round) {
      std::map<std::string, Figures> got;
      // Even rounds start with ss-server and odd ones with tarv.
      const std::array<const char*, 2> kinds = round % 2 == 0 ? std::array<const char*, 2>{"ss-server", "tarv"}
                                                              : std::array<const char*, 2>{"tarv", "ss-server"};
      for (const char* kind : kinds) {
        try {
          // The right side of an assignment is evaluated first, so when Measure throws, no entry
          // for this kind is created. The size check below relies on that to tell whether both
          // servers succeeded.
          got[kind] = Measure(b, kind, cipher);
          const auto& f = got[kind];
          fmt::print("{:<24}{:<11}{:>9.0f}{:>9.0f}{:>10.2f}{:>9.0f}{:>9.1f}{:>11.1f}{:>10.0f}\n", cipher, kind,
                     f.upMiBs, f.downMiBs, f.cpuPerGiB, f.connsPerSec, f.cpuUsPerConn, f.idleKiB, f.udpPerSec);
        } catch (const std::exception& e) {
          fmt::print("{:<24}{:<11}failed: {}\n", cipher, kind, e.what());
        }
        // Shows each row as soon as it is measured, even when stdout is a file or a pipe and would
        // otherwise be buffered.
        std::fflush(stdout);
      }
      if (got.size() == 2) {
        const auto& p = got["ss-server"];
        const auto& t = got["tarv"];
        // Ratios are tarv over ss-server: above 1 is better for throughput and rates, below 1 for
        // CPU and memory. A step that was left out is 0 / 0 and prints as nan.
        ratios.push_back(Figures{t.upMiBs / p.upMiBs, t.downMiBs / p.downMiBs, t.cpuPerGiB / p.cpuPerGiB,
                                 t.connsPerSec / p.connsPerSec, t.idleKiB / p.idleKiB, t.udpPerSec / p.udpPerSec,
                                 t.cpuUsPerConn / p.cpuUsPerConn});
        printRatio(cipher, "ratio", ratios.back());
      }
    }
    // Rounds in which a server failed add no ratio, and a single ratio has already been printed,
    // so a median needs at least two.
    if (ratios.size() > 1) {
      // Takes a pointer to member, so one lambda serves all columns. An even count averages the
      // middle two: 0.9, 1.1, 1.2 and 1.4 give 1.15.
      auto median = [&](double Figures::*field) {
        std::vector<double> v;
        for (const auto& r : ratios) v.push_back(r.*field);
        std::sort(v.begin(), v.end());
        return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
      };
      printRatio(cipher, "median",
                 Figures{median(&Figures::upMiBs), median(&Figures::downMiBs), median(&Figures::cpuPerGiB),
                         median(&Figures::connsPerSec), median(&Figures::idleKiB), median(&Figures::udpPerSec),
                         median(&Figures::cpuUsPerConn)});
    }
  }
  // The accept and echo loops would otherwise keep run() going for ever. Joining before main
  // returns makes sure the thread no longer uses the acceptors, the socket and b when they are
  // destroyed.
  ctx.stop();
  io.join();
  std::filesystem::remove_all(b.dir);
  return 0;
}
