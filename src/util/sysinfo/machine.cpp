#include "util/sysinfo/machine.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace tarv::util::sysinfo {
namespace {

template <class T>
util::TextResult<T> Fail(std::string text) {
  return util::TextResult<T>(boost::system::in_place_error, std::move(text));
}

util::TextResult<std::string> ReadWhole(const char* path) {
  std::ifstream in(path);
  if (!in) return Fail<std::string>(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::ostringstream text;
  text << in.rdbuf();
  return util::TextResult<std::string>(boost::system::in_place_value, text.str());
}

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

bool ToU64(std::string_view s, uint64_t& out) {
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && ptr == s.data() + s.size();
}

// Calls f(line) for every line of text.
template <class F>
void ForEachLine(std::string_view text, F f) {
  while (!text.empty()) {
    size_t end = text.find('\n');
    f(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

// The kB value of one /proc/meminfo entry, in bytes.
bool MeminfoValue(std::string_view meminfo, std::string_view name, uint64_t& bytes) {
  bool found = false;
  ForEachLine(meminfo, [&](std::string_view line) {
    if (found || line.size() <= name.size() || line.substr(0, name.size()) != name || line[name.size()] != ':') return;
    auto f = Fields(line.substr(name.size() + 1));
    uint64_t kb = 0;
    if (!f.empty() && ToU64(f[0], kb)) {
      bytes = kb * 1024;
      found = true;
    }
  });
  return found;
}

util::TextResult<MemoryUsage> UsedOf(std::string_view meminfo, std::string_view totalName, std::string_view freeName) {
  MemoryUsage m;
  uint64_t available = 0;
  if (!MeminfoValue(meminfo, totalName, m.total) || !MeminfoValue(meminfo, freeName, available)) {
    return Fail<MemoryUsage>(fmt::format("/proc/meminfo has no {} or {}", totalName, freeName));
  }
  m.used = m.total > available ? m.total - available : 0;
  return m;
}

template <class Parse>
auto ReadAndParse(const char* path, Parse parse) -> decltype(parse(std::string_view())) {
  using R = decltype(parse(std::string_view()));
  auto text = ReadWhole(path);
  if (!text) return R(boost::system::in_place_error, text.error());
  return parse(*text);
}

util::TextResult<uint64_t> CountSockets(const char* v4, const char* v6) {
  uint64_t n = 0;
  for (const char* path : {v4, v6}) {
    auto text = ReadWhole(path);
    // A kernel without IPv6 has no tcp6/udp6 table; the IPv4 one must be there.
    if (!text) {
      if (path == v6) continue;
      return Fail<uint64_t>(text.error());
    }
    n += static_cast<uint64_t>(CountSocketLines(*text));
  }
  return n;
}

}  // namespace

util::TextResult<CpuTimes> ParseCpuTimes(std::string_view procStat) {
  std::string_view first = procStat.substr(0, procStat.find('\n'));
  auto f = Fields(first);
  if (f.size() < 5 || f[0] != "cpu") return Fail<CpuTimes>("unexpected /proc/stat: no cpu line");
  // user nice system idle iowait irq softirq steal; guest time is already counted in user and nice.
  CpuTimes t;
  for (size_t i = 1; i < f.size() && i <= 8; ++i) {
    uint64_t v = 0;
    if (!ToU64(f[i], v)) return Fail<CpuTimes>(fmt::format("unexpected /proc/stat value: {}", f[i]));
    t.total += v;
    if (i != 4 && i != 5) t.busy += v;  // idle and iowait are not busy
  }
  return t;
}

util::TextResult<CpuTimes> ReadCpuTimes() { return ReadAndParse("/proc/stat", ParseCpuTimes); }

double CpuPercentBetween(const CpuTimes& before, const CpuTimes& after) {
  if (after.total <= before.total || after.busy < before.busy) return 0;
  const double busy = static_cast<double>(after.busy - before.busy);
  const double total = static_cast<double>(after.total - before.total);
  return busy > total ? 100 : busy / total * 100;
}

util::TextResult<double> CpuPercent(std::chrono::milliseconds sample) {
  auto before = ReadCpuTimes();
  if (!before) return Fail<double>(before.error());
  std::this_thread::sleep_for(sample);
  auto after = ReadCpuTimes();
  if (!after) return Fail<double>(after.error());
  return CpuPercentBetween(*before, *after);
}

util::TextResult<MemoryUsage> ParseVirtualMemory(std::string_view meminfo) {
  return UsedOf(meminfo, "MemTotal", "MemAvailable");
}

util::TextResult<MemoryUsage> ParseSwapMemory(std::string_view meminfo) {
  return UsedOf(meminfo, "SwapTotal", "SwapFree");
}

util::TextResult<MemoryUsage> VirtualMemory() { return ReadAndParse("/proc/meminfo", ParseVirtualMemory); }
util::TextResult<MemoryUsage> SwapMemory() { return ReadAndParse("/proc/meminfo", ParseSwapMemory); }

util::TextResult<NetCounters> ParseNetDev(std::string_view netDev) {
  NetCounters c;
  std::string bad;
  ForEachLine(netDev, [&](std::string_view line) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || !bad.empty()) return;  // the two heading lines have no colon
    auto f = Fields(line.substr(colon + 1));
    uint64_t recv = 0, sent = 0;
    // receive: bytes packets errs drop fifo frame compressed multicast; transmit: bytes ...
    if (f.size() < 16 || !ToU64(f[0], recv) || !ToU64(f[8], sent)) {
      bad = std::string(line);
      return;
    }
    c.recv += recv;
    c.sent += sent;
    ++c.interfaces;
  });
  if (!bad.empty()) return Fail<NetCounters>("unexpected /proc/net/dev line: " + bad);
  return c;
}

util::TextResult<NetCounters> NetIOCounters() { return ReadAndParse("/proc/net/dev", ParseNetDev); }

util::TextResult<DiskUsage> DiskUsageOf(const std::string& path) {
  struct statvfs s {};
  if (::statvfs(path.c_str(), &s) != 0) {
    return Fail<DiskUsage>(fmt::format("statfs {}: {}", path, std::strerror(errno)));
  }
  const uint64_t unit = s.f_frsize ? s.f_frsize : s.f_bsize;
  DiskUsage d;
  d.total = uint64_t(s.f_blocks) * unit;
  const uint64_t freeBytes = uint64_t(s.f_bfree) * unit;
  const uint64_t available = uint64_t(s.f_bavail) * unit;
  d.used = d.total > freeBytes ? d.total - freeBytes : 0;
  // Blocks reserved for root count neither as used nor as available, as df shows it.
  if (d.used + available > 0) d.usedPercent = double(d.used) / double(d.used + available) * 100;
  return d;
}

int CountSocketLines(std::string_view procNetTable) {
  int n = 0;
  bool heading = true;
  ForEachLine(procNetTable, [&](std::string_view line) {
    if (heading) {
      heading = false;
      return;
    }
    if (line.find(':') != std::string_view::npos) ++n;
  });
  return n;
}

util::TextResult<uint64_t> TcpSocketCount() { return CountSockets("/proc/net/tcp", "/proc/net/tcp6"); }
util::TextResult<uint64_t> UdpSocketCount() { return CountSockets("/proc/net/udp", "/proc/net/udp6"); }

}  // namespace tarv::util::sysinfo
