#include "util/sysinfo/sysinfo.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "util/text_result.h"

namespace tarv::util::sysinfo {
namespace {

util::TextResult<std::string> ReadFirstLine(const char* path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) {
    return util::TextResult<std::string>(boost::system::in_place_error,
                                         fmt::format("open {}: {}", path, std::strerror(errno)));
  }
  return util::TextResult<std::string>(boost::system::in_place_value, line);
}

}  // namespace

util::TextResult<std::array<double, 3>> LoadAvg() {
  auto line = ReadFirstLine("/proc/loadavg");
  if (!line) return util::TextResult<std::array<double, 3>>(boost::system::in_place_error, line.error());
  std::array<double, 3> out{};
  if (std::sscanf(line->c_str(), "%lf %lf %lf", &out[0], &out[1], &out[2]) != 3) {
    return util::TextResult<std::array<double, 3>>(boost::system::in_place_error, "unexpected /proc/loadavg: " + *line);
  }
  return out;
}

util::TextResult<uint64_t> Uptime() {
  auto line = ReadFirstLine("/proc/uptime");
  if (!line) return util::TextResult<uint64_t>(boost::system::in_place_error, line.error());
  double seconds = 0;
  if (std::sscanf(line->c_str(), "%lf", &seconds) != 1 || !(seconds >= 0)) {
    return util::TextResult<uint64_t>(boost::system::in_place_error, "unexpected /proc/uptime: " + *line);
  }
  return static_cast<uint64_t>(std::floor(seconds));
}

std::string FormatLoad(const std::array<double, 3>& load) {
  return fmt::format("{:.2f} {:.2f} {:.2f}", load[0], load[1], load[2]);
}

}  // namespace tarv::util::sysinfo
