/*
 * Drives the four panel getters through the global settings, first with a type nobody serves and
 * then against a fake SSPanel server. The second test follows a reply from HTTP through JSON and
 * conversion to the finished record, then checks that errors from both stages reach the caller.
 * The settings are process-wide, so the fixture resets them around each test and they must be set
 * before a getter is called.
 */
#include "panel/panel.h"

#include <chrono>

#include <gtest/gtest.h>

#include "support/fake_panel.h"
#include "util/config/config.h"

namespace tarv::panel {
namespace {

using test::FakePanel;

class PanelDispatch : public ::testing::Test {
 protected:
  void SetUp() override { config::ResetForTest(); }
  void TearDown() override { config::ResetForTest(); }
};

// All four getters must give the same text, so none may skip the type check or return an empty
// list as success.
TEST_F(PanelDispatch, UnknownPanelType) {
  config::Set("type", "nopanel");
  const std::string want = "unknown type: nopanel";
  EXPECT_EQ(GetNode().error(), want);
  EXPECT_EQ(GetUsers().error(), want);
  EXPECT_EQ(GetDetectRules().error(), want);
  EXPECT_EQ(GetBlockIps().error(), want);
}

TEST_F(PanelDispatch, SSPanelRepliesBecomeRecords) {
  FakePanel panel;
  panel.On("GET", "/mod_mu/nodes/3/info",
           FakePanel::Json(R"({"ret":1,"data":{"node_speedlimit":10,"server":"203.0.113.5;port=443#8443"}})"));
  panel.On("GET", "/mod_mu/users",
           FakePanel::Json(R"({"ret":1,"data":[{"id":1,"passwd":"pass","node_speedlimit":20000}]})"));
  panel.On("GET", "/mod_mu/func/detect_rules", FakePanel::Json(R"({"ret":1,"data":[{"id":5,"regex":"bt"}]})"));
  panel.On("GET", "/mod_mu/func/block_ip", FakePanel::Json(R"({"ret":1,"data":[{"ip":"192.0.2.9"}]})"));
  // This flag selects the panel here; the type key is left unset.
  config::IsSSPanel = true;
  config::Set("server_type", "trojan");
  config::Set("webapi_url", panel.BaseUrl());
  config::Set("node_id", "3");

  auto node = GetNode();
  ASSERT_TRUE(node) << node.error();
  EXPECT_EQ((*node)->Port, 8443);
  EXPECT_EQ((*node)->SpeedLimit, 10);
  EXPECT_EQ((*node)->OriginServer, "203.0.113.5;port=443#8443");

  auto users = GetUsers();
  ASSERT_TRUE(users) << users.error();
  ASSERT_EQ(users->size(), 1u);
  EXPECT_EQ((*users)[0].Uuid, "910f6111-4372-3f30-be05-6800f0238ea6");
  EXPECT_EQ((*users)[0].Sha224Uuid.size(), 56u);
  // The reply says 20000, which is above the 10000 limit of the conversion, so it becomes 0.
  EXPECT_EQ((*users)[0].SpeedLimit, 0);

  auto rules = GetDetectRules();
  ASSERT_TRUE(rules);
  ASSERT_EQ(rules->size(), 1u);
  EXPECT_EQ((*rules)[0].Id, 5);

  auto ips = GetBlockIps();
  ASSERT_TRUE(ips);
  EXPECT_EQ(*ips, std::vector<std::string>{"192.0.2.9"});

  // Errors of the client and of the conversion pass through unchanged.
  panel.On("GET", "/mod_mu/nodes/3/info", FakePanel::Json(R"({"ret":1,"data":{"server":"203.0.113.5;port=x"}})"));
  EXPECT_EQ(GetNode().error(), "parse server failed: 203.0.113.5;port=x");
  panel.Stop();
  auto refused = GetUsers();
  ASSERT_FALSE(refused);
  // Only the start of the message is compared, because the reason after it depends on how the
  // connection fails. The call rfind with position 0 is a prefix test.
  EXPECT_EQ(refused.error().rfind("Get \"" + panel.BaseUrl() + "mod_mu/users\": ", 0), 0u) << refused.error();
}

}  // namespace
}  // namespace tarv::panel
