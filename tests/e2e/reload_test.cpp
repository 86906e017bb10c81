// SIGHUP on the real binary (what `systemctl reload` sends): the node rereads its configuration and side files
// and goes on serving; a change of serving settings rebuilds the server without losing a counted byte, and a
// configuration that a start would refuse leaves the running one in force.
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <boost/asio.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_panel.h"
#include "support/loopback_targets.h"
#include "support/process.h"
#include "support/socks5_client.h"
#include "support/sspanel_node.h"
#include "support/tls_cert.h"
#include "support/trojan_client.h"
#include "support/trojan_program.h"

namespace tarv {
namespace {

using namespace std::chrono_literals;
using test::kTrojanHeaderIPv4;
using test::Socks5Stream;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kPassword[] = "reload-pw";

class Reload : public test::SSPanelNodeTest {
 protected:
  void SetUp() override {
    port_ = test::FreeTcpPort();
    ScriptPanel({{"type", "trojan"}, {"server", "127.0.0.1;port=" + std::to_string(port_)}},
                {test::SSPanelUser::Trojan(1, kPassword)});
    // check_interval 30 keeps interval reports out of the test.
    RunNode("trojan", "check_interval=30\ndefault_dns=127.0.0.1\n", Started());
    std::ifstream in(dir_ / "tarv.conf");
    base_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    conf_ = dir_ / "tarv.conf";
    auto client = test::StartTrojanClient(dir_, {.nodePort = port_, .password = kPassword});
    client_ = std::move(client.process);
    socks_ = client.socks;
  }

  // The node's file as the test started it, then `extra`: every reload rereads it.
  void WriteConf(const std::string& extra) { conf_ = dir_.Write("tarv.conf", base_ + extra); }

  // Sends SIGHUP and waits for the reload's closing line (applied or refused), the n-th of its kind.
  bool Hangup(const std::string& line, size_t nth = 1) {
    node_->Signal(SIGHUP);
    return node_->WaitForStderr([&](const std::string& err) { return Count(err, line) >= nth; }, 20s);
  }

  size_t Count(const std::string& text) const { return Count(node_->Stderr(), text); }
  static size_t Count(const std::string& err, const std::string& text) {
    size_t n = 0;
    for (size_t at = err.find(text); at != std::string::npos; at = err.find(text, at + 1)) ++n;
    return n;
  }

  std::pair<int64_t, int64_t> Reported() const {
    int64_t u = 0, d = 0;
    for (const auto& r : panel_.Requests("POST", "/mod_mu/users/traffic")) {
      const boost::json::value body = boost::json::parse(r.Body);
      for (const auto& row : body.at("data").as_array()) {
        u += row.at("u").to_number<int64_t>();
        d += row.at("d").to_number<int64_t>();
      }
    }
    return {u, d};
  }

  std::string Started() const { return "Trojan start at 127.0.0.1:" + std::to_string(port_); }

  test::TcpEchoTarget echo_{"127.0.0.2"};
  uint16_t socks_ = 0;
  std::string base_;
  std::string conf_;
  std::unique_ptr<test::Process> client_;
};

// A connection open across a rebuild goes on and its bytes still reach the panel, with those of a new one.
TEST_F(Reload, ServingChangeRebuildsTheServerAndLosesNoByte) {
  Socks5Stream open(socks_, echo_.ip(), echo_.port());
  const std::string before(300001, 'a');
  ASSERT_TRUE(test::Echoes(open, before));

  WriteConf("default_dns=127.0.0.3\nlog_level=debug\n");
  dir_.Write("dns.yml", "127.0.0.4: [domain:example.org]\n");
  ASSERT_TRUE(
      Hangup("reload: configuration applied; changed: default_dns, log_level, DNS rules; the server "
             "restarts with it"))
      << node_->Stderr();
  ASSERT_TRUE(node_->WaitForStderr([&](const std::string& err) { return Count(err, Started()) == 2; }, 20s))
      << node_->Stderr();
  EXPECT_FALSE(node_->Wait(0ms)) << "SIGHUP ended the node";

  const std::string after(200003, 'b');
  ASSERT_TRUE(test::Echoes(open, after));  // served by the stopped server, still counted
  const std::string fresh(100005, 'c');
  {
    Socks5Stream s(socks_, echo_.ip(), echo_.port());
    ASSERT_TRUE(test::Echoes(s, fresh));
  }
  std::this_thread::sleep_for(500ms);
  node_->Signal(SIGTERM);
  const auto status = node_->Wait(20s);
  ASSERT_TRUE(status) << node_->Stderr();
  EXPECT_EQ(status->code, 0) << node_->Stderr();
  const int64_t moved = int64_t(before.size() + after.size() + fresh.size());
  const auto [u, d] = Reported();
  EXPECT_EQ(u, 2 * kTrojanHeaderIPv4 + moved) << node_->Stderr();
  EXPECT_EQ(d, moved);
}

// Traffic counted before a reload goes to the node it was counted for, even when the reload names another.
TEST_F(Reload, CountedTrafficIsReportedForTheNodeItWasCountedFor) {
  Socks5Stream open(socks_, echo_.ip(), echo_.port());
  const std::string moved(70001, 'n');
  ASSERT_TRUE(test::Echoes(open, moved));
  WriteConf("node_id=2\n");
  ASSERT_TRUE(Hangup("reload: configuration applied; changed: node_id")) << node_->Stderr();
  ASSERT_TRUE(node_->WaitForStderr(
      [&](const std::string&) { return !panel_.Requests("POST", "/mod_mu/users/traffic").empty(); }, 20s))
      << node_->Stderr();
  const auto first = panel_.Requests("POST", "/mod_mu/users/traffic").front();
  ASSERT_TRUE(first.QueryValues.contains("node_id")) << first.Query;
  EXPECT_EQ(first.QueryValues.at("node_id"), std::vector<std::string>{"1"}) << first.Query;
  const boost::json::value body = boost::json::parse(first.Body);
  int64_t d = 0;
  for (const auto& row : body.at("data").as_array()) d += row.at("d").to_number<int64_t>();
  EXPECT_EQ(d, int64_t(moved.size())) << node_->Stderr();
}

// A rebuild in a cycle whose users fetch failed serves the users the running server had (the driver's last good
// list).
TEST_F(Reload, RebuildWhileTheUsersFetchFailsKeepsTheUsersInForce) {
  panel_.On("GET", "/mod_mu/users", test::FakePanel::Text("panel down", 500));
  WriteConf("default_dns=127.0.0.3\n");
  ASSERT_TRUE(Hangup("reload: configuration applied; changed: default_dns; the server restarts with it"))
      << node_->Stderr();
  ASSERT_TRUE(node_->WaitForStderr([&](const std::string& err) { return Count(err, Started()) == 2; }, 20s))
      << node_->Stderr();
  EXPECT_THAT(node_->Stderr(), HasSubstr("update error: GET "));
  EXPECT_EQ(Count("current user num: 1"), 2u) << node_->Stderr();
  Socks5Stream s(socks_, echo_.ip(), echo_.port());
  EXPECT_TRUE(test::Echoes(s, "the user is still known"));
}

// Refused reloads change nothing; live settings and the block list apply without touching the server.
TEST_F(Reload, RefusedConfigurationKeepsTheRunningOneAndLiveChangesNeedNoRestart) {
  const struct {
    std::string extra;
    std::string line;
  } refused[] = {
      {"check_interval=60s\n",
       "reload refused: check_interval = \"60s\" is not a whole number: write digits only, for example 100; the "
       "running configuration is kept"},
      {"listen=127.0.0.l\n", "reload refused: listen = \"127.0.0.l\" is not an IP address"},
      {"type=v2board\n", "reload refused: type changed from \"sspanel-uim\" to \"v2board\": restart the service"},
      {"server_type=ss\n", "reload refused: server_type changed from \"trojan\" to \"ss\""},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.extra);
    WriteConf(c.extra);
    ASSERT_TRUE(Hangup(c.line)) << node_->Stderr();
    Socks5Stream s(socks_, echo_.ip(), echo_.port());
    EXPECT_TRUE(test::Echoes(s, "still serving"));
  }
  // A file that cannot be read is refused the same way.
  std::filesystem::remove(conf_);
  ASSERT_TRUE(Hangup("No such file or directory; the running configuration is kept")) << node_->Stderr();

  WriteConf("log_level=debug\nshutdown_timeout=5\n");
  dir_.Write("blockList", "keyword:never-asked\n");
  ASSERT_TRUE(Hangup("reload: configuration applied; changed: log_level, shutdown_timeout, block list\n"))
      << node_->Stderr();
  EXPECT_THAT(node_->Stderr(), HasSubstr("Load blockList success, rule num: 1"));
  EXPECT_EQ(Count(Started()), 1u);
  EXPECT_THAT(node_->Stderr(), Not(HasSubstr("close trojan server listener")));
  // A block list that went missing keeps the rules in force: no change to apply.
  std::filesystem::remove(dir_ / "blockList");
  ASSERT_TRUE(Hangup("reload: configuration applied; changed: nothing\n")) << node_->Stderr();
  EXPECT_THAT(node_->Stderr(), HasSubstr("No such file or directory; the 1 rules in force are kept\n"));

  // A certificate renewed in place (acme.sh writes the same files, then reloads): the server loads it.
  test::MakeSelfSignedCert(dir_.path());
  ASSERT_TRUE(Hangup("reload: the certificate files changed; the server restarts with them")) << node_->Stderr();
  ASSERT_TRUE(node_->WaitForStderr([&](const std::string& err) { return Count(err, Started()) == 2; }, 20s))
      << node_->Stderr();
  Socks5Stream s(socks_, echo_.ip(), echo_.port());
  EXPECT_TRUE(test::Echoes(s, "served with the renewed certificate"));
  EXPECT_FALSE(node_->Wait(0ms));
  EXPECT_THAT(node_->Stderr(), Not(HasSubstr("node-key")));
}

// A rebuild that cannot start (its address taken by another program) takes the reload back: the node serves on
// with the configuration it had, and the next reload is measured against that one.
TEST_F(Reload, RebuildThatCannotStartKeepsThePreviousConfiguration) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor taken(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.3"), port_));
  WriteConf("listen=127.0.0.3\n");
  ASSERT_TRUE(Hangup("the previous configuration is back in force")) << node_->Stderr();
  ASSERT_TRUE(node_->WaitForStderr(
      [&](const std::string& err) {
        return err.find("reload: the server runs again with the previous configuration") != std::string::npos;
      },
      20s))
      << node_->Stderr();
  EXPECT_EQ(Count(Started()), 2u);
  EXPECT_FALSE(node_->Wait(0ms)) << node_->Stderr();
  {
    Socks5Stream s(socks_, echo_.ip(), echo_.port());
    EXPECT_TRUE(test::Echoes(s, "served with the previous configuration"));
  }

  WriteConf("log_level=debug\n");
  ASSERT_TRUE(Hangup("reload: configuration applied; changed: log_level\n")) << node_->Stderr();
  node_->Signal(SIGTERM);
  const auto status = node_->Wait(20s);
  ASSERT_TRUE(status) << node_->Stderr();
  EXPECT_EQ(status->code, 0) << node_->Stderr();
}

}  // namespace
}  // namespace tarv
