// The process_* figures: /proc/<pid>/stat read field by field past a command name that may hold blanks and
// parentheses, and this process's own figures read live.
#include "util/metrics/process.h"

#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

namespace tarv::util::metrics {
namespace {

// Fields 3 onwards of a real stat line, with utime 250, stime 50, starttime 1000 and rss 2048 pages.
constexpr std::string_view kTail =
    " S 1 2 2 0 -1 4194560 300 0 0 0 250 50 0 0 20 0 9 0 1000 123456789 2048 18446744073709551615 1 1 0 0 0 0 "
    "0 4096 1 0 0 0 17 1 0 0 0 0 0\n";

TEST(ProcStat, ReadsFieldsAfterTheCommandNameWhateverItHolds) {
  for (std::string_view name : {"(tarv)", "(a b) c)", "(()", "()"}) {
    const std::string stat = "4242 " + std::string(name) + std::string(kTail);
    ProcessStats s;
    ASSERT_TRUE(ParseProcStat(stat, 100, 4096, 1'700'000'000, s)) << name;
    EXPECT_DOUBLE_EQ(s.cpuSeconds, 3.0) << name;
    EXPECT_EQ(s.residentBytes, 2048 * 4096) << name;
    EXPECT_DOUBLE_EQ(s.startTimeSeconds, 1'700'000'010.0) << name;
  }
  ProcessStats s;
  for (std::string_view bad : {"", "4242 tarv S 1 2", "4242 (tarv) S 1 2 3", "4242 (tarv) S 1 2 2 0 -1 x y z"}) {
    EXPECT_FALSE(ParseProcStat(bad, 100, 4096, 0, s)) << bad;
  }
  EXPECT_FALSE(ParseProcStat("1 (x)" + std::string(kTail), 0, 4096, 0, s)) << "no clock tick";
}

TEST(ProcStat, OwnFiguresAreThisProcesssNow) {
  auto stats = ReadProcessStats();
  ASSERT_TRUE(stats);
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_GT(stats->startTimeSeconds, now - 600);
  EXPECT_LE(stats->startTimeSeconds, now + 1);
  EXPECT_GT(stats->residentBytes, 1 << 20);
  EXPECT_GE(stats->cpuSeconds, 0);
  const int before = int(stats->openFds);
  const int fd = dup(0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(ReadProcessStats()->openFds, before + 1);
  close(fd);
  EXPECT_GE(stats->maxFds, stats->openFds);
}

}  // namespace
}  // namespace tarv::util::metrics
