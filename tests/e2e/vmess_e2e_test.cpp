// The real binary as a VMess node of a (fake) SSPanel-UIM panel, driven by Debian's `v2ray` as the client (its
// VMess outbound behind a SOCKS5 inbound on loopback), and by a raw client for the inputs no real client sends.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/counting_forwarder.h"
#include "support/eventually.h"
#include "support/fake_ntp.h"
#include "support/loopback_targets.h"
#include "support/mux_frames.h"
#include "support/net_clients.h"
#include "support/process.h"
#include "support/raw_tcp_client.h"
#include "support/socks5_client.h"
#include "support/sspanel_node.h"
#include "support/v2ray_program.h"
#include "support/vmess_client.h"

namespace tarv {
namespace {

using namespace std::chrono_literals;
using test::Echoes;
using test::Eventually;
using test::HttpReplyTarget;
using test::Socks5Stream;
using test::Socks5Udp;
namespace vm = tarv::server::vmess;

constexpr char kUuidOne[] = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr char kUuidTwo[] = "0e4c6f35-5b4b-4b36-9cf5-2b9f1c2d4a7e";
constexpr char kUnknownUuid[] = "11111111-2222-3333-4444-555555555555";

// How long to wait for the node's reports and descriptors, and how often to look.
constexpr auto kWait = 15s;
constexpr auto kPoll = 50ms;

using RawClient = test::RawTcpClient;
using test::CountingForwarder;

struct NodeSetup {
  int alterId = 0;
  std::string network = "tcp";  // or "ws"
  bool tls = false;
  std::string path = "/ws";
  std::chrono::seconds clockSkew{0};  // the node's NTP source is this far ahead of the host clock
};

struct ClientSetup {
  std::string uuid = kUuidOne;
  std::string security = "aes-128-gcm";
  int muxConcurrency = 0;  // above 0: the outbound multiplexes its streams (mux.enabled)
};

class VMessNode : public test::SSPanelNodeTest {
 protected:
  VMessNode() : SSPanelNodeTest("VMESS_E2E_SHOW_LOG") {}

  // A node of its own port each time: a test may start several in turn.
  void StartNode(const NodeSetup& setup) {
    setup_ = setup;
    port_ = test::FreeTcpPort();
    ntp_ = std::make_unique<test::FakeNtpServer>(test::FakeNtpOptions{.Skew = setup.clockSkew});
    ScriptPanel({{"sort", 11},
                 {"server", "127.0.0.1;" + std::to_string(port_) + ";" + std::to_string(setup.alterId) + ";" +
                                setup.network + ";" + (setup.tls ? "tls" : "") + ";path=" + setup.path}},
                {test::SSPanelUser::Uuid(1, kUuidOne), test::SSPanelUser::Uuid(2, kUuidTwo)});
    const std::string kind = std::string(setup.network == "ws" ? "WS" : "TCP") + (setup.tls ? "+TLS" : "");
    RunNode("v2ray", "vmess_aead=true\nlog_level=debug\n",
            "VMess " + kind + " start at 127.0.0.1:" + std::to_string(port_),
            {{"TARV_NTP_SERVERS", "127.0.0.1:" + std::to_string(ntp_->Port())}});
  }

  // `v2ray` with a SOCKS5 inbound (UDP on) and a VMess outbound to the node (or to `viaPort`).
  uint16_t StartV2ray(const ClientSetup& c, uint16_t viaPort = 0) {
    auto client = test::StartV2rayClient(
        dir_,
        R"({"protocol":"vmess","settings":{"vnext":[{"address":"127.0.0.1","port":)" +
            std::to_string(viaPort ? viaPort : port_) + R"(,"users":[{"id":")" + c.uuid + R"(","alterId":)" +
            std::to_string(setup_.alterId) + R"(,"security":")" + c.security + R"("}]}]},"streamSettings":)" +
            test::V2rayStreamSettings(setup_.network, setup_.tls, setup_.path) +
            (c.muxConcurrency > 0 ? R"(,"mux":{"enabled":true,"concurrency":)" + std::to_string(c.muxConcurrency) + "}"
                                  : std::string()) +
            "}");
    clients_.push_back(std::move(client.process));
    return client.socks;
  }

  void SetUsers(const std::vector<std::pair<int, std::string>>& list) {
    std::vector<test::SSPanelUser> users;
    for (const auto& [id, uuid] : list) users.push_back(test::SSPanelUser::Uuid(id, uuid));
    SetPanelUsers(users);
  }

  std::map<int64_t, std::pair<int64_t, int64_t>> ReportedTraffic() { return panel_.ReportedTraffic(); }

  test::TcpEchoTarget echo_;
  test::UdpEchoTarget udpEcho_;
  std::unique_ptr<test::FakeNtpServer> ntp_;
  NodeSetup setup_;
  std::vector<std::unique_ptr<test::Process>> clients_;
};

struct Combination {
  const char* name;
  NodeSetup node;
  ClientSetup client;
};

void PrintTo(const Combination& c, std::ostream* os) { *os << c.name; }

class VMessInterop : public VMessNode, public ::testing::WithParamInterface<Combination> {};

// Every security type, both authentications and all four transports meet at least once.
TEST_P(VMessInterop, TcpRoundTrips) {
  StartNode(GetParam().node);
  const uint16_t socks = StartV2ray(GetParam().client);
  Socks5Stream s(socks, echo_.ip(), echo_.port());
  ASSERT_TRUE(Echoes(s, "hello through vmess")) << node_->Stderr();
  ASSERT_TRUE(Echoes(s, std::string(200000, 'v')));
  Socks5Stream second(socks, echo_.ip(), echo_.port());
  EXPECT_TRUE(Echoes(second, "a second connection"));
}

INSTANTIATE_TEST_SUITE_P(
    Combinations, VMessInterop,
    ::testing::Values(Combination{"AeadGcmTcp", {.alterId = 0}, {.security = "aes-128-gcm"}},
                      Combination{"AeadChachaTcp", {.alterId = 0}, {.security = "chacha20-poly1305"}},
                      Combination{"AeadNoneTcp", {.alterId = 0}, {.security = "none"}},
                      Combination{"LegacyGcmTcp", {.alterId = 4}, {.security = "aes-128-gcm"}},
                      Combination{"LegacyChachaTls", {.alterId = 2, .tls = true}, {.security = "chacha20-poly1305"}},
                      Combination{"AeadGcmTls", {.alterId = 0, .tls = true}, {.security = "aes-128-gcm"}},
                      Combination{"LegacyNoneWs", {.alterId = 1, .network = "ws"}, {.security = "none"}},
                      Combination{"AeadChachaWsTls",
                                  {.alterId = 0, .network = "ws", .tls = true},
                                  {.security = "chacha20-poly1305"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The node counts the 16 authentication bytes and every chunk (length, tag, padding) both ways; the request
// header is not counted, the response header neither. The wire between client and node shows exactly that,
// up to the header's random padding (0 to 15 bytes).
TEST_F(VMessNode, TrafficAtThePanelIsTheStreamOnTheWire) {
  for (int alterId : {0, 2}) {
    SCOPED_TRACE(alterId);
    if (node_) {
      node_->Kill();
      clients_.clear();
      panel_.ClearRequests();
    }
    StartNode({.alterId = alterId});
    CountingForwarder wire(port_);
    const uint16_t socks = StartV2ray({}, wire.port());
    {
      Socks5Stream s(socks, echo_.ip(), echo_.port());
      ASSERT_TRUE(Echoes(s, "counted"));
      ASSERT_TRUE(Echoes(s, std::string(100000, 'c')));
    }
    // On the wire but not counted: the header (AEAD 18 + 8 + L + 16, legacy L, with L = 49 + 0..15 bytes of
    // padding) and the body of the client's end chunk, which is never read (16 + 0..63 bytes of padding).
    const int64_t fixed = (alterId == 0 ? 18 + 8 + 49 + 16 : 49) + 16;
    const int64_t responseHeader = alterId == 0 ? 38 : 4;
    ASSERT_TRUE(Eventually(
        [&] {
          auto t = ReportedTraffic()[1];
          const int64_t upGap = wire.up() - t.first;
          return t.second > 0 && t.second == wire.down() - responseHeader && upGap >= fixed && upGap <= fixed + 15 + 63;
        },
        kWait, kPoll))
        << "reported " << ReportedTraffic()[1].first << "/" << ReportedTraffic()[1].second << ", wire " << wire.up()
        << "/" << wire.down();
    EXPECT_EQ(ReportedTraffic().count(2), 0u);
  }
}

TEST_F(VMessNode, UdpRoundTrip) {
  StartNode({.alterId = 0});
  const uint16_t socks = StartV2ray({});
  Socks5Udp udp(socks);
  for (const std::string& payload : std::vector<std::string>{"first datagram", "second", std::string(1400, 'u')}) {
    udp.SendTo(udpEcho_.ip(), udpEcho_.port(), payload);
    auto d = udp.Receive();
    ASSERT_TRUE(d) << payload.substr(0, 20) << node_->Stderr();
    EXPECT_EQ(d->payload, payload);
    EXPECT_EQ(d->fromIp, udpEcho_.ip());
  }
}

// With mux.enabled the client runs several streams and a UDP flow as sub-connections of one VMess connection;
// the user is charged for that connection's chunks.
TEST_F(VMessNode, MuxCarriesConcurrentStreamsAndUdpInOneConnection) {
  StartNode({.alterId = 0});
  CountingForwarder wire(port_);
  const uint16_t socks = StartV2ray({.muxConcurrency = 8}, wire.port());
  std::vector<std::unique_ptr<Socks5Stream>> streams;
  for (int i = 0; i < 4; ++i) streams.push_back(std::make_unique<Socks5Stream>(socks, echo_.ip(), echo_.port()));
  for (int round = 0; round < 3; ++round) {
    for (size_t i = 0; i < streams.size(); ++i) {
      ASSERT_TRUE(streams[i]->Write("stream " + std::to_string(i) + " round " + std::to_string(round)));
    }
    for (size_t i = 0; i < streams.size(); ++i) {
      const std::string want = "stream " + std::to_string(i) + " round " + std::to_string(round);
      ASSERT_EQ(streams[i]->ReadN(want.size()), want) << node_->Stderr();
    }
  }
  ASSERT_TRUE(Echoes(*streams[0], std::string(300000, 'm')));
  Socks5Udp udp(socks);
  for (const std::string& payload : {std::string("mux datagram"), std::string(1200, 'u')}) {
    udp.SendTo(udpEcho_.ip(), udpEcho_.port(), payload);
    auto d = udp.Receive();
    ASSERT_TRUE(d) << node_->Stderr();
    EXPECT_EQ(d->payload, payload);
  }
  EXPECT_EQ(echo_.accepted(), 4);
  EXPECT_TRUE(node_->WaitForStderr("Handle Mux New:", 5s)) << node_->Stderr();
  const std::string log = node_->Stderr();
  size_t sessions = 0;
  for (size_t at = log.find("Start handle Mux"); at != std::string::npos; at = log.find("Start handle Mux", at + 1))
    ++sessions;
  EXPECT_EQ(sessions, 1u) << "every stream and the UDP flow share one VMess connection";
  EXPECT_THAT(log, ::testing::HasSubstr("Handle Mux New:"));
  ASSERT_TRUE(Eventually(
      [&] {
        auto t = ReportedTraffic()[1];
        return t.first > 300000 && t.second > 300000 && t.first <= wire.up() && t.second <= wire.down();
      },
      kWait, kPoll))
      << ReportedTraffic()[1].first << "/" << ReportedTraffic()[1].second;
  clients_.clear();  // the client holds its Mux connection open while idle; the forwarder waits for its end
}

// A removed user keeps its open Mux connection, but a new one is not its any more.
TEST_F(VMessNode, RemovedUserCannotOpenANewMuxConnection) {
  StartNode({.alterId = 0});
  const uint16_t socks = StartV2ray({.muxConcurrency = 4});
  Socks5Stream open(socks, echo_.ip(), echo_.port());
  ASSERT_TRUE(Echoes(open, "before"));
  SetUsers({{2, kUuidTwo}});
  ASSERT_TRUE(node_->WaitForStderr("current user num: 1", kWait));
  EXPECT_TRUE(Echoes(open, "still relayed"));
  const uint16_t fresh = StartV2ray({.muxConcurrency = 4});
  EXPECT_FALSE(test::Reaches(fresh, echo_));
}

// Thousands of New frames on one connection: the open sub-connections are capped, the rest answered with close
// frames, and every descriptor comes back when the client goes.
TEST_F(VMessNode, ThousandsOfMuxNewFramesLeaveNoDescriptors) {
  using namespace test::muxframes;
  StartNode({.alterId = 0});
  const int before = test::OpenDescriptorCount(node_->Pid());
  constexpr int kFrames = 3000;
  constexpr int kCap = 1024;
  test::VMessTestSession s({.uuid = kUuidOne, .cmd = vm::kCmdMux, .ip = echo_.ip(), .port = echo_.port()});
  RawClient c(port_);
  std::string out = s.Hello();
  std::string frames;
  for (int id = 1; id <= kFrames; ++id) {
    frames += NewIp(uint16_t(id), server::mux::kMuxTcp, echo_.ip(), echo_.port(), "");
    if (frames.size() > 15000) {
      out += s.Chunk(frames);
      frames.clear();
    }
  }
  out += s.Chunk(frames);
  ASSERT_TRUE(c.Write(out));
  std::string bytes;
  int closes = 0;
  const auto until = std::chrono::steady_clock::now() + kWait;
  while (closes < kFrames - kCap && std::chrono::steady_clock::now() < until) {
    auto more = s.Feed(c.ReadSome());
    ASSERT_TRUE(more);
    bytes += *more;
    for (const auto& f : TakeFrames(bytes)) closes += f.status == server::mux::kMuxEnd ? 1 : 0;
  }
  EXPECT_EQ(closes, kFrames - kCap);
  EXPECT_TRUE(Eventually([&] { return echo_.open() == kCap; }, kWait, kPoll)) << echo_.open();
  c.Abort();
  EXPECT_TRUE(Eventually([&] { return echo_.open() == 0; }, kWait, kPoll)) << echo_.open();
  EXPECT_TRUE(Eventually([&] { return test::OpenDescriptorCount(node_->Pid()) <= before; }, kWait, kPoll))
      << test::OpenDescriptorCount(node_->Pid()) << " descriptors, " << before << " before";
}

TEST_F(VMessNode, WebSocketOnAnotherPathIsNotFound) {
  StartNode({.alterId = 0, .network = "ws", .path = "/ws"});
  auto reply = test::WsTestClient::TryUpgrade(port_, "/other");
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.body, "404 page not found\n");
  EXPECT_EQ(test::WsTestClient::TryUpgrade(port_, "/ws").status, 101);
}

TEST_F(VMessNode, UnknownAuthenticationGetsTheFallbacksAnswer) {
  StartNode({.alterId = 0});
  RawClient c(port_);
  const std::string first16 = "0123456789abcdef";
  ASSERT_TRUE(c.Write(first16 + "GET / HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(c.ReadN(sizeof HttpReplyTarget::kReply - 1), HttpReplyTarget::kReply);
  ASSERT_TRUE(Eventually([&] { return !fallback_.received().empty(); }, kWait, kPoll));
  EXPECT_EQ(fallback_.received()[0].substr(0, 16), first16);

  // A real client with an unknown user ends up there too, and never at the target.
  const uint16_t socks = StartV2ray({.uuid = kUnknownUuid});
  Socks5Stream s(socks, echo_.ip(), echo_.port());
  EXPECT_FALSE(Echoes(s, "nobody"));
  EXPECT_EQ(echo_.accepted(), 0);
}

// The node's clock comes from its NTP source: skewing that source puts the client's clock off by as much.
TEST_F(VMessNode, ClientClockTwoMinutesOffIsAdmitted) {
  StartNode({.alterId = 0, .clockSkew = 115s});
  const uint16_t socks = StartV2ray({});
  Socks5Stream s(socks, echo_.ip(), echo_.port());
  EXPECT_TRUE(Echoes(s, "a little late")) << node_->Stderr();
}

TEST_F(VMessNode, ClientClockThreeMinutesOffIsRefused) {
  StartNode({.alterId = 0, .clockSkew = -180s});
  const uint16_t socks = StartV2ray({});
  Socks5Stream s(socks, echo_.ip(), echo_.port());
  EXPECT_FALSE(Echoes(s, "far too early"));
  EXPECT_EQ(echo_.accepted(), 0);
  // The log is read by another thread of the test: wait for the line rather than read it at once.
  EXPECT_TRUE(node_->WaitForStderr("VMess AEAD Auth failed", 5s)) << node_->Stderr();
}

TEST_F(VMessNode, BadClientsEndTheirConnectionOnlyAndLeaveNoDescriptors) {
  StartNode({.alterId = 0});
  const uint16_t socks = StartV2ray({});
  Socks5Stream bystander(socks, echo_.ip(), echo_.port());
  ASSERT_TRUE(Echoes(bystander, "warm up"));
  // Client connections on the node's port and connections to the target: the sync loop's panel connections
  // come and go on their own schedule (this test runs for seconds: drained clients are checked for staying open).
  auto held = [&] { return test::AcceptedConnectionCount(node_->Pid(), port_) + echo_.open(); };
  const int before = held();

  auto hello = [&](test::VMessHello h) {
    h.uuid = kUuidOne;
    h.ip = echo_.ip();
    h.port = echo_.port();
    return test::VMessTestSession(h);
  };
  // A raw session works end to end (so the cases below fail for their one fault).
  {
    auto good = hello({});
    RawClient c(port_);
    ASSERT_TRUE(c.Write(good.Hello() + good.Chunk("raw hello")));
    std::string got;
    for (int i = 0; i < 20 && got.size() < 9; ++i) {
      auto more = good.Feed(c.ReadSome());
      ASSERT_TRUE(more);
      got += *more;
    }
    EXPECT_EQ(got, "raw hello");
  }

  // Refused before they are authenticated: drained, so each stays open and unanswered (the node's idle time is
  // a minute at least) until the client goes.
  {
    auto bad = hello({.badChecksum = true});
    RawClient badChecksum(port_);
    badChecksum.Write(bad.Hello());
    auto cut = hello({});
    RawClient garbage(port_);  // a valid authentication ID followed by garbage
    garbage.Write(cut.Hello().substr(0, 16) + std::string(60, 'g'));
    auto s = hello({});
    RawClient first(port_);
    first.Write(s.Hello() + s.Chunk("once"));
    EXPECT_FALSE(first.ReadN(10).empty());
    RawClient replay(port_);  // a replayed ID: not even the fallback sees it
    replay.Write(s.Hello() + s.Chunk("twice"));
    for (auto* c : {&badChecksum, &garbage, &replay}) {
      EXPECT_FALSE(c->ClosedByServer());
      EXPECT_TRUE(c->Write("more"));
    }
  }
  for (int round = 0; round < 10; ++round) {
    {                                                // a chunk longer than the reading block
      auto s = hello({.opt = vm::kOptChunkStream});  // no masking: the length goes as written
      RawClient c(port_);
      c.Write(s.Hello() + std::string("\xff\xff", 2) + std::string(100, 'l'));
      EXPECT_TRUE(c.ClosedByServer());
    }
    {  // a client that stops in the middle of a chunk
      auto s = hello({});
      RawClient c(port_);
      const std::string chunk = s.Chunk(std::string(500, 'm'));
      c.Write(s.Hello() + chunk.substr(0, chunk.size() / 2));
      c.ShutdownWrite();
      EXPECT_TRUE(c.ClosedByServer());
    }
    {  // a Mux frame with an unknown status
      auto s = hello({.cmd = vm::kCmdMux});
      RawClient c(port_);
      c.Write(s.Hello() + s.Chunk(std::string("\x00\x04\x00\x01\x05\x00", 6)));
      EXPECT_TRUE(c.ClosedByServer());
    }
    {  // a Mux data length above 17000
      auto s = hello({.cmd = vm::kCmdMux});
      RawClient c(port_);
      c.Write(s.Hello() + s.Chunk(std::string("\x00\x04\x00\x01\x02\x01\x42\x69", 8) + std::string(100, 'd')));
      EXPECT_TRUE(c.ClosedByServer());
    }
    {  // random first bytes
      RawClient c(port_);
      c.Write(std::string(40, '\x7f'));
      c.Abort();
    }
  }
  EXPECT_TRUE(Echoes(bystander, "unaffected"));
  const char* const lines[] = {"Parse VMess request failed: fnv sum wrong",
                               "Parse VMess request failed: cipher: message authentication failed", "Start handle Mux",
                               "Handle Mux Over"};
  node_->WaitForStderr(
      [&](const std::string& log) {
        return std::all_of(std::begin(lines), std::end(lines),
                           [&](const char* line) { return log.find(line) != std::string::npos; });
      },
      5s);
  const std::string log = node_->Stderr();
  EXPECT_THAT(log, ::testing::HasSubstr("Parse VMess request failed: fnv sum wrong"));
  EXPECT_THAT(log, ::testing::HasSubstr("Parse VMess request failed: cipher: message authentication failed"));
  EXPECT_THAT(log, ::testing::HasSubstr("Start handle Mux"));
  EXPECT_THAT(log, ::testing::HasSubstr("Handle Mux Over"));
  EXPECT_TRUE(Eventually([&] { return held() <= before; }, 10s, kPoll))
      << held() << " connections held, " << before << " before";
}

}  // namespace
}  // namespace tarv
