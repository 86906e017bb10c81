// Machine status read from /proc, for the node-status reports.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include <boost/system/result.hpp>

namespace tarv::util::sysinfo {

// Load averages over 1, 5 and 15 minutes.
boost::system::result<std::array<double, 3>, std::string> LoadAvg();

// Time since boot in whole seconds.
boost::system::result<uint64_t, std::string> Uptime();

// The three averages as "%.2f %.2f %.2f".
std::string FormatLoad(const std::array<double, 3>& load);

}  // namespace tarv::util::sysinfo
