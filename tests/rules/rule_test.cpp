/*
 * Checks that a map from DNS server address to rule list becomes a list of servers on port 53.
 */
#include "rules/rule.h"

#include <gtest/gtest.h>

namespace tarv::rules {
namespace {

TEST(DnsServers, MapToDnsServers) {
  auto google = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"geosite:google"});
  auto netflix = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"domain:netflix.com"});
  auto servers = MapToDnsServers({{"8.8.8.8", google}, {"1.1.1.1", netflix}});
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers[0].Address, "1.1.1.1");
  EXPECT_EQ(servers[1].Address, "8.8.8.8");
  for (const auto& s : servers) EXPECT_EQ(s.Port, 53);
  EXPECT_EQ(servers[0].Rules, netflix);  // the same list, not a copy
  EXPECT_EQ(servers[1].Rules, google);
  EXPECT_TRUE(MapToDnsServers({}).empty());
}

}  // namespace
}  // namespace tarv::rules
