#include "server/vmess/vmess_user.h"

#include <string>

#include <gtest/gtest.h>

#include "support/hex.h"
#include "util/config/config.h"

namespace tarv::server::vmess {
namespace {

using test::Hex;

constexpr char kUuid[] = "b831381d-6324-4d53-ad4f-8cda48b30811";

paneldata::User Record(int64_t id, std::string uuid, int64_t alterId = -1, double speed = 0) {
  paneldata::User u;
  u.Id = id;
  u.Uuid = std::move(uuid);
  u.AlterId = alterId;
  u.SpeedLimit = speed;
  return u;
}

class VMessUserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::ResetForTest();
    config::Set("type", "sspanel-uim");
  }
  void TearDown() override { config::ResetForTest(); }
  paneldata::Node node_{.AlterId = 4};
};

TEST_F(VMessUserTest, UuidTextForms) {
  const std::string hex = "b831381d63244d53ad4f8cda48b30811";
  for (const std::string& text : {std::string(kUuid), "{" + std::string(kUuid) + "}", "urn:uuid:" + std::string(kUuid),
                                  hex, std::string("B831381D-6324-4D53-AD4F-8CDA48B30811")}) {
    auto id = createUserId(text);
    ASSERT_TRUE(id) << text;
    EXPECT_EQ(Hex(id->Id()), hex);
  }
  for (const char* bad : {"", "b831381d-6324-4d53-ad4f-8cda48b3081", "b831381d_6324-4d53-ad4f-8cda48b30811",
                          "g831381d-6324-4d53-ad4f-8cda48b30811", "b831381d-6324-4d53-ad4f-8cda48b308110"}) {
    EXPECT_FALSE(createUserId(bad)) << bad;
  }
}

// Values from an independent computation of the definitions (MD5 of ID and the fixed UUID texts).
TEST_F(VMessUserTest, CommandKeysAndAlterIdChain) {
  EXPECT_EQ(Hex(createUserId("00000000-0000-0000-0000-000000000000")->GetCmdKey()), "5e20f3239545e3f48e0ff445aa7c4c3b");
  auto user = CreateVMessUser(Record(7, kUuid), &node_, nullptr);
  auto ids = user->UserIds();
  ASSERT_EQ(ids->size(), 5u);
  EXPECT_EQ(Hex(*user->GetCmdKey()), "b50d916ac0cec067981af8e5f38a758f");
  const char* alter[] = {"5a07183412d5980a72ac845d5568d17d", "b5f0dba2de16aea1087efdbaa0aac7a3",
                         "92942ba8087fbc0ae89a0d235a76ccff", "ccee2a7a06dd4e1db1ea9d042110f621"};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Hex((*ids)[i + 1].Id()), alter[i]);
}

TEST_F(VMessUserTest, IdCountByPanelKind) {
  struct Case {
    const char* kind;
    int64_t nodeAlter;
    int64_t userAlter;
    size_t ids;
  };
  for (const Case& c :
       {Case{"sspanel-uim", 0, 9, 1}, Case{"vnetpanel", 2, 9, 3}, Case{"proxypanel", 1, -1, 2}, Case{"whmcs", 3, -1, 4},
        Case{"v2board", 9, 2, 3}, Case{"dj", 9, 0, 1}, Case{"v2board", 9, -1, 0}, Case{"nonsense", 2, 2, 0}}) {
    config::Set("type", c.kind);
    paneldata::Node node{.AlterId = c.nodeAlter};
    ::testing::internal::CaptureStderr();
    auto user = CreateVMessUser(Record(1, kUuid, c.userAlter), &node, nullptr);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(user->UserIds()->size(), c.ids) << c.kind;
    if (std::string(c.kind) == "nonsense")
      EXPECT_NE(err.find("Unknown type: nonsense -> UpdatePanelUser"), std::string::npos);
  }
}

TEST_F(VMessUserTest, InvalidUuidLogsAndLeavesNoIds) {
  ::testing::internal::CaptureStderr();
  auto user = CreateVMessUser(Record(42, "not-a-uuid"), &node_, nullptr);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("invalid uuid not-a-uuid by user id: 42"), std::string::npos) << err;
  EXPECT_TRUE(user->UserIds()->empty());
  EXPECT_FALSE(user->GetCmdKey());
}

TEST_F(VMessUserTest, UpdatesRebuildOnlyOnANewUuid) {
  auto user = CreateVMessUser(Record(1, kUuid), &node_, nullptr);
  const auto before = user->UserIds();
  paneldata::Node other{.AlterId = 1};
  // Same UUID, new limits and another node count: the record is taken, the IDs stay.
  EXPECT_FALSE(user->UpdatePanelUser(Record(1, kUuid, -1, 5), &other));
  EXPECT_EQ(user->SpeedLimit(), 5);
  EXPECT_EQ(user->UserIds(), before);
  EXPECT_TRUE(user->UpdatePanelUser(Record(1, "0e4c6f35-5b4b-4b36-9cf5-2b9f1c2d4a7e"), &other));
  EXPECT_EQ(user->UserIds()->size(), 2u);
  EXPECT_EQ(Hex(user->UserIds()->front().Id()), "0e4c6f355b4b4b369cf52b9f1c2d4a7e");
}

}  // namespace
}  // namespace tarv::server::vmess
