#include "util/metrics/process.h"

#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tarv::util::metrics {

namespace {

std::optional<std::string> ReadWhole(const char* path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::optional<int64_t> BootTime() {
  auto stat = ReadWhole("/proc/stat");
  if (!stat) return std::nullopt;
  std::istringstream lines(*stat);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.starts_with("btime ")) continue;
    int64_t value = 0;
    const char* begin = line.data() + 6;
    if (std::from_chars(begin, line.data() + line.size(), value).ec == std::errc{}) return value;
  }
  return std::nullopt;
}

int64_t CountOpenFds() {
  std::error_code ec;
  int64_t n = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

}  // namespace

bool ParseProcStat(std::string_view stat, int64_t ticksPerSecond, int64_t pageSize, int64_t bootTime,
                   ProcessStats& stats) {
  // The command name in parentheses may hold blanks and parentheses itself: the fields start after the last ')'.
  const size_t close = stat.rfind(')');
  if (close == std::string_view::npos || ticksPerSecond <= 0) return false;
  std::vector<std::string_view> fields;  // fields[0] is field 3 (state)
  for (size_t i = close + 1; i < stat.size();) {
    while (i < stat.size() && (stat[i] == ' ' || stat[i] == '\n')) ++i;
    size_t j = i;
    while (j < stat.size() && stat[j] != ' ' && stat[j] != '\n') ++j;
    if (j > i) fields.push_back(stat.substr(i, j - i));
    i = j;
  }
  auto field = [&](size_t number, int64_t& out) {  // fields numbered as in proc(5)
    if (number < 3 || number - 3 >= fields.size()) return false;
    const auto text = fields[number - 3];
    return std::from_chars(text.data(), text.data() + text.size(), out).ec == std::errc{};
  };
  int64_t utime = 0, stime = 0, start = 0, rss = 0;
  if (!field(14, utime) || !field(15, stime) || !field(22, start) || !field(24, rss)) return false;
  stats.cpuSeconds = double(utime + stime) / double(ticksPerSecond);
  stats.residentBytes = rss * pageSize;
  stats.startTimeSeconds = double(bootTime) + double(start) / double(ticksPerSecond);
  return true;
}

std::optional<ProcessStats> ReadProcessStats() {
  auto stat = ReadWhole("/proc/self/stat");
  auto boot = BootTime();
  if (!stat || !boot) return std::nullopt;
  ProcessStats stats;
  if (!ParseProcStat(*stat, sysconf(_SC_CLK_TCK), sysconf(_SC_PAGESIZE), *boot, stats)) return std::nullopt;
  stats.openFds = CountOpenFds();
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0)
    stats.maxFds = limit.rlim_cur == RLIM_INFINITY ? INT64_MAX : int64_t(limit.rlim_cur);
  return stats;
}

void WriteProcessMetrics(TextWriter& w) {
  const auto stats = ReadProcessStats();
  if (!stats) return;
  using Type = TextWriter::Type;
  w.Family("process_cpu_seconds_total", Type::kCounter, "Total user and system CPU time spent in seconds.");
  w.Sample("process_cpu_seconds_total", stats->cpuSeconds);
  w.Family("process_resident_memory_bytes", Type::kGauge, "Resident memory size in bytes.");
  w.Sample("process_resident_memory_bytes", stats->residentBytes);
  w.Family("process_open_fds", Type::kGauge, "Number of open file descriptors.");
  w.Sample("process_open_fds", stats->openFds);
  w.Family("process_max_fds", Type::kGauge, "Maximum number of open file descriptors.");
  w.Sample("process_max_fds", stats->maxFds);
  w.Family("process_start_time_seconds", Type::kGauge, "Start time of the process since unix epoch in seconds.");
  w.Sample("process_start_time_seconds", stats->startTimeSeconds);
}

}  // namespace tarv::util::metrics
