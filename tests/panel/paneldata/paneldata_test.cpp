/*
 * Checks two pure conversions, a speed in Mbps to whole bytes per second and a password to its
 * Trojan credential, on ordinary values and at the edges of their input.
 */
#include "panel/paneldata/paneldata.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace tarv::panel::paneldata {
namespace {

// One Mbps counts as 1024 * 1024 / 8 = 131072 bytes. 0.00001 gives 1.31 and is cut to 1. Negative
// and NaN input gives 0, and too large values stop at INT64_MAX instead of overflowing.
TEST(PanelRecords, MbpsToBytesPerSecond) {
  const struct {
    double mbps;
    int64_t want;
  } cases[] = {
      {1, 131072},
      {0.5, 65536},
      {100, 13107200},
      {0.00001, 1},
      {0.000001, 0},  // truncated
      {1.9999999, 262143},
      {0, 0},
      {-1, 0},
      {-0.5, 0},
      {std::numeric_limits<double>::quiet_NaN(), 0},
      {std::numeric_limits<double>::infinity(), INT64_MAX},
      {1e300, INT64_MAX},
  };
  for (const auto& c : cases) EXPECT_EQ(MbpsToBytesPerSecond(c.mbps), c.want) << c.mbps;
}

TEST(PanelRecords, PasswordToTrojanAuthStr) {
  EXPECT_EQ(PasswordToTrojanAuthStr(""), "d1dc3ed5f1530ad89aa06a2c04209f7bf0e6bb755320e50f58352b4d");
  EXPECT_EQ(PasswordToTrojanAuthStr("password"), "d6e16bfcb4fdf471f371c4b67e6f83078a9b59461cefd1ca072852f6");
  EXPECT_EQ(PasswordToTrojanAuthStr(std::string("a\0b", 3)).size(), 56u);  // every byte counts
  // A version that stopped at the NUL byte would hash both inputs as "a" and give equal results.
  EXPECT_NE(PasswordToTrojanAuthStr(std::string("a\0b", 3)), PasswordToTrojanAuthStr("a"));
}

}  // namespace
}  // namespace tarv::panel::paneldata
