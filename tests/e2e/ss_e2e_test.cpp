// The real binary as a Shadowsocks node of a fake SSPanel, driven by Debian's ss-local (each of the four
// ciphers, TCP and UDP) and v2ray's Shadowsocks outbound, relaying to echo targets on 127.0.0.2.
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "server/shadowsocks/shadowsocks_user.h"
#include "support/fake_ntp.h"
#include "support/fake_panel.h"
#include "support/loopback_targets.h"
#include "support/probe_client.h"
#include "support/process.h"
#include "support/socks5_client.h"
#include "support/ss_client.h"

namespace tarv {
namespace {

namespace net = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;
using tcp = net::ip::tcp;
using udp = net::ip::udp;
using test::Bytes;
using test::FakePanel;

// Runs the node binary against a fake panel that hands out four users on three ports, then pushes
// bytes through Shadowsocks clients and compares what comes back. The fixture's SetUp picks the
// ports, registers the panel's answers, starts the node and waits for its ports, in that order,
// because the node fetches its users as it starts. A test then sends through SocksEcho,
// SocksUdpEcho or a raw socket to the echo targets. Two tests also wait for the traffic the node
// posts back to the panel, and one looks only at the process limits.
struct SSUser {
  int64_t id;
  uint16_t port;
  std::string cipher;
  std::string password;
};

// Connects to 127.0.0.1:port, retrying while the listener is not up yet.
bool WaitListening(uint16_t port, std::chrono::milliseconds limit) {
  net::io_context ctx;
  // The steady clock keeps the limit right if the wall clock is changed. The limit is checked
  // between tries, so it does not cut short a connect that is already under way.
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    // Each try gets a new socket, since one whose connect failed cannot be relied on for another.
    // A successful probe closes at once, so the listener sees a connection that sends nothing.
    tcp::socket s(ctx);
    boost::system::error_code ec;
    s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
    if (!ec) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Reads exactly buf.size() bytes within 5 seconds, or throws.
void ReadExactly(tcp::socket& s, std::span<uint8_t> buf) {
  boost::system::error_code ec;
  if (test::ReadFull(s, buf, ec) != buf.size()) throw std::runtime_error("socks: " + ec.message());
}

// SOCKS5 without authentication: CONNECT (cmd 1) or UDP ASSOCIATE (cmd 3). Returns the reply's bound address.
udp::endpoint Socks5(tcp::socket& s, uint8_t cmd, const Bytes& addr) {
  // Version 5, one method offered, and that method is 0, no authentication. The proxy must choose
  // it, or the request below is never sent.
  const uint8_t hello[] = {5, 1, 0};
  net::write(s, net::buffer(hello));
  uint8_t choice[2];
  ReadExactly(s, choice);
  if (choice[0] != 5 || choice[1] != 0) throw std::runtime_error("socks: no method accepted");
  // Version, command and a reserved zero; the appended block carries the address type, the address
  // and the port.
  Bytes req{5, cmd, 0};
  req.insert(req.end(), addr.begin(), addr.end());
  net::write(s, net::buffer(req));
  // Version, reply code, reserved byte, address type. The type decides how many more bytes belong
  // to the reply, and these must be read off, or they would turn up in front of the relayed data.
  uint8_t head[4];
  ReadExactly(s, head);
  if (head[1] != 0) throw std::runtime_error(fmt::format("socks: reply {}", head[1]));
  // Type 1 is IPv4: four address bytes and a big-endian port, so port bytes 0x1F 0x90 give 31 *
  // 256 + 144 = 8080.
  if (head[3] == 1) {
    std::array<uint8_t, 6> v4;
    ReadExactly(s, v4);
    return udp::endpoint(net::ip::address_v4({v4[0], v4[1], v4[2], v4[3]}), uint16_t(v4[4] << 8 | v4[5]));
  }
  // Any other type is read as IPv6, 16 address bytes and two port bytes.
  std::array<uint8_t, 18> v6;
  ReadExactly(s, v6);
  net::ip::address_v6::bytes_type b;
  std::copy(v6.begin(), v6.begin() + 16, b.begin());
  return udp::endpoint(net::ip::address_v6(b), uint16_t(v6[16] << 8 | v6[17]));
}

// One TCP round trip through a SOCKS5 proxy on 127.0.0.1:socksPort to host:port.
std::string SocksEcho(uint16_t socksPort, const std::string& host, uint16_t port, const std::string& data) {
  net::io_context ctx;
  tcp::socket s(ctx);
  s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), socksPort));
  // For CONNECT the returned address is not needed; once this returns, the socket carries plain
  // payload.
  Socks5(s, 1, test::AddrBlock(host, port));
  net::write(s, net::buffer(data));
  Bytes got(data.size());
  boost::system::error_code ec;
  // Cut to what really arrived, so a short or failed read gives a shorter string that the caller's
  // comparison catches.
  got.resize(test::ReadFull(s, got, ec));
  return test::ToString(got);
}

// One UDP round trip through a SOCKS5 proxy's UDP relay; the reply's data, or empty on time-out.
std::string SocksUdpEcho(uint16_t socksPort, const std::string& host, uint16_t port, const std::string& data) {
  net::io_context ctx;
  // Must stay open for the whole exchange: a SOCKS5 UDP association ends when the TCP connection
  // that asked for it closes.
  tcp::socket control(ctx);
  control.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), socksPort));
  udp::endpoint relay = Socks5(control, 3, Bytes{1, 0, 0, 0, 0, 0, 0});
  // A proxy may answer with the wildcard address, which names no host to send to; the proxy's own
  // address then stands in, with the port it gave.
  if (relay.address().is_unspecified()) relay = udp::endpoint(net::ip::make_address("127.0.0.1"), relay.port());
  udp::socket u(ctx, udp::endpoint(udp::v4(), 0));
  // Two reserved bytes and fragment number 0, which marks a datagram that stands alone.
  Bytes packet{0, 0, 0};
  const Bytes addr = test::AddrBlock(host, port);
  packet.insert(packet.end(), addr.begin(), addr.end());
  packet.insert(packet.end(), data.begin(), data.end());
  // UDP may be lost even on loopback while the association is being set up: a few tries.
  for (int attempt = 0; attempt < 3; ++attempt) {
    u.send_to(net::buffer(packet), relay);
    std::array<uint8_t, 65536> buf;
    udp::endpoint from;
    boost::system::error_code ec;
    const size_t n = test::ReceiveFrom(u, buf, from, ec);
    if (ec) continue;
    // RSV RSV FRAG, then the source address block, then the data.
    if (n < 3 + addr.size()) continue;
    // The reply's header is taken to be as long as the one sent. With an IPv4 target the address
    // block is 1 + 4 + 2 = 7 bytes, so the data starts at byte 10.
    return std::string(buf.begin() + 3 + long(addr.size()), buf.begin() + long(n));
  }
  return "";
}

class ShadowsocksNode : public ::testing::Test {
 protected:
  void SetUp() override {
    p_ = test::FreePort();
    q_ = test::FreePort();
    r_ = test::FreePort();
    users_ = {{1, p_, "aes-256-gcm", "pass-one"},
              {2, p_, "chacha20-ietf-poly1305", "pass-two"},
              {3, q_, "aes-128-gcm", "pass-three"},
              {4, r_, "aes-192-gcm", "pass-four"}};
    json::array data;
    for (const auto& u : users_) {
      data.push_back(json::object{{"id", u.id},
                                  {"passwd", u.password},
                                  {"port", u.port},
                                  {"method", u.cipher},
                                  {"node_speedlimit", 0},
                                  {"node_connector", 0}});
    }
    const std::string usersReply = json::serialize(json::object{{"ret", 1}, {"data", data}});
    panel_.On("GET", "/mod_mu/nodes/7/info",
              FakePanel::Json(R"({"ret":1,"data":{"node_speedlimit":0,"server":"shadowsocks node","sort":0}})"));
    panel_.On("GET", "/mod_mu/users", FakePanel::Json(usersReply));
    panel_.On("GET", "/mod_mu/func/detect_rules", FakePanel::Json(R"({"ret":1,"data":[]})"));
    panel_.On("GET", "/mod_mu/func/block_ip", FakePanel::Json(R"({"ret":1,"data":[]})"));
    for (const char* path :
         {"/mod_mu/nodes/7/info", "/mod_mu/users/traffic", "/mod_mu/users/aliveip", "/mod_mu/users/detectlog"}) {
      panel_.On("POST", path, FakePanel::Json(R"({"ret":1,"data":"ok"})"));
    }
    const std::string conf = dir_.Write(
        "tarv.conf", fmt::format("type=sspanel-uim\nserver_type=ss\nnode_id=7\n"
                                 "webapi_url={}\nwebapi_mukey=key\n"
                                 "check_interval=2\nlisten=127.0.0.1\nallowed_networks=127.0.0.2/31,127.0.0.4/32\n",
                                 panel_.BaseUrl()));
    dir_.Write("blockList", "");
    dir_.Write("dns.yml", "");
    // The node starts with a low soft limit on open files, as services often get, to see it raise the limit.
    rlimit own{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
    rlimit low = own;
    low.rlim_cur = std::min<rlim_t>(own.rlim_max, 256);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    node_ = test::Process::Start({.path = TARV_BINARY,
                                  .args = {"-c", conf, "-b", dir_ / "blockList", "-d", dir_ / "dns.yml"},
                                  .env = NodeEnv()});
    setrlimit(RLIMIT_NOFILE, &own);
    hardFileLimit_ = own.rlim_max;
    for (uint16_t port : {p_, q_, r_}) {
      ASSERT_TRUE(node_->WaitForStderr(fmt::format("start ss port: {}", port), 20s)) << node_->Stderr();
    }
    ASSERT_TRUE(WaitListening(p_, 5s));
  }

  // The node's environment; a derived fixture may add configuration keys (the environment overrides the file).
  virtual std::map<std::string, std::string> NodeEnv() {
    return {{"TARV_NTP_SERVERS", fmt::format("127.0.0.1:{}", ntp_.Port())}};
  }

  // ss-local for one user with its UDP relay; returns its SOCKS port.
  uint16_t StartSsLocal(const SSUser& u) {
    const uint16_t local = test::FreePort();
    // Kept in the fixture so that the client outlives this call and serves the rest of the test.
    // The -u option turns on its UDP relay.
    clients_.push_back(
        test::Process::Start({.path = "ss-local",
                              .args = {"-s", "127.0.0.1", "-p", std::to_string(u.port), "-l", std::to_string(local),
                                       "-b", "127.0.0.1", "-k", u.password, "-m", u.cipher, "-u", "-t", "60"}}));
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_TRUE(WaitListening(local, 5s)) << clients_.back()->Stderr();
    return local;
  }

  // Sums the traffic the node reported per user, over every report so far.
  std::map<int64_t, std::pair<int64_t, int64_t>> ReportedTraffic() { return panel_.ReportedTraffic(); }

  // Waits until every listed user has been reported with at least the given upload and download.
  bool WaitForTraffic(const std::map<int64_t, int64_t>& atLeast, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      auto sum = ReportedTraffic();
      bool all = true;
      // One minimum serves both directions, since an echo sends back as many bytes as it gets. A
      // user not reported yet is inserted as zero, but only into this local copy.
      for (auto [id, min] : atLeast) all = all && sum[id].first >= min && sum[id].second >= min;
      if (all) return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }

  // Members are destroyed from the last to the first, so the clients go before the node, the node
  // before the servers it talks to, and the directory with its files goes last.
  test::TempDir dir_;
  FakePanel panel_;
  test::FakeNtpServer ntp_;
  test::EchoTargets targets_;
  std::unique_ptr<test::Process> node_;
  std::vector<std::unique_ptr<test::Process>> clients_;
  std::vector<SSUser> users_;
  uint16_t p_ = 0, q_ = 0, r_ = 0;
  rlim_t hardFileLimit_ = 0;
};

// Started with a soft limit of 256 open files, the node runs with the hard limit (each port's listening sockets
// and every connection's two sockets count against it).
TEST_F(ShadowsocksNode, RaisesItsOpenFileLimit) {
  std::ifstream limits(fmt::format("/proc/{}/limits", node_->Pid()));
  std::string line;
  std::string soft;
  while (std::getline(limits, line)) {
    // Searching backwards from position 0 can match only at the start of the line, which makes
    // this a prefix test.
    if (line.rfind("Max open files", 0) != 0) continue;
    // The rest of the row holds the soft limit, the hard limit and the unit; the first extraction
    // takes the soft one. If the row is absent, soft stays empty and the comparison fails.
    std::istringstream fields(line.substr(std::string("Max open files").size()));
    fields >> soft;
  }
  // With an unlimited hard limit the node is expected to settle on 1 << 20, that is 1048576.
  const std::string want = hardFileLimit_ == RLIM_INFINITY ? std::to_string(1 << 20) : std::to_string(hardFileLimit_);
  EXPECT_EQ(soft, want);
}

TEST_F(ShadowsocksNode, SsLocalEachCipherTcpAndUdp) {
  std::map<int64_t, int64_t> expected;
  for (const auto& u : users_) {
    SCOPED_TRACE(u.cipher);
    const uint16_t socks = StartSsLocal(u);
    // The filler letter differs by user, 'b' for id 1 up to 'e' for id 4, so data crossing between
    // users would show. At most 16383 bytes fit in one Shadowsocks AEAD chunk, so 50000 bytes need
    // at least four.
    const std::string data = fmt::format("tcp payload for {} ", u.cipher) + std::string(50000, char('a' + u.id));
    EXPECT_EQ(SocksEcho(socks, targets_.tcp.ip(), targets_.tcp.port(), data), data);
    const std::string datagram = "udp payload for " + u.cipher;
    EXPECT_EQ(SocksUdpEcho(socks, targets_.tcp.ip(), targets_.udp.port(), datagram), datagram);
    // For aes-256-gcm this is 50028 + 27 = 50055 bytes. It is a lower bound, because a repeated
    // datagram is counted too.
    expected[u.id] = int64_t(data.size() + datagram.size());
  }
  EXPECT_TRUE(WaitForTraffic(expected, 15s)) << node_->Stderr();
  // Only these four users, each its own traffic.
  auto sum = ReportedTraffic();
  // Fails if traffic was reported under any further id. The zero entries made while waiting were
  // in another copy and cannot affect this count.
  EXPECT_EQ(sum.size(), 4u);
}

TEST_F(ShadowsocksNode, V2rayShadowsocksOutbound) {
  const uint16_t tcpIn = test::FreePort();
  const uint16_t udpIn = test::FreePort();
  const SSUser& u = users_[1];  // chacha20 on the shared port
  // Doubled braces come out as single ones; each {} takes the next argument, so the argument order
  // must follow the text. The dokodemo-door inbounds forward to a fixed target, which is why this
  // test needs no SOCKS handshake.
  const std::string config = fmt::format(R"({{
  "log": {{"loglevel": "warning"}},
  "inbounds": [
    {{"listen": "127.0.0.1", "port": {}, "protocol": "dokodemo-door",
      "settings": {{"address": "{}", "port": {}, "network": "tcp"}}}},
    {{"listen": "127.0.0.1", "port": {}, "protocol": "dokodemo-door",
      "settings": {{"address": "{}", "port": {}, "network": "udp"}}}}
  ],
  "outbounds": [
    {{"protocol": "shadowsocks",
      "settings": {{"servers": [{{"address": "127.0.0.1", "port": {}, "method": "{}", "password": "{}"}}]}}}}
  ]
}})",
                                         tcpIn, targets_.tcp.ip(), targets_.tcp.port(), udpIn, targets_.tcp.ip(),
                                         targets_.udp.port(), u.port, u.cipher, u.password);
  auto v2ray = test::Process::Start({.path = "v2ray", .args = {"-config", dir_.Write("v2ray.json", config)}});
  // Only the TCP inbound can be probed by connecting; the retries further down cover a UDP inbound
  // that is not ready yet.
  ASSERT_TRUE(WaitListening(tcpIn, 10s)) << v2ray->Stdout() << v2ray->Stderr();

  net::io_context ctx;
  tcp::socket s(ctx);
  s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), tcpIn));
  const std::string data(100000, 'v');
  net::write(s, net::buffer(data));
  Bytes got(data.size());
  boost::system::error_code ec;
  got.resize(test::ReadFull(s, got, ec));
  EXPECT_EQ(test::ToString(got), data);

  udp::socket d(ctx, udp::endpoint(udp::v4(), 0));
  std::string reply;
  for (int attempt = 0; attempt < 3 && reply.empty(); ++attempt) {
    d.send_to(net::buffer(std::string("v2ray datagram")), udp::endpoint(net::ip::make_address("127.0.0.1"), udpIn));
    std::array<uint8_t, 2048> buf;
    udp::endpoint from;
    const size_t n = test::ReceiveFrom(d, buf, from, ec);
    if (!ec) reply = test::ToString(std::span(buf.data(), n));
  }
  EXPECT_EQ(reply, "v2ray datagram");
  // Asks only for the 100000 TCP bytes each way; the datagrams come on top.
  EXPECT_TRUE(WaitForTraffic({{u.id, int64_t(data.size())}}, 15s)) << node_->Stderr();
}

TEST_F(ShadowsocksNode, ReplayedConnectionIsRefused) {
  const SSUser& u = users_[2];
  panel::paneldata::User record;
  record.Id = u.id;
  record.Port = u.port;
  record.Cipher = u.cipher;
  record.Password = u.password;
  auto user = server::shadowsocks::CreateShadowsocksUser(record, nullptr);
  test::SSStreamSealer sealer(*user->Credential());
  const Bytes opening = sealer.Opening(targets_.tcp.ip(), targets_.tcp.port(), "first time");

  net::io_context ctx;
  auto exchange = [&]() {
    tcp::socket s(ctx);
    s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), u.port));
    net::write(s, net::buffer(opening));
    test::SSStreamOpener opener(*user->Credential());
    std::array<uint8_t, 4096> buf;
    std::string got;
    boost::system::error_code ec;
    while (got.size() < 10) {
      const size_t n = test::ReadSome(s, buf, ec);
      if (ec) break;
      opener.Feed(std::span(buf.data(), n));
      got += opener.TakeData();
    }
    return std::make_pair(got, ec);
  };
  EXPECT_EQ(exchange().first, "first time");
  const int accepted = targets_.tcp.accepted();
  auto [got, ec] = exchange();
  EXPECT_EQ(got, "");
  // Drained: nothing answered and no close either, for far longer than a client would wait.
  EXPECT_EQ(ec, net::error::timed_out) << ec.message();
  EXPECT_EQ(targets_.tcp.accepted(), accepted);  // the target never saw the replay
}

// As a censor's prober sees each port: random bytes around every former close threshold (a 16- or 32-byte salt
// and a sealed length) end with FIN after the node's one idle time, unanswered, whatever the cipher.
class ShadowsocksProbes : public ShadowsocksNode {
 protected:
  std::map<std::string, std::string> NodeEnv() override {
    auto env = ShadowsocksNode::NodeEnv();
    env.insert({{"auth_timeout", "2"}, {"probe_idle_min", "3"}, {"probe_idle_max", "4"}});
    return env;
  }
};

TEST_F(ShadowsocksProbes, EveryLengthIsDrainedToOneIdleClose) {
  for (uint16_t port : {p_, q_}) {  // aes-256-gcm and chacha20 share p_, aes-128-gcm has q_
    const auto results = test::ProbeLengths(port, test::kProbeLengths, 8s);
    std::string table;
    auto first = results.front().after, last = first;
    for (const auto& r : results) {
      table += fmt::format("  {:>5}  {:<4} {:.2f}s  {}\n", r.sent, test::ProbeEndName(r.end), r.after.count() / 1000.0,
                           r.answered);
      EXPECT_EQ(r.end, test::ProbeEnd::kFin) << port << ": " << r.sent << " bytes";
      EXPECT_EQ(r.answered, 0u) << r.sent << " bytes";
      EXPECT_GE(r.after, 2900ms) << r.sent << " bytes";
      EXPECT_LE(r.after, 5500ms) << r.sent << " bytes";
      first = std::min(first, r.after);
      last = std::max(last, r.after);
    }
    EXPECT_LT(last - first, 800ms) << "more than one idle time";
    std::cout << "Shadowsocks port " << (port == p_ ? "aes-256-gcm + chacha20" : "aes-128-gcm") << ":\n" << table;
  }
}

}  // namespace
}  // namespace tarv
