// Machine figures for the panels' node status reports, read from /proc and statfs. Each reader is a plain
// function of the file text as well, so tests can drive the parsing with fixed input.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/text_result.h"

namespace tarv::util::sysinfo {

// Cumulative processor time of all CPUs together, in clock ticks (the first "cpu" line of /proc/stat).
struct CpuTimes {
  uint64_t busy = 0;
  uint64_t total = 0;
};
util::TextResult<CpuTimes> ParseCpuTimes(std::string_view procStat);
util::TextResult<CpuTimes> ReadCpuTimes();
// Percent of the processor time between two readings that was not idle (0 when no time passed).
double CpuPercentBetween(const CpuTimes& before, const CpuTimes& after);
// Blocks for `sample` and returns the overall processor use over it, in percent.
util::TextResult<double> CpuPercent(std::chrono::milliseconds sample);

struct MemoryUsage {
  uint64_t used = 0;   // bytes
  uint64_t total = 0;  // bytes
};
// Memory: used = MemTotal - MemAvailable (what is not free for new programs, caches excluded).
// Swap: used = SwapTotal - SwapFree.
util::TextResult<MemoryUsage> ParseVirtualMemory(std::string_view meminfo);
util::TextResult<MemoryUsage> ParseSwapMemory(std::string_view meminfo);
util::TextResult<MemoryUsage> VirtualMemory();
util::TextResult<MemoryUsage> SwapMemory();

// Bytes sent and received since boot, summed over every interface of /proc/net/dev (loopback included).
struct NetCounters {
  uint64_t sent = 0;
  uint64_t recv = 0;
  int interfaces = 0;
};
util::TextResult<NetCounters> ParseNetDev(std::string_view netDev);
util::TextResult<NetCounters> NetIOCounters();

struct DiskUsage {
  uint64_t used = 0;       // bytes in use
  uint64_t total = 0;      // bytes of the file system
  double usedPercent = 0;  // of what ordinary users may use, as df shows it
};
util::TextResult<DiskUsage> DiskUsageOf(const std::string& path);

// Sockets of the system, IPv4 and IPv6, every state: the entries of /proc/net/{tcp,tcp6} and {udp,udp6}.
int CountSocketLines(std::string_view procNetTable);
util::TextResult<uint64_t> TcpSocketCount();
util::TextResult<uint64_t> UdpSocketCount();

}  // namespace tarv::util::sysinfo
