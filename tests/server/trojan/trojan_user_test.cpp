#include "server/trojan/trojan_user.h"

#include <string>

#include <gtest/gtest.h>

#include "util/config/config.h"

namespace tarv::server::trojan {
namespace {

// SHA-224("abc") as published in FIPS 180-4.
constexpr char kAbcAuth[] = "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7";

paneldata::User Record(int64_t id, std::string uuid, std::string sha, double speedLimit = 0) {
  paneldata::User u;
  u.Id = id;
  u.Uuid = std::move(uuid);
  u.Sha224Uuid = std::move(sha);
  u.SpeedLimit = speedLimit;
  return u;
}

std::string Text(const TrojanAuth& a) { return std::string(AuthView(a)); }

class TrojanUserTest : public ::testing::Test {
 protected:
  void SetUp() override { config::ResetForTest(); }
  void TearDown() override { config::ResetForTest(); }
};

TEST_F(TrojanUserTest, V2boardDigestsTheUuid) {
  config::IsV2board = true;
  auto user = CreateTrojanUser(Record(1, "abc", "ignored"), nullptr);
  EXPECT_EQ(Text(user->Auth()), kAbcAuth);
  EXPECT_EQ(user->Id(), 1);
}

TEST_F(TrojanUserTest, OtherPanelsCopySha224UuidPaddedOrCut) {
  config::IsV2board = false;
  EXPECT_EQ(Text(CreateTrojanUser(Record(1, "x", kAbcAuth), nullptr)->Auth()), kAbcAuth);

  const std::string forty(40, 'f');
  auto shortAuth = CreateTrojanUser(Record(2, "x", forty), nullptr)->Auth();
  EXPECT_EQ(Text(shortAuth), forty + std::string(16, '\0'));

  std::string longer = kAbcAuth;
  longer.append("0123");
  EXPECT_EQ(Text(CreateTrojanUser(Record(3, "x", longer), nullptr)->Auth()), kAbcAuth);
}

TEST_F(TrojanUserTest, SameSourceKeepsCredentialButTakesRecordAndLimit) {
  for (bool v2board : {true, false}) {
    config::IsV2board = v2board;
    auto user = CreateTrojanUser(Record(1, "abc", kAbcAuth, 0), nullptr);
    const TrojanAuth before = user->Auth();
    // Only the field that is not the credential source changes.
    auto next = v2board ? Record(1, "abc", "other", 2) : Record(1, "other", kAbcAuth, 2);
    EXPECT_FALSE(user->UpdatePanelUser(next).has_value()) << v2board;
    EXPECT_EQ(user->Auth(), before);
    EXPECT_EQ(user->SpeedLimit(), 2);
    EXPECT_EQ(user->GetSpeedLimiter()->GetLimit(), 262144);
  }
}

TEST_F(TrojanUserTest, ChangedPasswordReturnsPreviousAndKeepsCounters) {
  config::IsV2board = true;
  auto user = CreateTrojanUser(Record(1, "old", ""), nullptr);
  const TrojanAuth old = user->Auth();
  user->AddUpNoLimit(10);
  ASSERT_TRUE(user->AddAliveIp("10.0.0.1"));

  auto previous = user->UpdatePanelUser(Record(1, "abc", ""));
  ASSERT_TRUE(previous.has_value());
  EXPECT_EQ(*previous, old);
  EXPECT_EQ(Text(user->Auth()), kAbcAuth);
  EXPECT_EQ(user->GetUp(), 10);
  EXPECT_EQ(user->GetCount("10.0.0.1"), 1);
}

}  // namespace
}  // namespace tarv::server::trojan
