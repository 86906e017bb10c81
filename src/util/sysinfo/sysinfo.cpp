#include "util/sysinfo/sysinfo.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

namespace tarv::util::sysinfo {
namespace {

boost::system::result<std::string, std::string> ReadFirstLine(const char* path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) {
    return boost::system::result<std::string, std::string>(boost::system::in_place_error,
                                                           fmt::format("open {}: {}", path, std::strerror(errno)));
  }
  return boost::system::result<std::string, std::string>(boost::system::in_place_value, line);
}

}  // namespace

boost::system::result<std::array<double, 3>, std::string> LoadAvg() {
  auto line = ReadFirstLine("/proc/loadavg");
  if (!line) return boost::system::result<std::array<double, 3>, std::string>(boost::system::in_place_error, line.error());
  std::array<double, 3> out{};
  if (std::sscanf(line->c_str(), "%lf %lf %lf", &out[0], &out[1], &out[2]) != 3) {
    return boost::system::result<std::array<double, 3>, std::string>(boost::system::in_place_error,
                                                                      "unexpected /proc/loadavg: " + *line);
  }
  return out;
}

boost::system::result<uint64_t, std::string> Uptime() {
  auto line = ReadFirstLine("/proc/uptime");
  if (!line) return boost::system::result<uint64_t, std::string>(boost::system::in_place_error, line.error());
  double seconds = 0;
  if (std::sscanf(line->c_str(), "%lf", &seconds) != 1 || !(seconds >= 0)) {
    return boost::system::result<uint64_t, std::string>(boost::system::in_place_error,
                                                        "unexpected /proc/uptime: " + *line);
  }
  return static_cast<uint64_t>(std::floor(seconds));
}

std::string FormatLoad(const std::array<double, 3>& load) {
  return fmt::format("{:.2f} {:.2f} {:.2f}", load[0], load[1], load[2]);
}

}  // namespace tarv::util::sysinfo
