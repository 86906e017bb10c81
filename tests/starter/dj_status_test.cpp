// The DJ status report: gathering with rates since the previous report, and the task's pacing against a
// panel that is down.
#include "starter/dj_status.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "support/fake_node_panels.h"
#include "util/config/config.h"

namespace tarv::starter {
namespace {

using namespace std::chrono_literals;

TEST(DjStatus, FirstReportHasNoRatesTheNextHasTheRateSinceThePrevious) {
  auto first = getDjStatus(std::nullopt, 50ms);
  EXPECT_EQ(first.NetUp, 0u);
  EXPECT_EQ(first.NetDown, 0u);
  EXPECT_GT(first.MemTotal, 0u);
  EXPECT_GT(first.DiskTotal, 0u);
  EXPECT_GT(first.UpTime, 0u);
  EXPECT_GT(first.NetSent + first.NetRecv, 0u);
  EXPECT_GE(first.CPUPercent, 0);
  EXPECT_LE(first.CPUPercent, 100);

  // A previous report one second earlier with 4000 bytes less each way.
  panel::dj::Status previous = first;
  previous.T = first.T - 1s;
  previous.NetSent = first.NetSent >= 4000 ? first.NetSent - 4000 : 0;
  previous.NetRecv = first.NetRecv >= 4000 ? first.NetRecv - 4000 : 0;
  auto second = getDjStatus(previous, 10ms);
  const double seconds = std::chrono::duration<double>(second.T - previous.T).count();
  EXPECT_EQ(second.NetUp, uint64_t((second.NetSent - previous.NetSent) / seconds));
  // At least the 4000 bytes over a little more than a second; no upper bound, as the counters cover every
  // interface and loopback traffic from anything else on the machine (parallel tests, benchmarks) adds to them.
  EXPECT_GE(second.NetUp, 1000u);
}

TEST(DjStatus, PauseDoublesPerFailureUpToTheLongest) {
  const DjStatusPacing p{.cycle = 3000ms, .longest = 60000ms};
  const std::vector<std::pair<int, int64_t>> cases = {{0, 3000},  {1, 6000},  {2, 12000},
                                                      {4, 48000}, {5, 60000}, {40, 60000}};
  for (auto [failures, ms] : cases) EXPECT_EQ(DjStatusPause(p, failures).count(), ms) << failures;
}

// A panel that refuses every status: attempts thin out instead of following each other at once.
TEST(DjStatus, TaskBacksOffWhileThePanelRefuses) {
  config::ResetForTest();
  test::FakeDjPanel panel("right-secret");
  config::Set("webapi_url", panel.BaseUrl());
  config::Set("webapi_mukey", "wrong-secret");  // 403 every time
  {
    ::testing::internal::CaptureStderr();
    std::jthread task(
        [](std::stop_token stop) { RunDjStatusTask(stop, {.cpuSample = 1ms, .cycle = 100ms, .longest = 400ms}); });
    std::this_thread::sleep_for(1500ms);
    task.request_stop();
  }
  const std::string log = ::testing::internal::GetCapturedStderr();
  // 0, 200, 600, 1000, 1400 ms: five attempts; a spinning task would make hundreds.
  const size_t attempts = panel.Http().Count("POST", "/sub_server/submit_info");
  EXPECT_GE(attempts, 3u);
  EXPECT_LE(attempts, 7u);
  EXPECT_NE(log.find("submit status failed: <nil> statusCode: 403"), std::string::npos) << log;
  config::ResetForTest();
}

}  // namespace
}  // namespace tarv::starter
