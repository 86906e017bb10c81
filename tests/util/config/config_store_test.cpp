#include "util/config/config.h"

#include <gtest/gtest.h>

namespace tarv::config {
namespace {

TEST(ConfigStore, DefaultsAndTypedReads) {
  ResetForTest();
  EXPECT_EQ(GetString("type"), "sspanel-uim");
  EXPECT_EQ(GetInt("check_interval"), 100);
  EXPECT_EQ(GetString("NODE_ID"), "0");  // keys are case-insensitive
  EXPECT_FALSE(Has("listen"));
}

}  // namespace
}  // namespace tarv::config
