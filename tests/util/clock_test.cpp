#include "util/clock.h"

#include <ctime>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_ntp.h"
#include "util/config/config.h"
#include "util/sntp.h"

namespace tarv::util {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using test::FakeNtpOptions;
using test::FakeNtpServer;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr int64_t kSec = 1'000'000'000;

TEST(FormatDuration, PrintsLikeGo) {
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1'500, "1.5\u00b5s"},
      {1'234'567, "1.234567ms"},
      {-1'000'000, "-1ms"},
      {999'999'999, "999.999999ms"},
      {kSec, "1s"},
      {-2 * kSec - kSec / 2, "-2.5s"},
      {61 * kSec + kSec / 2, "1m1.5s"},
      {3723 * kSec, "1h2m3s"},
      {3600 * kSec, "1h0m0s"},
      {90 * kSec + 1, "1m30.000000001s"},
      {INT64_MIN, "-2562047h47m16.854775808s"},
      {INT64_MAX, "2562047h47m16.854775807s"},
  };
  for (const auto& [n, text] : cases) {
    EXPECT_EQ(FormatDuration(nanoseconds(n)), text) << n;
  }
}

TEST(NtpTimestamps, ConvertAcrossErasAndBack) {
  // 2024-03-05 14:07:09.25 UTC and a moment after the 2036 era rollover.
  for (int64_t unix : {int64_t{1709647629} * kSec + kSec / 4, int64_t{2085978496} * kSec + 7}) {
    const int64_t back = NtpToUnixNanos(UnixNanosToNtp(unix));
    EXPECT_NEAR(static_cast<double>(back), static_cast<double>(unix), 2.0) << unix;
  }
  EXPECT_EQ(NtpToUnixNanos(0), -int64_t{2208988800} * kSec);  // "unknown" stays in 1900
  EXPECT_EQ(NtpShortToDuration(0x00018000), nanoseconds(kSec + kSec / 2));
}

class SyncTimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetClockOffsetForTest(nanoseconds(0));
    SetSyncLoggingForTest(true);
  }
  void TearDown() override {
    SetClockOffsetForTest(nanoseconds(0));
    SetSyncLoggingForTest(false);
  }

  // Runs one synchronisation and returns what it logged.
  static std::string Sync(const std::vector<NtpServer>& servers, milliseconds timeout = milliseconds(2000)) {
    ::testing::internal::CaptureStderr();
    SyncTime(servers, timeout);
    return ::testing::internal::GetCapturedStderr();
  }
};

TEST_F(SyncTimeTest, SlowHostClockIsCorrectedAndLogged) {
  FakeNtpServer ntp(FakeNtpOptions{.Skew = seconds(90)});
  const std::string logged = Sync({ntp.Server()});
  EXPECT_THAT(logged, ContainsRegex("time offset: 1m(29\\.9|30\\.0)[0-9]*s"));
  EXPECT_NEAR(std::chrono::duration<double>(ClockOffset()).count(), 90.0, 0.5);
  const auto host = static_cast<int64_t>(std::time(nullptr));
  EXPECT_NEAR(static_cast<double>(UnixNow()), static_cast<double>(host + 90), 2.0);
}

TEST_F(SyncTimeTest, AnswersThatTheExchangeRejects) {
  struct Case {
    const char* name;
    std::function<void(NtpPacket&)> tweak;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"client mode", [](NtpPacket& p) { p.Mode = 3; }, "invalid mode in response"},
      {"zero transmit", [](NtpPacket& p) { p.TransmitTime = 0; }, "invalid transmit time in response"},
      {"other origin", [](NtpPacket& p) { p.OriginTime ^= 1; }, "server response mismatch"},
      {"transmit before receive", [](NtpPacket& p) { p.ReceiveTime = p.TransmitTime + (uint64_t{1} << 32); },
       "server clock ticked backwards"},
  };
  for (const auto& c : cases) {
    FakeNtpServer ntp(FakeNtpOptions{.Skew = seconds(30), .Tweak = c.tweak});
    const std::string logged = Sync({ntp.Server()});
    EXPECT_THAT(logged, HasSubstr(std::string("sync time failed: ") + c.error)) << c.name;
    EXPECT_EQ(ClockOffset(), nanoseconds(0)) << c.name;
  }
}

TEST_F(SyncTimeTest, AnswersThatValidationRejectsKeepTheOffset) {
  const uint64_t second = uint64_t{1} << 32;
  struct Case {
    const char* name;
    std::function<void(NtpPacket&)> tweak;
    const char* error;  // nullptr: accepted
  };
  const std::vector<Case> cases = {
      {"kiss of death",
       [](NtpPacket& p) {
         p.Stratum = 0;
         p.ReferenceId = 0x52415445;
       },  // "RATE"
       "kiss of death received: RATE"},
      {"stratum 16", [](NtpPacket& p) { p.Stratum = 16; }, "invalid stratum in response"},
      {"stratum 15", [](NtpPacket& p) { p.Stratum = 15; }, nullptr},
      {"unsynchronised", [](NtpPacket& p) { p.Leap = 3; }, "invalid leap second"},
      {"leap pending", [](NtpPacket& p) { p.Leap = 1; }, nullptr},
      {"stale reference", [=](NtpPacket& p) { p.ReferenceTime = p.TransmitTime - 131073 * second; },
       "server clock not fresh"},
      {"reference just fresh", [=](NtpPacket& p) { p.ReferenceTime = p.TransmitTime - 131071 * second; }, nullptr},
      {"never synchronised", [](NtpPacket& p) { p.ReferenceTime = 0; }, "server clock not fresh"},
      {"dispersion",
       [](NtpPacket& p) {
         p.RootDelay = 20 << 16;
         p.RootDispersion = 7 << 16;
       },
       "invalid dispersion"},
      {"dispersion at limit",
       [](NtpPacket& p) {
         p.RootDelay = 20 << 16;
         p.RootDispersion = 6 << 16;
       },
       nullptr},
      {"reference after transmit", [=](NtpPacket& p) { p.ReferenceTime = p.TransmitTime + second; },
       "invalid time reported"},
  };
  for (const auto& c : cases) {
    SetClockOffsetForTest(seconds(7));  // an earlier measurement that a rejection must keep
    FakeNtpServer ntp(FakeNtpOptions{.Skew = seconds(30), .Tweak = c.tweak});
    const std::string logged = Sync({ntp.Server()});
    if (c.error != nullptr) {
      EXPECT_THAT(logged, HasSubstr(std::string("sync time validate failed: ") + c.error)) << c.name;
      EXPECT_EQ(ClockOffset(), seconds(7)) << c.name;
    } else {
      EXPECT_THAT(logged, HasSubstr("time offset: ")) << c.name;
      EXPECT_NEAR(std::chrono::duration<double>(ClockOffset()).count(), 30.0, 0.5) << c.name;
    }
  }
}

TEST_F(SyncTimeTest, OnlyAnUnansweredQueryMovesOnToTheNextServer) {
  // A stratum-0 answer ends the round: the second server is never asked.
  {
    FakeNtpServer kiss(FakeNtpOptions{.Tweak = [](NtpPacket& p) { p.Stratum = 0; }});
    FakeNtpServer good(FakeNtpOptions{.Skew = seconds(10)});
    const std::string logged = Sync({kiss.Server(), good.Server()});
    EXPECT_THAT(logged, HasSubstr("sync time validate failed: kiss of death received:"));
    EXPECT_EQ(good.Requests(), 0);
    EXPECT_EQ(ClockOffset(), nanoseconds(0));
  }
  // Refused, then silent past the deadline, then an answer.
  {
    FakeNtpServer silent(FakeNtpOptions{.Silent = true});
    FakeNtpServer good(FakeNtpOptions{.Skew = seconds(-10)});
    const auto start = std::chrono::steady_clock::now();
    const std::string logged =
        Sync({{"127.0.0.1", test::ClosedUdpPort()}, silent.Server(), good.Server()}, milliseconds(300));
    EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(2));
    EXPECT_EQ(silent.Requests(), 1);
    EXPECT_EQ(good.Requests(), 1);
    EXPECT_THAT(logged, ContainsRegex("time offset: -(9\\.9|10\\.0)[0-9]*s"));
    EXPECT_NEAR(std::chrono::duration<double>(ClockOffset()).count(), -10.0, 0.5);
  }
}

TEST_F(SyncTimeTest, NoServerAnswersLogsTheLastError) {
  SetClockOffsetForTest(seconds(3));
  FakeNtpServer silent(FakeNtpOptions{.Silent = true});
  const std::string logged = Sync({silent.Server(), {"127.0.0.1", test::ClosedUdpPort()}}, milliseconds(200));
  EXPECT_THAT(logged, HasSubstr("sync time failed: read udp 127.0.0.1:"));
  EXPECT_THAT(logged, HasSubstr("Connection refused"));
  EXPECT_THAT(logged, Not(HasSubstr("i/o timeout")));  // only the last server's error
  EXPECT_EQ(ClockOffset(), seconds(3));
  EXPECT_NEAR(static_cast<double>(UnixNow()), static_cast<double>(std::time(nullptr) + 3), 2.0);
}

TEST_F(SyncTimeTest, SwitchOffMeasuresSilently) {
  SetSyncLoggingForTest(false);
  FakeNtpServer good(FakeNtpOptions{.Skew = seconds(42)});
  FakeNtpServer bad(FakeNtpOptions{.Tweak = [](NtpPacket& p) { p.Leap = 3; }});
  EXPECT_EQ(Sync({good.Server()}), "");
  EXPECT_NEAR(std::chrono::duration<double>(ClockOffset()).count(), 42.0, 0.5);
  EXPECT_EQ(Sync({bad.Server()}), "");
  EXPECT_EQ(Sync({{"127.0.0.1", test::ClosedUdpPort()}}), "");
}

TEST_F(SyncTimeTest, StartSyncTimeSynchronisesBeforeReturning) {
  FakeNtpServer good(FakeNtpOptions{.Skew = seconds(-90)});
  ::testing::internal::CaptureStderr();
  StartSyncTime(true, {good.Server()}, milliseconds(2000));
  const std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(logged, ContainsRegex("time offset: -1m(29\\.9|30\\.0)[0-9]*s"));
  EXPECT_NEAR(static_cast<double>(UnixNow()), static_cast<double>(std::time(nullptr) - 90), 2.0);
}

TEST(Clock, ResultsAreLoggedOnlyForAVMessServer) {
  struct Case {
    const char* serverType;
    const char* vless;
    bool wanted;
  };
  for (const Case c : {Case{"v2ray", "false", true}, Case{"v2ray", "true", false}, Case{"v2ray", "TRUE", true},
                       Case{"trojan", "false", false}, Case{"ss", "false", false}}) {
    config::ResetForTest();
    config::Set("server_type", c.serverType);
    config::Set("vless", c.vless);
    EXPECT_EQ(SyncTimeLoggingWanted(), c.wanted) << c.serverType << " vless=" << c.vless;
  }
  config::ResetForTest();
}

TEST(Clock, FormatDateTimeIsLocalTimeText) {
  const std::string text = GetFormatDateTime();
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))) << text;
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char expected[32];
  std::strftime(expected, sizeof(expected), "%Y-%m-%d %H:%M", &local);
  EXPECT_THAT(text, StartsWith(std::string(expected).substr(0, 13)));  // same hour; no race on minute ends
}

}  // namespace
}  // namespace tarv::util
