// The metrics' per-user totals: they only grow, whatever the reports take and whichever user objects come and
// go under one panel id.
#include "server/serveruser/user_totals.h"

#include <algorithm>
#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "server/serveruser/base_user.h"

namespace tarv::server::serveruser {
namespace {

// Ids no other test in this executable uses: the registry is the process's.
constexpr int64_t kId = 900001;
constexpr int64_t kOther = 900002;

std::shared_ptr<BaseUser> MakeUser(int64_t id) {
  paneldata::User record;
  record.Id = id;
  auto user = std::make_shared<BaseUser>(record, nullptr);
  user->SetPanelUser(record);
  return user;
}

std::optional<UserTotals> TotalsOf(int64_t id) {
  const auto all = SnapshotUserTotals();
  auto it = std::find_if(all.begin(), all.end(), [&](const auto& t) { return t.id == id; });
  if (it == all.end()) return std::nullopt;
  return *it;
}

TEST(UserTotals, GrowAcrossReportsAndReplacedObjects) {
  auto user = MakeUser(kId);
  ASSERT_EQ(TotalsOf(kId), (UserTotals{kId, 0, 0, 0}));
  (void)user->AddUp(100);
  (void)user->AddDown(1000);
  user->AddUpNoLimit(5);
  ASSERT_TRUE(user->AddAliveIp("192.0.2.7"));
  EXPECT_EQ(TotalsOf(kId), (UserTotals{kId, 105, 1000, 1}));

  // A report takes the counters; the totals stay.
  EXPECT_EQ(user->TakeUp(), 105);
  EXPECT_EQ(user->TakeDown(), 1000);
  user->ClearTraffic();
  EXPECT_EQ(TotalsOf(kId), (UserTotals{kId, 105, 1000, 1}));

  // A node change builds a new object while a connection still holds the old one: both count.
  auto successor = MakeUser(kId);
  (void)successor->AddUp(1);
  EXPECT_EQ(TotalsOf(kId), (UserTotals{kId, 106, 1000, 1}));
  user->DelAliveIp("192.0.2.7");
  user.reset();
  EXPECT_EQ(TotalsOf(kId), (UserTotals{kId, 106, 1000, 0}));
  successor.reset();
  EXPECT_EQ(TotalsOf(kId), (UserTotals{kId, 106, 1000, 0})) << "a removed user's count stays";
  auto back = MakeUser(kId);
  (void)back->AddDown(4);
  EXPECT_EQ(TotalsOf(kId), (UserTotals{kId, 106, 1004, 0}));
}

TEST(UserTotals, AUserThatNeverCountedLeavesNoEntry) {
  MakeUser(kOther).reset();
  EXPECT_EQ(TotalsOf(kOther), std::nullopt);
}

}  // namespace
}  // namespace tarv::server::serveruser
