// The real binary at its descriptor limit (started under `prlimit`): connections it cannot accept are said in one
// log line a minute and counted, connections already open keep working, and new ones are served again as soon as
// descriptors are free.
#include <filesystem>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/eventually.h"
#include "support/loopback_targets.h"
#include "support/net_clients.h"
#include "support/prom_text.h"
#include "support/process.h"
#include "support/raw_tcp_client.h"
#include "support/socks5_client.h"
#include "support/sspanel_node.h"
#include "support/vless_raw.h"

namespace tarv {
namespace {

using namespace std::chrono_literals;
using test::Eventually;
using RawClient = test::RawTcpClient;

constexpr char kUuid[] = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr int kLimit = 96;

class DescriptorLimit : public test::SSPanelNodeTest {
 protected:
  DescriptorLimit() : SSPanelNodeTest("DESCRIPTOR_LIMIT_E2E_SHOW_LOG") {}

  void SetUp() override {
    metricsPort_ = test::FreeTcpPort();
    launcher_ = {"prlimit", "--nofile=" + std::to_string(kLimit)};
    ScriptPanel({{"sort", 11}, {"server", "127.0.0.1;" + std::to_string(port_) + ";0;tcp;;"}},
                {test::SSPanelUser::Uuid(1, kUuid)});
    RunNode("v2ray", "vless=true\nmetrics_listen=127.0.0.1:" + std::to_string(metricsPort_) + "\n",
            "VLESS TCP start at 127.0.0.1:" + std::to_string(port_));
  }

  bool Served(RawClient& c, const std::string& payload, bool first) {
    c.Write(first ? test::VlessTcpTo(kUuid, echo_.port(), payload) : payload);
    const std::string want = (first ? std::string(2, '\0') : std::string()) + payload;
    return c.ReadN(want.size()) == want;
  }

  long OpenDescriptors() const {
    const std::filesystem::directory_iterator fds("/proc/" + std::to_string(node_->Pid()) + "/fd");
    return long(std::distance(std::filesystem::begin(fds), std::filesystem::end(fds)));
  }

  uint16_t metricsPort_ = 0;
  test::TcpEchoTarget echo_;
};

TEST_F(DescriptorLimit, ExhaustionIsLoggedOnceAndCountedAndServiceResumes) {
  RawClient early(port_);
  ASSERT_TRUE(Served(early, "before", true)) << node_->Stderr();
  const long before = OpenDescriptors();

  // Clients that never say a word take a descriptor each until there are none.
  std::vector<std::unique_ptr<RawClient>> hogs;
  for (int i = 0; i < kLimit + 20; ++i) hogs.push_back(std::make_unique<RawClient>(port_));
  ASSERT_TRUE(Eventually([&] { return node_->Stderr().find("accept failed: too many open files (") != std::string::npos; },
                         10s, 50ms))
      << node_->Stderr();
  const std::string log = node_->Stderr();
  const size_t at = log.find("accept failed:");
  const std::string line = log.substr(at, log.find('\n', at) - at);
  EXPECT_THAT(line, ::testing::MatchesRegex("accept failed: too many open files \\([0-9]+ in use, limit 96\\)"));
  // A new client waits in the queue; the open one goes on meanwhile.
  RawClient waiting(port_);
  EXPECT_TRUE(Served(early, "during", false));
  std::this_thread::sleep_for(1500ms);  // many failed retries, still one line
  EXPECT_EQ(test::Occurrences(node_->Stderr(), "accept failed:"), 1u) << node_->Stderr();

  // Descriptors freed: the queued client is served and so are new ones, without delay. Its request goes out once
  // the node has given the hogs' descriptors back: accepted while the last of them were still open, its dial to
  // the target could otherwise find none left on a busy machine.
  hogs.clear();
  ASSERT_TRUE(Eventually([&] { return OpenDescriptors() <= before + 2; }, 10s, 20ms)) << OpenDescriptors();
  waiting.Write(test::VlessTcpTo(kUuid, echo_.port(), "queued"));
  EXPECT_EQ(waiting.ReadN(8), std::string(2, '\0') + "queued");
  RawClient later(port_);
  EXPECT_TRUE(Served(later, "after", true));
  auto page = test::ParsePromText(test::HttpGet(metricsPort_, "/metrics").body);
  ASSERT_TRUE(page) << page.error();
  EXPECT_GT(page->Get("tarv_accept_resource_failures_total"), 0);
  EXPECT_EQ(test::Occurrences(node_->Stderr(), "accept failed:"), 1u);
}

}  // namespace
}  // namespace tarv
