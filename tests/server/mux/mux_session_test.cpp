// A Mux session over a real loopback connection, with real TCP and UDP targets on 127.0.0.2 and up: New, Keep,
// End and KeepAlive; the refusals answered per sub-connection; the frames that end the session; id reuse; a target
// that ends; UDP replies taken only from the named target; the limit on open sub-connections.
#include "server/mux/mux_session.h"

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "server/trojan/trojan_user.h"
#include "support/bare_server.h"
#include "support/eventually.h"
#include "support/fake_dns.h"
#include "support/loopback_targets.h"
#include "support/mailbox.h"
#include "support/mux_frames.h"
#include "support/raw_tcp_client.h"
#include "util/buffer.h"
#include "util/config/config.h"
#include "util/network/io_pool.h"
#include "util/network/speed_limiter.h"

namespace tarv::server::mux {
namespace {

using namespace std::chrono_literals;
using boost::system::error_code;
using tcp = net::ip::tcp;
using udp = net::ip::udp;
constexpr auto kTuple = net::as_tuple(net::use_awaitable);

using namespace test::muxframes;

// One frame from the server, none at its end or after 3 seconds.
std::optional<Frame> ReadFrame(test::RawTcpClient& c) {
  const std::string head = c.ReadN(6);
  if (head.size() != 6) return std::nullopt;
  const auto b = [&](size_t i) { return unsigned(uint8_t(head[i])); };
  EXPECT_EQ(b(0) << 8 | b(1), 4u) << "metadata length";
  Frame f{uint16_t(b(2) << 8 | b(3)), uint8_t(b(4)), ""};
  if (b(5) & kMuxOptData) {
    const std::string len = c.ReadN(2);
    if (len.size() != 2) return std::nullopt;
    f.data = c.ReadN(size_t(uint8_t(len[0])) << 8 | uint8_t(len[1]));
  }
  return f;
}

// Accepts once, answers "bye" and closes: a target that ends by itself.
class ClosingTarget {
 public:
  ClosingTarget() : acceptor_(ctx_, tcp::endpoint(net::ip::make_address("127.0.0.3"), 0)) {
    thread_ = std::thread([this] {
      tcp::socket s(ctx_);
      error_code ec;
      acceptor_.accept(s, ec);
      if (!ec) net::write(s, net::buffer(std::string("bye")), ec);
    });
  }
  ~ClosingTarget() {
    error_code ec;
    acceptor_.close(ec);
    thread_.join();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  net::io_context ctx_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

class MuxSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The targets' loopback addresses are allowed (the loopback broadcast address too: sending to it fails at
    // once); 127.0.0.1 stays refused.
    config::ResetForTest();
    config::Set("allowed_networks", "127.0.0.2/31,127.0.0.4/32,127.255.255.255/32");
    dns_.SetA("echo.test", "127.0.0.2");
    dns_.SetA("loop.test", "127.0.0.1");
    auto node = std::make_shared<tarv::panel::paneldata::Node>();
    node->OriginServer = "mux";
    node->DnsServers = {{"127.0.0.1", dns_.Port(), std::make_shared<const std::vector<std::string>>(1, "")}};
    server_ = std::make_shared<test::BareServer>(pool_);
    server_->UpdateNode(node);
    rules::DetectRule rule;
    rule.Id = 1;
    rule.Rule = "keyword:blocked";
    server_->UpdateDetectRules(std::vector{rule});
    acceptor_.open(tcp::v4());
    acceptor_.bind(tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    net::co_spawn(ctx_, accept(), net::detached);
    thread_ = std::thread([this] { ctx_.run(); });
  }
  void TearDown() override {
    ctx_.stop();
    thread_.join();
    server_->StopServer();
    config::ResetForTest();
  }

  net::awaitable<void> accept() {
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(kTuple);
      if (ec) co_return;
      net::co_spawn(ctx_, serve(std::move(sock)), net::detached);
    }
  }
  net::awaitable<void> serve(tcp::socket sock) {
    auto buffer = util::CreateTCPBuffer(util::network::Conn::Create(std::move(sock)));
    BufferMuxClient client(buffer);
    error_code ec;
    MuxSettings settings;
    settings.maxConns = maxConns_;
    settings.session = std::make_shared<session::Session>(
        server_, session::Handover{.client = std::make_shared<session::CountingStream>(buffer, user_)});
    try {
      ec = co_await HandleMux(client, std::move(settings));
    } catch (const std::exception& e) {
      ADD_FAILURE() << "HandleMux threw " << e.what();
    }
    ended_.Put(ec);
  }

  test::EchoTargets echo_;
  test::FakeDnsServer dns_;
  util::network::IoPool pool_{1};
  std::shared_ptr<test::BareServer> server_;
  size_t maxConns_ = 1024;
  serveruser::BaseUserPtr user_ = trojan::CreateTrojanUser(
      [] {
        tarv::panel::paneldata::User u;
        u.Id = 7;
        u.Password = "pw";
        return u;
      }(),
      util::network::CreateSpeedLimiter(0));
  net::io_context ctx_;
  tcp::acceptor acceptor_{ctx_};
  uint16_t port_ = 0;
  test::Mailbox<error_code> ended_;
  std::thread thread_;
};

TEST_F(MuxSessionTest, StreamsOpenCarryAndEnd) {
  test::RawTcpClient c(port_);
  const uint16_t tp = echo_.tcp.port();
  ASSERT_TRUE(c.Write(NewIp(1, kMuxTcp, "127.0.0.2", tp, "hello") + NewDomain(2, kMuxTcp, "echo.test", tp, "") +
                      NewIp(3, kMuxUdp, "127.0.0.2", echo_.udp.port(), "ping")));
  std::vector<Frame> got;
  for (int i = 0; i < 2; ++i) got.push_back(ReadFrame(c).value_or(Frame{}));
  EXPECT_TRUE((got == std::vector{Data(1, "hello"), Data(3, "ping")}) ||
              (got == std::vector{Data(3, "ping"), Data(1, "hello")}))
      << got[0] << got[1];
  // KeepAlive data is read and dropped; the next frame is still understood.
  ASSERT_TRUE(c.Write(KeepAlive(2, "ignored") + Keep(2, "via name")));
  EXPECT_EQ(ReadFrame(c), Data(2, "via name"));
  ASSERT_TRUE(c.Write(Keep(3, "pong")));
  EXPECT_EQ(ReadFrame(c), Data(3, "pong"));
  ASSERT_TRUE(c.Write(End(1)));
  EXPECT_EQ(ReadFrame(c), Close(1));
  EXPECT_TRUE(test::Eventually([&] { return echo_.tcp.open() == 1; }, 3s, 10ms));
  ASSERT_TRUE(c.Write(Keep(2, "still here")));
  EXPECT_EQ(ReadFrame(c), Data(2, "still here"));
  c.ShutdownWrite();
  EXPECT_TRUE(c.ClosedByServer());
  EXPECT_EQ(ended_.Take(), error_code(net::error::eof));
  EXPECT_TRUE(test::Eventually([&] { return echo_.tcp.open() == 0; }, 3s, 10ms));
}

// Frames that concern one sub-connection only: answered by a close frame, or by nothing; either way a later Keep
// for the id gets a close frame and the session goes on. None of them reaches the echo target.
TEST_F(MuxSessionTest, RefusedSubConnections) {
  const uint16_t tp = echo_.tcp.port();
  std::string bt = std::string(1, char(19)) + "BitTorrent protocol" + std::string(8, '\0');
  struct Case {
    const char* name;
    std::string frame;
    bool answered;  // with a close frame
  };
  const std::vector<Case> cases = {
      {"keep for an unknown id", Keep(9, "x"), true},
      {"end for an unknown id", End(9), true},
      {"refused ip", NewIp(9, kMuxTcp, "127.0.0.1", tp, "x"), true},
      {"refused name", NewDomain(9, kMuxTcp, "localhost", tp, "x"), true},
      {"name resolving to a refused ip", NewDomain(9, kMuxTcp, "loop.test", tp, "x"), true},
      {"udp to a refused ip", NewIp(9, kMuxUdp, "127.0.0.1", echo_.udp.port(), "x"), true},
      {"audit rule", NewDomain(9, kMuxTcp, "blocked.test", tp, "x"), true},
      {"unresolvable name", NewDomain(9, kMuxTcp, "nowhere.test", tp, "x"), true},
      {"unknown network", NewIp(9, 3, "127.0.0.2", tp, "x"), false},
      {"bittorrent handshake", NewIp(9, kMuxTcp, "127.0.0.2", tp, bt), false},
  };
  test::RawTcpClient c(port_);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_TRUE(c.Write(k.frame));
    if (k.answered) EXPECT_EQ(ReadFrame(c), Close(9));
    ASSERT_TRUE(c.Write(Keep(9, "y")));
    EXPECT_EQ(ReadFrame(c), Close(9));
  }
  EXPECT_EQ(echo_.tcp.accepted(), 0);
  EXPECT_EQ(echo_.udp.received(), 0);
  // A connect that fails is answered by nothing either.
  uint16_t closed = 0;
  {
    net::io_context io;
    tcp::acceptor gone(io, tcp::endpoint(net::ip::make_address("127.0.0.3"), 0));
    closed = gone.local_endpoint().port();
  }
  ASSERT_TRUE(c.Write(NewIp(9, kMuxTcp, "127.0.0.3", closed, "x") + Keep(9, "y")));
  EXPECT_EQ(ReadFrame(c), Close(9));
  ASSERT_TRUE(c.Write(NewIp(1, kMuxTcp, "127.0.0.2", tp, "alive")));
  EXPECT_EQ(ReadFrame(c), Data(1, "alive"));
}

// Each sub-connection reaches its target in a task of its own: one whose name is slow to resolve holds up no
// other, gets the data sent for it meanwhile once it is reached, and one whose first write fails ends alone.
TEST_F(MuxSessionTest, SubConnectionsReachTheirTargetsApart) {
  dns_.SetResponder([](const test::FakeDnsQuery& q, const std::vector<uint8_t>& raw) {
    if (q.name.starts_with("slow.test") && q.type == 1) std::this_thread::sleep_for(800ms);
    test::FakeDnsAnswer a;
    if (q.type == 1) a.records.push_back({"", 1, "127.0.0.2"});
    return std::vector<test::FakeDnsDatagram>{{test::FakeDnsServer::Encode(q, raw, a)}};
  });
  // Sending to the loopback broadcast address fails at once: a target whose first write fails.
  const uint16_t tp = echo_.tcp.port();
  test::RawTcpClient c(port_);
  ASSERT_TRUE(c.Write(NewDomain(1, kMuxTcp, "slow.test", tp, "sent ") + Keep(1, "early") +
                      NewIp(2, kMuxTcp, "127.0.0.2", tp, "not held up") +
                      NewIp(3, kMuxUdp, "127.255.255.255", 9, "refused by the kernel")));
  std::vector<Frame> got;
  for (int i = 0; i < 2; ++i) got.push_back(ReadFrame(c).value_or(Frame{}));
  EXPECT_TRUE((got == std::vector{Data(2, "not held up"), Close(3)}) ||
              (got == std::vector{Close(3), Data(2, "not held up")}))
      << got[0] << got[1];
  ASSERT_TRUE(c.Write(Keep(2, "still")));
  EXPECT_EQ(ReadFrame(c), Data(2, "still"));
  std::string slow;
  while (slow.size() < 10) {
    auto f = ReadFrame(c);
    ASSERT_TRUE(f);
    ASSERT_EQ(f->id, 1);
    slow += f->data;
  }
  EXPECT_EQ(slow, "sent early");
  EXPECT_FALSE(ended_.Take(0ms)) << "the session goes on";
}

// An End that comes while the target is still being reached: the data sent before it goes to the target all the
// same (then the target is closed), and the client gets the id's close frame at once.
TEST_F(MuxSessionTest, EndWhileReachingStillDeliversTheData) {
  dns_.SetResponder([](const test::FakeDnsQuery& q, const std::vector<uint8_t>& raw) {
    if (q.type == 1) std::this_thread::sleep_for(300ms);
    test::FakeDnsAnswer a;
    if (q.type == 1) a.records.push_back({"", 1, "127.0.0.3"});
    return std::vector<test::FakeDnsDatagram>{{test::FakeDnsServer::Encode(q, raw, a)}};
  });
  test::HttpReplyTarget target("127.0.0.3");
  test::RawTcpClient c(port_);
  ASSERT_TRUE(c.Write(NewDomain(1, kMuxTcp, "slow.test", target.port(), "GET / ") + Keep(1, "HTTP/1.0\r\n\r\n") +
                      End(1)));
  EXPECT_EQ(ReadFrame(c), Close(1));
  EXPECT_TRUE(test::Eventually(
      [&] { return target.received() == std::vector<std::string>{"GET / HTTP/1.0\r\n\r\n"}; }, 3s, 10ms))
      << ::testing::PrintToString(target.received());
  ASSERT_TRUE(c.Write(Keep(1, "late")));
  EXPECT_EQ(ReadFrame(c), Close(1));
  EXPECT_FALSE(ended_.Take(0ms)) << "the session goes on";
}

// Frames that end the whole session: its open sub-connections are closed with it.
TEST_F(MuxSessionTest, BadFramesEndTheSession) {
  struct Case {
    const char* name;
    std::string frame;
    error_code want;
  };
  const std::vector<Case> cases = {
      {"status 5", U16(4) + U16(1) + char(5) + char(0), MuxErrc::kCmdWrong},
      {"address type 4", U16(12) + U16(2) + char(1) + char(0) + char(1) + U16(80) + char(4) + "abcd",
       MuxErrc::kAddrTypeWrong},
      {"data above 17000", U16(4) + U16(1) + char(kMuxKeep) + char(1) + U16(17001) + std::string(17001, 'x'),
       MuxErrc::kDataTooLong},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    test::RawTcpClient c(port_);
    ASSERT_TRUE(c.Write(NewIp(1, kMuxTcp, "127.0.0.2", echo_.tcp.port(), "open")));
    ASSERT_EQ(ReadFrame(c), Data(1, "open"));
    ASSERT_TRUE(c.Write(k.frame));
    EXPECT_TRUE(c.ClosedByServer());
    EXPECT_EQ(ended_.Take(), k.want);
    EXPECT_TRUE(test::Eventually([&] { return echo_.tcp.open() == 0; }, 3s, 10ms));
  }
}

// A second New with an id in use closes the first target without a close frame (the id is the new one's now).
TEST_F(MuxSessionTest, IdReuseReplacesTheOldSubConnection) {
  test::RawTcpClient c(port_);
  const uint16_t tp = echo_.tcp.port();
  ASSERT_TRUE(c.Write(NewIp(1, kMuxTcp, "127.0.0.2", tp, "first")));
  ASSERT_EQ(ReadFrame(c), Data(1, "first"));
  ASSERT_TRUE(c.Write(NewIp(1, kMuxTcp, "127.0.0.2", tp, "second")));
  EXPECT_EQ(ReadFrame(c), Data(1, "second"));
  EXPECT_TRUE(test::Eventually([&] { return echo_.tcp.accepted() == 2 && echo_.tcp.open() == 1; }, 3s, 10ms));
  ASSERT_TRUE(c.Write(Keep(1, "third")));
  EXPECT_EQ(ReadFrame(c), Data(1, "third"));
}

// A target that ends: its last data, then one close frame; the id is gone afterwards.
TEST_F(MuxSessionTest, TargetEndSendsDataThenOneClose) {
  ClosingTarget target;
  test::RawTcpClient c(port_);
  ASSERT_TRUE(c.Write(NewIp(4, kMuxTcp, "127.0.0.3", target.port(), "")));
  EXPECT_EQ(ReadFrame(c), Data(4, "bye"));
  EXPECT_EQ(ReadFrame(c), Close(4));
  ASSERT_TRUE(c.Write(Keep(4, "late")));
  EXPECT_EQ(ReadFrame(c), Close(4));
}

// Datagrams from anyone but the named target are dropped.
TEST_F(MuxSessionTest, UdpRepliesOnlyFromTheNamedTarget) {
  net::io_context io;
  udp::socket target(io, udp::endpoint(net::ip::make_address("127.0.0.4"), 0));
  udp::socket stranger(io, udp::endpoint(net::ip::make_address("127.0.0.5"), 0));
  test::RawTcpClient c(port_);
  ASSERT_TRUE(c.Write(NewIp(5, kMuxUdp, "127.0.0.4", target.local_endpoint().port(), "q")));
  std::array<char, 64> buf;
  udp::endpoint server;
  const size_t n = target.receive_from(net::buffer(buf), server);
  EXPECT_EQ(std::string(buf.data(), n), "q");
  stranger.send_to(net::buffer(std::string("evil")), server);
  std::this_thread::sleep_for(50ms);
  target.send_to(net::buffer(std::string("good")), server);
  EXPECT_EQ(ReadFrame(c), Data(5, "good"));
}

// New frames beyond the limit get a close frame and open nothing; everything opened is closed at the end.
TEST_F(MuxSessionTest, ManyNewFramesAreBounded) {
  maxConns_ = 40;
  const int before = test::OpenDescriptorCount();
  test::RawTcpClient c(port_);
  std::string frames;
  for (uint16_t id = 1; id <= 400; ++id) frames += NewIp(id, kMuxTcp, "127.0.0.2", echo_.tcp.port(), "");
  ASSERT_TRUE(c.Write(frames));
  for (uint16_t id = 41; id <= 400; ++id) ASSERT_EQ(ReadFrame(c), Close(id));
  EXPECT_TRUE(test::Eventually([&] { return echo_.tcp.open() == 40; }, 3s, 10ms)) << echo_.tcp.open();
  c.ShutdownWrite();
  EXPECT_TRUE(c.ClosedByServer());
  EXPECT_TRUE(ended_.Take().has_value());
  EXPECT_TRUE(test::Eventually([&] { return echo_.tcp.open() == 0; }, 3s, 10ms));
  EXPECT_TRUE(test::Eventually([&] { return test::OpenDescriptorCount() <= before + 1; }, 3s, 10ms))
      << before << " " << test::OpenDescriptorCount();
}

}  // namespace
}  // namespace tarv::server::mux
