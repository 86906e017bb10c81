#include "server/base_server.h"

#include <atomic>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dns/dns_resolver.h"
#include "server/session/screen.h"
#include "support/bare_server.h"
#include "support/fake_dns.h"
#include "support/run_coroutine.h"
#include "util/buffer.h"
#include "util/config/config.h"
#include "util/config/side_files.h"
#include "util/logger/logger.h"
#include "util/network/conn.h"
#include "util/network/io_pool.h"

namespace tarv::server {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::UnorderedElementsAre;

template <typename F>
std::string CaptureStderr(F&& f) {
  testing::internal::CaptureStderr();
  f();
  return testing::internal::GetCapturedStderr();
}

NodePtr MakeNode(std::string origin, double speedLimit = 0, std::string path = "") {
  auto node = std::make_shared<paneldata::Node>();
  node->OriginServer = std::move(origin);
  node->SpeedLimit = speedLimit;
  node->Path = std::move(path);
  node->IsTls = true;
  return node;
}

rules::DetectRule Rule(int64_t id, std::string text) {
  rules::DetectRule rule;
  rule.Id = id;
  rule.Rule = std::move(text);
  return rule;
}

namespace net = boost::asio;
using tcp = net::ip::tcp;

// BaseServer with its kind-facing helpers opened for the tests.
class TestServer : public test::BareServer {
 public:
  using BareServer::BareServer;
  using BaseServer::handleFallback;
  using BaseServer::removeUsersNotIn;
  using BaseServer::stopBase;
};

class BaseServerTest : public testing::Test {
 protected:
  void SetUp() override {
    config::ResetForTest();
    config::ResetSideFilesForTest();
  }
  void TearDown() override {
    config::ResetForTest();
    config::ResetSideFilesForTest();
  }

  std::shared_ptr<TestServer> NewServer(NodePtr node = MakeNode("a;443")) {
    auto server = std::make_shared<TestServer>(pool_);
    server->UpdateNode(std::move(node));
    stopAtEnd_.push_back(server);
    return server;
  }

  serveruser::BaseUserPtr AddUser(BaseServer& server, int64_t id) {
    paneldata::User record;
    record.Id = id;
    auto user = std::make_shared<serveruser::BaseUser>(record, server.GetNodeSpeedLimiter());
    user->SetPanelUser(record);
    server.UserTable().Store(id, user);
    return user;
  }

  util::network::IoPool pool_{1};
  std::vector<std::shared_ptr<TestServer>> stopAtEnd_;  // destroyed before the pool
};

TEST_F(BaseServerTest, UpdateNodeComparesOriginServerAndKeepsTheRate) {
  auto server = std::make_shared<test::BareServer>(pool_);
  EXPECT_THAT(CaptureStderr([&] { EXPECT_FALSE(server->UpdateNode(nullptr)); }), HasSubstr("update node failed\n"));
  EXPECT_EQ(server->GetPanelNode(), nullptr);

  EXPECT_TRUE(server->UpdateNode(MakeNode("a;443", 0, "ws")));
  const auto first = server->GetPanelNode();
  EXPECT_EQ(first->Path, "/ws");
  EXPECT_EQ(server->GetNodeSpeedLimiter()->GetLimit(), 0);
  EXPECT_FALSE(server->GetNodeSpeedLimiter()->TaskRunning());

  // Same server string, new rate: no restart, the limiter takes the rate, the rest of the node in force stays.
  EXPECT_FALSE(server->UpdateNode(MakeNode("a;443", 10, "other")));
  EXPECT_EQ(server->GetPanelNode()->Path, "/ws");
  EXPECT_EQ(server->GetPanelNode()->SpeedLimit, 10);
  EXPECT_EQ(server->GetNodeSpeedLimiter()->GetLimit(), 10 * 131072);
  EXPECT_TRUE(server->GetNodeSpeedLimiter()->TaskRunning());
  EXPECT_EQ(first->SpeedLimit, 0);  // a reader holding the old snapshot never sees it change

  EXPECT_FALSE(server->UpdateNode(MakeNode("a;443", -1)));
  EXPECT_EQ(server->GetNodeSpeedLimiter()->GetLimit(), 0);
  EXPECT_FALSE(server->GetNodeSpeedLimiter()->TaskRunning());

  const auto resolver = server->Resolver();
  ASSERT_NE(resolver, nullptr);
  EXPECT_TRUE(server->UpdateNode(MakeNode("b;443", 2.5)));
  EXPECT_EQ(server->GetPanelNode()->OriginServer, "b;443");
  EXPECT_EQ(server->GetNodeSpeedLimiter()->GetLimit(), 2 * 131072 + 65536);
  EXPECT_EQ(server->Resolver(), resolver);  // created once per server
  resolver->StopTask();
  server->GetNodeSpeedLimiter()->StopTask();
}

TEST_F(BaseServerTest, PathAndForceCloseSsl) {
  const struct {
    const char* path;
    const char* want;
  } paths[] = {{"ws", "/ws"}, {"", "/"}, {"/v2", "/v2"}, {"a/b", "/a/b"}};
  for (const auto& p : paths) {
    auto server = NewServer(MakeNode("a", 0, p.path));
    EXPECT_EQ(server->GetPanelNode()->Path, p.want) << p.path;
    EXPECT_TRUE(server->GetPanelNode()->IsTls);
  }
  config::Set("force_close_ssl", "true");
  config::IsTrojan = true;
  EXPECT_TRUE(NewServer()->GetPanelNode()->IsTls);  // only the v2ray kinds drop TLS
  config::IsTrojan = false;
  config::IsV2ray = true;
  EXPECT_FALSE(NewServer()->GetPanelNode()->IsTls);
}

TEST_F(BaseServerTest, ResolverRoutesNodeServersThenRuleFileThenDefaults) {
  config::Set("default_dns", "9.9.9.9,8.8.8.8");
  const std::string dir = testing::TempDir();
  config::DnsConfigPath = dir + "/tarv-dns.yml";
  {
    std::FILE* f = std::fopen(config::DnsConfigPath.c_str(), "w");
    std::fputs("1.1.1.1: [domain:b.org, full:c.org]\n", f);
    std::fclose(f);
  }
  CaptureStderr(config::LoadDnsConfig);
  auto node = std::make_shared<paneldata::Node>();
  node->OriginServer = "x";
  node->DnsServers.push_back(
      {"2001:db8::53", 5353, std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"keyword:a"})});
  auto server = NewServer(node);
  const auto resolver = server->Resolver();
  ASSERT_EQ(resolver->RuleCount(), 4u);
  EXPECT_THAT(resolver->ServersOf(0), ElementsAre("[2001:db8::53]:5353"));
  EXPECT_THAT(resolver->ServersOf(1), ElementsAre("1.1.1.1:53"));
  EXPECT_THAT(resolver->ServersOf(2), ElementsAre("1.1.1.1:53"));
  EXPECT_THAT(resolver->ServersOf(3), ElementsAre("9.9.9.9:53", "8.8.8.8:53"));
  resolver->StopTask();
  std::remove(config::DnsConfigPath.c_str());
}

TEST_F(BaseServerTest, DetectRulesAbsentEmptyAndPositionWiseReuse) {
  auto server = NewServer();
  server->UpdateDetectRules(std::vector{Rule(1, "keyword:torrent"), Rule(2, "full:a.com")});
  const auto before = server->DetectRules();

  EXPECT_THAT(CaptureStderr([&] { server->UpdateDetectRules(std::nullopt); }),
              HasSubstr("update detect rules failed\n"));
  EXPECT_EQ(server->DetectRules(), before);

  // Same length: an unchanged text keeps the rule in force (its id and matcher), a changed one is new.
  server->UpdateDetectRules(std::vector{Rule(7, "keyword:torrent"), Rule(8, "full:b.com")});
  auto now = server->DetectRules();
  ASSERT_EQ(now->size(), 2u);
  EXPECT_EQ((*now)[0].Id, 1);
  EXPECT_EQ((*now)[0].detector, (*before)[0].detector);
  EXPECT_EQ((*now)[1].Id, 8);
  EXPECT_EQ((*now)[1].Rule, "full:b.com");
  ASSERT_NE((*now)[1].detector, nullptr);
  EXPECT_EQ(before->at(1).Rule, "full:a.com");  // the old snapshot is untouched

  // Another length: every rule is new.
  server->UpdateDetectRules(std::vector{Rule(7, "keyword:torrent")});
  now = server->DetectRules();
  ASSERT_EQ(now->size(), 1u);
  EXPECT_EQ((*now)[0].Id, 7);
  EXPECT_NE((*now)[0].detector, (*before)[0].detector);

  server->UpdateDetectRules(std::vector<rules::DetectRule>{});
  EXPECT_THAT(*server->DetectRules(), IsEmpty());
}

TEST_F(BaseServerTest, TestDomainRecordsPanelHitsOnceAndBlockListHitsNever) {
  config::BlockListPath = testing::TempDir() + "/tarv-blockList";
  {
    std::FILE* f = std::fopen(config::BlockListPath.c_str(), "w");
    std::fputs("keyword:torrent\nfull:local.test\n", f);
    std::fclose(f);
  }
  CaptureStderr(config::LoadBlockList);
  auto server = NewServer();
  ASSERT_EQ(server->ConfigDetectRules()->size(), 2u);
  EXPECT_TRUE((*server->ConfigDetectRules())[0].IsConfig);
  EXPECT_EQ((*server->ConfigDetectRules())[0].Id, 0);
  server->UpdateDetectRules(std::vector{Rule(1, "keyword:tor"), Rule(2, "keyword:torrent"), Rule(3, "full:x.org")});
  auto alice = AddUser(*server, 10);
  auto bob = AddUser(*server, 11);

  const struct {
    const char* domain;
    serveruser::BaseUser* user;
    bool refused;
  } cases[] = {
      {"torrent.example", alice.get(), true},  // panel rules 1 and 2 and the block list: rule 1 only
      {"torrent.example", alice.get(), true},  // the same hit again: still one entry
      {"x.org", bob.get(), true},
      {"local.test", bob.get(), true},  // block list only: refused, not recorded
      {"example.com", bob.get(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(server->TestDomain(c.domain, *c.user), c.refused) << c.domain;

  const auto hits = server->GetDetectDatas();
  std::vector<std::pair<int64_t, int64_t>> pairs;
  for (const auto& h : hits) pairs.emplace_back(h.DetectId, h.UserId);
  EXPECT_THAT(pairs, UnorderedElementsAre(std::pair<int64_t, int64_t>{1, 10}, std::pair<int64_t, int64_t>{3, 11}));
  EXPECT_THAT(server->GetDetectDatas(), IsEmpty());

  // An empty panel list clears the panel rules; the block list still applies.
  server->UpdateDetectRules(std::vector<rules::DetectRule>{});
  EXPECT_TRUE(server->TestDomain("torrent.example", *alice));
  EXPECT_FALSE(server->TestDomain("x.org", *alice));
  EXPECT_THAT(server->GetDetectDatas(), IsEmpty());

  // The block list read again (a reload) replaces the local rules of the running server.
  {
    std::FILE* f = std::fopen(config::BlockListPath.c_str(), "w");
    std::fputs("full:x.org\n", f);
    std::fclose(f);
  }
  CaptureStderr(config::LoadBlockList);
  server->ReloadBlockList();
  EXPECT_FALSE(server->TestDomain("torrent.example", *alice));
  EXPECT_TRUE(server->TestDomain("x.org", *alice));
  EXPECT_THAT(server->GetDetectDatas(), IsEmpty());
  std::remove(config::BlockListPath.c_str());
}

TEST_F(BaseServerTest, HitsRecordedWhileReportsAreTakenAreNeverLost) {
  auto server = NewServer();
  server->UpdateDetectRules(std::vector{Rule(5, "keyword:bad")});
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2000;
  std::vector<std::shared_ptr<serveruser::BaseUser>> users;
  for (int i = 0; i < kThreads * kPerThread; ++i) {
    paneldata::User record;
    record.Id = i;
    users.push_back(std::make_shared<serveruser::BaseUser>(record, nullptr));
  }
  std::atomic<bool> done{false};
  size_t taken = 0;
  std::thread collector([&] {
    while (!done.load()) taken += server->GetDetectDatas().size();
  });
  {
    std::vector<std::jthread> hitters;
    for (int t = 0; t < kThreads; ++t) {
      hitters.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) server->TestDomain("bad.example", *users[t * kPerThread + i]);
      });
    }
  }
  done = true;
  collector.join();
  taken += server->GetDetectDatas().size();
  EXPECT_EQ(taken, static_cast<size_t>(kThreads * kPerThread));
}

TEST_F(BaseServerTest, BlockedIps) {
  auto server = NewServer();
  server->UpdateBlockIP(std::vector<std::string>{"192.0.2.1", "2001:db8::1"});
  EXPECT_TRUE(server->IsBlockedIp("192.0.2.1"));
  EXPECT_TRUE(server->IsBlockedIp("2001:db8::1"));
  server->UpdateBlockIP(std::nullopt);  // a failed fetch keeps the set
  EXPECT_TRUE(server->IsBlockedIp("192.0.2.1"));
  server->UpdateBlockIP(std::vector<std::string>{"192.0.2.1", "192.0.2.2"});
  EXPECT_TRUE(server->IsBlockedIp("192.0.2.2"));
  EXPECT_FALSE(server->IsBlockedIp("2001:db8::1"));
  server->UpdateBlockIP(std::vector<std::string>{});
  EXPECT_FALSE(server->IsBlockedIp("192.0.2.1"));
}

// The one screening step: every spelling of a refused address and every name that stands for one is refused by
// default; allowed_networks opens exactly its blocks; names go through the audit rules and the node's resolver.
TEST_F(BaseServerTest, ScreenRefusesTheNodesOwnAndPrivateNetworksOnEveryAddress) {
  test::FakeDnsServer dns;
  dns.SetA("echo.test", "127.0.0.2");
  dns.SetA("local.test", "127.0.0.1");
  dns.SetA("zero.test", "0.0.0.0");
  dns.SetA("metadata.test", "169.254.169.254");
  dns.SetA("public.test", "192.0.2.7");
  dns.SetAnswer("mixed.test", {0, {{"", 1, "10.1.2.3"}, {"", 1, "192.0.2.8"}, {"", 1, "127.0.0.1"}}});
  dns.SetAnswer("private-only.test", {0, {{"", 1, "10.1.2.3"}, {"", 1, "192.168.1.1"}}});
  auto node = std::make_shared<paneldata::Node>();
  node->OriginServer = "x";
  node->DnsServers = {{"127.0.0.1", dns.Port(), std::make_shared<const std::vector<std::string>>(1, "")}};
  config::Set("allowed_networks", "127.0.0.2/31, 127.0.0.4/32");
  auto server = NewServer(node);
  server->UpdateDetectRules(std::vector{Rule(7, "keyword:blocked")});
  auto user = AddUser(*server, 10);

  const struct {
    bool isName;
    const char* addr;
    std::vector<std::string> want;  // empty: refused
  } cases[] = {
      {false, "127.0.0.2", {"127.0.0.2"}},  // allowed inside a refused block
      {false, "127.0.0.4", {"127.0.0.4"}},
      {false, "127.0.0.5", {}},  // ... and only there
      {false, "127.0.0.1", {}},
      {false, "127.1.2.3", {}},
      {false, "0.0.0.0", {}},
      {false, "::", {}},
      {false, "::1", {}},
      {false, "::ffff:127.0.0.1", {}},
      {false, "::127.0.0.1", {}},  // IPv4-compatible
      {false, "::ffff:169.254.169.254", {}},
      {false, "10.0.0.1", {}},
      {false, "172.31.255.255", {}},
      {false, "192.168.0.1", {}},
      {false, "100.64.0.1", {}},
      {false, "224.0.0.1", {}},
      {false, "fe80::1", {}},
      {false, "fd00::1", {}},
      {false, "ff02::1", {}},
      {false, "172.32.0.1", {"172.32.0.1"}},  // just outside 172.16.0.0/12
      {false, "2001:db8::1", {"2001:db8::1"}},
      {true, "0.0.0.0", {}},  // a name that is an address is that address
      {true, "::1", {}},
      {true, "localhost", {}},
      {true, "LocalHost.", {}},
      {true, "db.localhost", {}},
      {true, "echo.test", {"127.0.0.2"}},
      {true, "local.test", {}},
      {true, "zero.test", {}},
      {true, "metadata.test", {}},
      {true, "public.test", {"192.0.2.7"}},
      {true, "mixed.test", {"192.0.2.8"}},  // only the allowed answers are dialled
      {true, "private-only.test", {}},
      {true, "blocked.test", {}},  // audit rule: refused and recorded
      {true, "nowhere.test", {}},
  };
  net::io_context ctx;
  for (const auto& c : cases) {
    const session::Target target{.isName = c.isName, .addr = c.addr, .port = 80};
    auto got = test::RunCoroutine(ctx, session::Screen(*server, *user, target));
    std::vector<std::string> texts;
    for (const auto& a : got) texts.push_back(a.to_string());
    EXPECT_EQ(texts, c.want) << c.addr;
  }
  const auto hits = server->GetDetectDatas();
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].DetectId, 7);
  EXPECT_EQ(hits[0].UserId, 10);
  EXPECT_EQ(dns.QueryCount("localhost"), 0u);
  EXPECT_EQ(dns.QueryCount("db.localhost"), 0u);
  EXPECT_EQ(dns.QueryCount("blocked.test"), 0u);

  // Without allowed_networks every loopback target is refused.
  config::Set("allowed_networks", "");
  auto closed = NewServer(node);
  const session::Target echo{.isName = false, .addr = "127.0.0.2", .port = 80};
  EXPECT_TRUE(test::RunCoroutine(ctx, session::Screen(*closed, *user, echo)).empty());
  server->Resolver()->StopTask();
  closed->Resolver()->StopTask();
}

TEST_F(BaseServerTest, TrafficIsTakenAndResetAliveIpsAreNot) {
  auto server = NewServer();
  auto idle = AddUser(*server, 1);
  auto busy = AddUser(*server, 2);
  (void)busy->AddUp(100);
  (void)busy->AddDown(250);
  ASSERT_TRUE(busy->AddAliveIp("192.0.2.9"));

  auto traffic = server->GetTrafficDatas();
  ASSERT_EQ(traffic.size(), 1u);
  EXPECT_EQ(traffic[0].UserId, 2);
  EXPECT_EQ(traffic[0].U, 100);
  EXPECT_EQ(traffic[0].D, 250);
  EXPECT_THAT(server->GetTrafficDatas(), IsEmpty());
  (void)busy->AddDown(5);
  traffic = server->GetTrafficDatas();
  ASSERT_EQ(traffic.size(), 1u);
  EXPECT_EQ(traffic[0].U, 0);
  EXPECT_EQ(traffic[0].D, 5);

  for (int i = 0; i < 2; ++i) {
    const auto alive = server->GetAliveIPDatas();
    ASSERT_EQ(alive.size(), 1u);
    EXPECT_EQ(alive[0].UserId, 2);
    EXPECT_THAT(alive[0].Ips, ElementsAre("192.0.2.9"));
  }

  server->UserTable().Store(3, nullptr);
  EXPECT_THAT(CaptureStderr([&] { server->GetTrafficDatas(); }),
              HasSubstr("can not convert base user on GetTrafficDatas\n"));
  EXPECT_THAT(CaptureStderr([&] { server->GetAliveIPDatas(); }),
              HasSubstr("can not convert base user on GetAliveIPDatas\n"));
}

TEST_F(BaseServerTest, FallbackTarget) {
  config::IsTrojan = true;
  config::Set("trojan_remote_addr", "::1");
  config::Set("trojan_remote_port", "80");
  config::Set("v2ray_fallback_addr", "192.0.2.80");
  config::Set("v2ray_fallback_port", "8080");
  EXPECT_EQ(NewServer()->FallbackTarget(), "[::1]:80");
  config::IsTrojan = false;
  EXPECT_EQ(NewServer()->FallbackTarget(), "192.0.2.80:8080");
  config::Set("v2ray_fallback_port", "0");
  EXPECT_EQ(NewServer()->FallbackTarget(), "");
  config::Set("v2ray_fallback_port", "80");
  config::Set("v2ray_fallback_addr", "");
  EXPECT_EQ(NewServer()->FallbackTarget(), "");
}

TEST_F(BaseServerTest, StopAndRemovalStopTheLimiterTasks) {
  auto server = NewServer(MakeNode("a", 1));
  auto kept = AddUser(*server, 1);
  auto gone = AddUser(*server, 2);
  for (auto* u : {&kept, &gone}) {
    (*u)->SetPanelUser(paneldata::User{.Id = (*u)->Id(), .SpeedLimit = 1});
    (*u)->updateSpeedLimiter();
    (*u)->GetSpeedLimiter()->StartTask(pool_.At(0).get_executor());
  }
  std::vector<int64_t> removed;
  server->removeUsersNotIn({1}, [&](const serveruser::BaseUserPtr& u) { removed.push_back(u->Id()); });
  EXPECT_THAT(removed, ElementsAre(2));
  EXPECT_FALSE(server->UserTable().Contains(2));
  EXPECT_FALSE(gone->GetSpeedLimiter()->TaskRunning());
  EXPECT_TRUE(kept->GetSpeedLimiter()->TaskRunning());

  ASSERT_TRUE(server->GetNodeSpeedLimiter()->TaskRunning());
  server->stopBase();
  EXPECT_FALSE(kept->GetSpeedLimiter()->TaskRunning());
  EXPECT_FALSE(server->GetNodeSpeedLimiter()->TaskRunning());
}

// A fallback target on loopback: accepts one connection, echoes every chunk and keeps what it received.
class EchoTarget {
 public:
  explicit EchoTarget(const char* address) : acceptor_(ctx_, tcp::endpoint(net::ip::make_address(address), 0)) {
    thread_ = std::thread([this] {
      boost::system::error_code ec;
      tcp::socket s = acceptor_.accept(ec);
      if (ec) return;
      char buf[4096];
      for (;;) {
        const size_t n = s.read_some(net::buffer(buf), ec);
        if (ec) break;
        {
          std::lock_guard lock(mu_);
          received_.append(buf, n);
        }
        net::write(s, net::buffer(buf, n), ec);
        if (ec) break;
      }
    });
  }
  ~EchoTarget() {
    boost::system::error_code ec;
    acceptor_.close(ec);
    thread_.join();
  }
  uint16_t Port() const { return acceptor_.local_endpoint().port(); }
  std::string Received() const {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  net::io_context ctx_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::string received_;
};

net::awaitable<void> FallbackThenClose(std::shared_ptr<TestServer> server, tcp::socket socket, std::string head) {
  auto client = util::CreateTCPBuffer(util::network::Conn::Create(std::move(socket)));
  co_await server->handleFallback(client, std::vector<uint8_t>(head.begin(), head.end()));
  co_await client->Close();  // the caller's part
}

// Accepts one client on the pool's context, passes it to handleFallback with `head`, and returns the client's
// end plus the handler's completion.
struct FallbackRun {
  tcp::socket client;
  std::future<void> done;
};
FallbackRun StartFallback(util::network::IoPool& pool, std::shared_ptr<TestServer> server, std::string head) {
  static net::io_context clientCtx;
  tcp::acceptor acceptor(clientCtx, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(clientCtx);
  client.connect(acceptor.local_endpoint());
  tcp::socket accepted = acceptor.accept(pool.At(0));
  auto done = net::co_spawn(pool.At(0), FallbackThenClose(std::move(server), std::move(accepted), std::move(head)),
                            net::use_future);
  return {std::move(client), std::move(done)};
}

std::string ReadExactly(tcp::socket& s, size_t n) {
  std::string out(n, '\0');
  boost::system::error_code ec;
  out.resize(net::read(s, net::buffer(out), ec));
  return out;
}

bool ClosedByPeer(tcp::socket& s) {
  char c;
  boost::system::error_code ec;
  s.read_some(net::buffer(&c, 1), ec);
  return ec == net::error::eof || ec == net::error::connection_reset;
}

TEST_F(BaseServerTest, FallbackWritesTheBytesReadFirstThenRelaysBothWays) {
  pool_.Start();
  for (const char* address : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(address);
    EchoTarget target(address);
    config::Set("v2ray_fallback_addr", address);
    config::Set("v2ray_fallback_port", std::to_string(target.Port()));
    auto server = NewServer();
    const std::string wantTarget = std::string(address) == "::1" ? fmt::format("[::1]:{}", target.Port())
                                                                 : fmt::format("127.0.0.1:{}", target.Port());
    EXPECT_EQ(server->FallbackTarget(), wantTarget);

    log::SetLevel(log::Level::Debug);
    testing::internal::CaptureStderr();
    const std::string head = "GET / HTTP/1.1\r\n";  // what authentication had read already
    const std::string rest = "Host: x\r\n\r\n";
    auto run = StartFallback(pool_, server, head);
    net::write(run.client, net::buffer(rest));
    EXPECT_EQ(ReadExactly(run.client, head.size() + rest.size()), head + rest);
    EXPECT_EQ(target.Received(), head + rest);
    run.client.shutdown(tcp::socket::shutdown_send);
    ASSERT_EQ(run.done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    run.done.get();
    const std::string err = testing::internal::GetCapturedStderr();
    log::SetLevel(log::Level::Info);
    EXPECT_THAT(err, HasSubstr("handleFallback\x1b[0m Handle Fallback start: " + wantTarget));
    EXPECT_THAT(err, HasSubstr("Handle fallback end"));
    EXPECT_TRUE(ClosedByPeer(run.client));
  }
}

TEST_F(BaseServerTest, FallbackWithoutTargetOrUnreachableTargetClosesTheClient) {
  pool_.Start();
  uint16_t closedPort;
  {
    tcp::acceptor probe(pool_.At(0), tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    closedPort = probe.local_endpoint().port();
  }
  const struct {
    const char* name;
    std::string addr;
    std::string port;
  } cases[] = {{"no address", "", "80"},
               {"no port", "127.0.0.1", "0"},
               {"nothing listening", "127.0.0.1", std::to_string(closedPort)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::Set("v2ray_fallback_addr", c.addr);
    config::Set("v2ray_fallback_port", c.port);
    auto run = StartFallback(pool_, NewServer(), "x");
    ASSERT_EQ(run.done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    run.done.get();
    EXPECT_TRUE(ClosedByPeer(run.client));
  }
}

TEST(CreateServer, UnknownKindIsLoggedAndGivesNone) {
  config::ResetForTest();
  config::Set("server_type", "socks");
  ServerPtr server;
  EXPECT_THAT(CaptureStderr([&] { server = CreateServer(MakeNode("a")); }),
              HasSubstr("Unknown server_type on 'CreateServer':socks\n"));
  EXPECT_EQ(server, nullptr);
  config::ResetForTest();
}

// A kind whose connection handling ends as the test says.
class ServingServer : public TestServer, public ClientHandler {
 public:
  enum class End { kReturn, kStdFault, kOtherFault };
  using BaseServer::runClient;
  using TestServer::TestServer;
  End end = End::kReturn;
  std::atomic<int> served{0};

 protected:
  net::awaitable<void> serveClient(std::shared_ptr<util::Buffer>) override {
    ++served;
    if (end == End::kStdFault) throw std::runtime_error("boom");
    if (end == End::kOtherFault) throw 7;
    co_return;
  }
};

TEST_F(BaseServerTest, RunClientLogsAFaultAndClosesTheClientOnEveryWayOut) {
  pool_.Start();
  const struct {
    const char* name;
    bool alive;
    ServingServer::End end;
    std::string wantLog;  // empty: no panic line
  } cases[] = {
      {"served", true, ServingServer::End::kReturn, ""},
      {"fault", true, ServingServer::End::kStdFault, "handle test panic: boom\n"},
      {"non-standard fault", true, ServingServer::End::kOtherFault, "handle test panic: unknown fault\n"},
      {"server gone", false, ServingServer::End::kStdFault, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = std::make_shared<ServingServer>(pool_);
    server->end = c.end;
    static net::io_context clientCtx;
    tcp::acceptor acceptor(clientCtx, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    tcp::socket client(clientCtx);
    client.connect(acceptor.local_endpoint());
    auto buffer = util::CreateTCPBuffer(util::network::Conn::Create(acceptor.accept(pool_.At(0))));

    log::SetLevel(log::Level::Debug);
    testing::internal::CaptureStderr();
    auto done = net::co_spawn(
        pool_.At(0),
        ServingServer::runClient(c.alive ? server : nullptr, buffer, "handle test panic:", "test connection end"),
        net::use_future);
    const bool finished = done.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    const std::string err = testing::internal::GetCapturedStderr();
    log::SetLevel(log::Level::Info);
    ASSERT_TRUE(finished);
    done.get();  // nothing escapes

    EXPECT_EQ(server->served, c.alive ? 1 : 0);
    if (c.wantLog.empty()) {
      EXPECT_THAT(err, testing::Not(HasSubstr("panic")));
    } else {
      EXPECT_THAT(err, HasSubstr(c.wantLog));
    }
    EXPECT_EQ(err.find("test connection end") != std::string::npos, c.alive);
    EXPECT_TRUE(ClosedByPeer(client));
  }
}

}  // namespace
}  // namespace tarv::server
