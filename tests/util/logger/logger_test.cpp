#include "util/logger/logger.h"

#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "util/config/config.h"

namespace tarv::log {
namespace {

const std::string kDate = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2})";

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

template <typename F>
std::string CaptureStderr(F&& f) {
  testing::internal::CaptureStderr();
  f();
  return testing::internal::GetCapturedStderr();
}

TEST(StandardLogger, ListAndFormatLines) {
  const struct {
    const char* name;
    std::function<void()> write;
    std::string message;
  } cases[] = {
      {"values joined by single blanks", [] { Println("Read config file:", "/tmp/x.conf"); },
       "Read config file: /tmp/x.conf"},
      {"booleans, numbers, errors",
       [] {
         Println("Is Docker:", false, 42, -7, 1.5,
                 boost::system::error_code(ENOENT, boost::system::generic_category()));
       },
       "Is Docker: false 42 -7 1.5 No such file or directory"},
      {"one value", [] { Println("tarv v2.0.6"); }, "tarv v2.0.6"},
      {"format string", [] { Printf("Load config file {} failed: {}\n", "x.conf", "malformed expression"); },
       "Load config file x.conf failed: malformed expression"},
      {"format without newline", [] { Printf("remain {} days", 11); }, "remain 11 days"},
  };
  for (const auto& c : cases) {
    std::string out = CaptureStderr(c.write);
    ASSERT_GT(out.size(), 19u) << c.name;
    EXPECT_TRUE(std::regex_match(out.substr(0, 19), std::regex(kDate))) << c.name << ": " << out;
    EXPECT_EQ(out.substr(19), " " + c.message + "\n") << c.name;
  }
}

TEST(StandardLogger, ShowsTheLocalTime) {
  std::time_t before = std::time(nullptr);
  std::string out = CaptureStderr([] { Println("x"); });
  std::time_t after = std::time(nullptr);
  std::tm tm{};
  ASSERT_NE(strptime(out.c_str(), "%Y/%m/%d %H:%M:%S", &tm), nullptr) << out;
  tm.tm_isdst = -1;
  std::time_t logged = std::mktime(&tm);  // interpreted as local time
  EXPECT_GE(logged, before - 1);
  EXPECT_LE(logged, after);
}

TEST(StandardLogger, LinesFromManyThreadsStayWhole) {
  std::string out = CaptureStderr([] {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < 200; ++i) Println("thread", t, "line", i, std::string(100, 'a' + t));
      });
    }
    for (auto& th : threads) th.join();
  });
  auto lines = Lines(out);
  ASSERT_EQ(lines.size(), 800u);
  std::regex line("^" + kDate + R"( thread (\d) line \d+ ([a-d])\2{99}$)");
  for (const auto& l : lines) ASSERT_TRUE(std::regex_match(l, line)) << l;
}

void handleTCP() { LOG_DEBUG("Start handle tcp", 1, true); }
void handleWarn() { LOG_WARN("warn line"); }

TEST(LevelledLogger, FormatPerLevel) {
  SetLevel(Level::Debug);
  const struct {
    std::function<void()> write;
    std::string colour;
    std::string tail;
  } cases[] = {
      {[] { handleTCP(); }, "\x1b\\[36m", "handleTCP\x1b\\[0m Start handle tcp 1 true"},
      {[] { handleWarn(); }, "\x1b\\[33m", "handleWarn\x1b\\[0m warn line"},
      {[] { LOG_CRITICAL("c"); }, "\x1b\\[35m", "operator\\(\\)\x1b\\[0m c"},
      {[] { LOG_ERROR("e"); }, "\x1b\\[31m", "operator\\(\\)\x1b\\[0m e"},
      {[] { LOG_NOTICE("n"); }, "\x1b\\[32m", "operator\\(\\)\x1b\\[0m n"},
      {[] { LOG_INFO("i"); }, "", "operator\\(\\)\x1b\\[0m i"},  // info has no colour sequence
  };
  for (const auto& c : cases) {
    std::string out = CaptureStderr(c.write);
    EXPECT_TRUE(std::regex_match(out, std::regex("^" + c.colour + kDate + " " + c.tail + "\n$"))) << out;
  }
}

TEST(LevelledLogger, ThresholdFromLogLevel) {
  const struct {
    const char* logLevel;
    std::vector<bool> shown;  // critical, error, warning, notice, info, debug
  } cases[] = {
      {"debug", {1, 1, 1, 1, 1, 1}},   {"info", {1, 1, 1, 1, 1, 0}}, {"warn", {1, 1, 1, 0, 0, 0}},
      {"error", {1, 1, 0, 0, 0, 0}},   {"", {1, 1, 1, 1, 1, 0}},     {"DEBUG", {1, 1, 1, 1, 1, 0}},
      {"verbose", {1, 1, 1, 1, 1, 0}},
  };
  for (const auto& c : cases) {
    config::ResetForTest();
    config::Set("log_level", c.logLevel);
    InitLogger();
    std::vector<bool> shown;
    for (Level l : {Level::Critical, Level::Error, Level::Warning, Level::Notice, Level::Info, Level::Debug}) {
      std::string out = CaptureStderr([&] { TARV_LOG_AT(l, "m"); });
      shown.push_back(!out.empty());
      EXPECT_EQ(Enabled(l), !out.empty());
    }
    EXPECT_EQ(shown, c.shown) << c.logLevel;
    // The standard channel's lines are filtered by their own level the same way.
    EXPECT_EQ(!CaptureStderr([] { Errorln("e"); }).empty(), c.shown[1]) << c.logLevel;
    EXPECT_EQ(!CaptureStderr([] { Warnln("w"); }).empty(), c.shown[2]) << c.logLevel;
    EXPECT_EQ(!CaptureStderr([] { Println("i"); }).empty(), c.shown[4]) << c.logLevel;
  }
  config::ResetForTest();
  SetLevel(Level::Info);
}

// Not on a terminal: each line starts with its syslog level, as journald reads it, and has no colour sequences.
TEST(JournalFormat, SyslogLevelFirstAndNoColours) {
  SetLevel(Level::Debug);
  UseJournalFormat(true);
  const struct {
    std::function<void()> write;
    std::string want;  // after the level prefix and the date
  } cases[] = {
      {[] { Println("Trojan start at", "127.0.0.1:443"); }, "<6>" + kDate + " Trojan start at 127.0.0.1:443\n"},
      {[] { Warnln("config warning:", "x"); }, "<4>" + kDate + " config warning: x\n"},
      {[] { Errorln("start server failed"); }, "<3>" + kDate + " start server failed\n"},
      {[] { handleTCP(); }, "<7>" + kDate + " handleTCP Start handle tcp 1 true\n"},
      {[] { LOG_CRITICAL("c"); }, "<2>" + kDate + " operator\\(\\) c\n"},
  };
  for (const auto& c : cases) {
    const std::string out = CaptureStderr(c.write);
    EXPECT_TRUE(std::regex_match(out, std::regex("^" + c.want + "$"))) << out;
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
  }
  UseJournalFormat(false);
  SetLevel(Level::Info);
}

TEST(LevelledLogger, ArgumentsAreNotBuiltBelowTheThreshold) {
  SetLevel(Level::Info);
  int evaluated = 0;
  auto costly = [&] {
    ++evaluated;
    return std::string("x");
  };
  std::string out = CaptureStderr([&] { LOG_DEBUG("value", costly()); });
  EXPECT_EQ(out, "");
  EXPECT_EQ(evaluated, 0);
}

}  // namespace
}  // namespace tarv::log
