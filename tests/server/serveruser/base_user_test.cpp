#include "server/serveruser/base_user.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace tarv::server::serveruser {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
namespace net = boost::asio;

paneldata::User Record(int64_t id, int64_t connLimit = 0, double speedLimit = 0) {
  paneldata::User u;
  u.Id = id;
  u.ConnLimit = connLimit;
  u.SpeedLimit = speedLimit;
  return u;
}

// Built the way every kind's create operation builds a user: init, the record, then the speed limit.
std::shared_ptr<BaseUser> MakeUser(const paneldata::User& record, network::SpeedLimiterPtr node = nullptr) {
  auto user = std::make_shared<BaseUser>(record, std::move(node));
  user->SetPanelUser(record);
  user->updateSpeedLimiter();
  return user;
}

TEST(BaseUser, IpLimitSequence) {
  auto user = MakeUser(Record(7, /*connLimit=*/2));
  EXPECT_TRUE(user->AddAliveIp("10.0.0.1"));  // A
  EXPECT_TRUE(user->AddAliveIp("10.0.0.1"));  // A again
  EXPECT_TRUE(user->AddAliveIp("10.0.0.2"));  // B
  EXPECT_FALSE(user->AddAliveIp("10.0.0.3")) << "C refused while A and B are alive";
  EXPECT_EQ(user->GetCount("10.0.0.1"), 2);
  EXPECT_EQ(user->GetCount("10.0.0.2"), 1);
  EXPECT_EQ(user->GetCount("10.0.0.3"), 0);
  EXPECT_EQ(user->AliveIpLength(), 2);
  EXPECT_TRUE(user->AddAliveIp("10.0.0.1")) << "an alive IP may always open more";

  user->DelAliveIp("10.0.0.2");  // all of B's connections end
  EXPECT_TRUE(user->AddAliveIp("10.0.0.3"));
  EXPECT_FALSE(user->AddAliveIp("10.0.0.2"));

  // A stays alive until its last connection ends.
  user->DelAliveIp("10.0.0.1");
  user->DelAliveIp("10.0.0.1");
  EXPECT_EQ(user->GetCount("10.0.0.1"), 1);
  user->DelAliveIp("10.0.0.1");
  EXPECT_EQ(user->GetCount("10.0.0.1"), 0);
  EXPECT_EQ(user->AliveIpLength(), 1);
}

TEST(BaseUser, NoIpCapWithoutPositiveLimitOrRecord) {
  auto noRecord = std::make_shared<BaseUser>(Record(1, 1), nullptr);  // the kind's update has not run yet
  for (auto user : {MakeUser(Record(1, 0)), MakeUser(Record(2, -3)), noRecord}) {
    for (int i = 0; i < 50; ++i) EXPECT_TRUE(user->AddAliveIp("192.0.2." + std::to_string(i)));
    EXPECT_EQ(user->AliveIpLength(), 50);
  }
}

TEST(BaseUser, ReleasingUnknownIpChangesNothing) {
  auto user = MakeUser(Record(3, 1));
  user->DelAliveIp("198.51.100.1");
  EXPECT_EQ(user->AliveIpLength(), 0);
  EXPECT_TRUE(user->AddAliveIp("198.51.100.2"));
  user->DelAliveIp("198.51.100.2");
  user->DelAliveIp("198.51.100.2");  // one release too many
  user->DelAliveIp("");
  EXPECT_EQ(user->AliveIpLength(), 0);
  EXPECT_EQ(user->GetCount("198.51.100.2"), 0);
  EXPECT_TRUE(user->AddAliveIp("198.51.100.3")) << "the cap still counts from zero";
  EXPECT_FALSE(user->AddAliveIp("198.51.100.4"));
}

TEST(BaseUser, AliveIpReport) {
  auto user = MakeUser(Record(42));
  EXPECT_FALSE(user->GetAliveIpData().has_value());
  ASSERT_TRUE(user->AddAliveIp("::1"));
  ASSERT_TRUE(user->AddAliveIp("203.0.113.9"));
  ASSERT_TRUE(user->AddAliveIp("203.0.113.9"));
  auto data = user->GetAliveIpData();
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(data->UserId, 42);
  std::sort(data->Ips.begin(), data->Ips.end());
  EXPECT_EQ(data->Ips, (std::vector<std::string>{"203.0.113.9", "::1"}));
  EXPECT_EQ(user->AliveIpLength(), 2) << "reporting does not clear the table";
  user->DelAliveIp("::1");
  user->DelAliveIp("203.0.113.9");
  user->DelAliveIp("203.0.113.9");
  EXPECT_FALSE(user->GetAliveIpData().has_value());
}

TEST(BaseUser, TrafficCounters) {
  auto user = MakeUser(Record(5, 0, /*speedLimit=*/1));  // limited, so that the own limiter counts
  EXPECT_FALSE(user->HasTraffic());
  EXPECT_EQ(user->AddUp(0), 0ns);
  EXPECT_FALSE(user->HasTraffic());
  EXPECT_EQ(user->AddUp(-100), 0ns);  // never a negative count
  user->AddDownNoLimit(-1);
  EXPECT_EQ(user->GetUp(), 0);
  EXPECT_EQ(user->GetDown(), 0);

  EXPECT_EQ(user->AddDown(1), 0ns);
  EXPECT_TRUE(user->HasTraffic());
  EXPECT_EQ(user->AddUp(56), 0ns);
  user->AddUpNoLimit(4);
  user->AddDownNoLimit(9);
  EXPECT_EQ(user->GetUp(), 60);
  EXPECT_EQ(user->GetDown(), 10);
  EXPECT_EQ(user->GetSpeedLimiter()->Traffic(), 57) << "the NoLimit variants bypass the limiter";

  EXPECT_EQ(user->TakeUp(), 60);
  EXPECT_EQ(user->GetUp(), 0);
  EXPECT_TRUE(user->HasTraffic());
  user->ClearTraffic();
  EXPECT_FALSE(user->HasTraffic());
}

TEST(BaseUser, SpeedLimitFromRecord) {
  struct Case {
    double mbps;
    int64_t want;
  };
  for (const Case& c : {Case{0, 0}, Case{-1, 0}, Case{2, 262144}, Case{0.5, 65536}, Case{1, 131072},
                        Case{1e30, std::numeric_limits<int64_t>::max()}}) {
    auto user = MakeUser(Record(1, 0, c.mbps));
    EXPECT_EQ(user->GetSpeedLimiter()->GetLimit(), c.want) << c.mbps;
    // One MiB at once: held back for at most what the rate needs, and never by an unlimited or huge limit.
    const nanoseconds wait = user->AddUp(int64_t{1} << 20);
    if (c.want == 0 || c.want == std::numeric_limits<int64_t>::max()) {
      EXPECT_EQ(wait, 0ns) << c.mbps;
    } else {
      EXPECT_GT(wait, 0ns) << c.mbps;
      EXPECT_LE(wait, nanoseconds(int64_t{1'000'000'000} * (int64_t{1} << 20) / c.want)) << c.mbps;
    }
  }

  // A fresh record replaces the rate but keeps counters and alive IPs.
  auto user = MakeUser(Record(9, 1, 2));
  ASSERT_TRUE(user->AddAliveIp("10.1.1.1"));
  user->AddUpNoLimit(77);
  user->SetPanelUser(Record(9, 1, 0));
  user->updateSpeedLimiter();
  EXPECT_EQ(user->GetSpeedLimiter()->GetLimit(), 0);
  EXPECT_EQ(user->GetUp(), 77);
  EXPECT_EQ(user->GetCount("10.1.1.1"), 1);
}

// Counted into the counter, the node's limiter and the user's own; the caller holds the chunk back for the longer
// of the two waits.
TEST(BaseUser, AddUpPassesThroughNodeAndOwnLimiter) {
  auto fixedClock = [] { return int64_t{0}; };
  auto node = network::CreateSpeedLimiter(1'000'000, fixedClock);
  auto user = MakeUser(Record(11, 0, /*speedLimit=*/1), node);  // own: 131072 B/s

  EXPECT_EQ(user->AddUp(100'000), 0ns);
  const nanoseconds wait = user->AddDown(1'400'000);  // node: 1.5 s owed; own: about 11.4 s
  EXPECT_GT(wait, 11400ms);
  EXPECT_LT(wait, 11500ms);
  EXPECT_EQ(node->Traffic(), 1'500'000);
  EXPECT_EQ(user->GetSpeedLimiter()->Traffic(), 1'500'000);
  EXPECT_EQ(user->GetUp(), 100'000);
  EXPECT_EQ(user->GetDown(), 1'400'000);

  user->SetPanelUser(Record(11, 0, 0));  // own limit lifted: only the node's wait is left
  user->updateSpeedLimiter();
  EXPECT_EQ(user->AddUp(0), 1500ms);
}

TEST(BaseUser, NoBytesLostUnderConcurrentAddUp) {
  auto node = network::CreateSpeedLimiter(0);
  auto user = MakeUser(Record(12), node);
  constexpr int kThreads = 4;
  constexpr int kAdds = 100'000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kAdds; ++i) {
        (void)user->AddUp(3);
        user->AddDownNoLimit(1);
      }
    });
  }
  // A reporter taking the counters meanwhile must not lose any byte either.
  int64_t takenUp = 0;
  for (int i = 0; i < 100; ++i) takenUp += user->TakeUp();
  for (auto& th : threads) th.join();
  takenUp += user->TakeUp();
  EXPECT_EQ(takenUp, int64_t{3} * kThreads * kAdds);
  EXPECT_EQ(user->GetDown(), int64_t{kThreads} * kAdds);
  EXPECT_EQ(node->Traffic(), int64_t{3} * kThreads * kAdds);
}

TEST(Admission, HoldsIpAndConnectionUntilReleased) {
  net::io_context ctx;
  auto user = MakeUser(Record(20, /*connLimit=*/1, /*speedLimit=*/1));
  {
    Admission first = Admit(user, "10.2.0.1", ctx.get_executor());
    ASSERT_TRUE(first);
    Admission second = Admit(user, "10.2.0.1", ctx.get_executor());
    ASSERT_TRUE(second);
    EXPECT_FALSE(Admit(user, "10.2.0.2", ctx.get_executor())) << "refused by the IP limit";
    EXPECT_EQ(user->GetSpeedLimiter()->ConnNum(), 2);
    EXPECT_TRUE(user->GetSpeedLimiter()->TaskRunning());

    Admission moved = std::move(second);
    second.Release();  // released already by the move: no effect
    EXPECT_EQ(user->GetCount("10.2.0.1"), 2);
  }
  EXPECT_EQ(user->GetCount("10.2.0.1"), 0);
  EXPECT_EQ(user->GetSpeedLimiter()->ConnNum(), 0);
  EXPECT_FALSE(user->GetSpeedLimiter()->TaskRunning());
  EXPECT_FALSE(Admit(nullptr, "10.2.0.1", ctx.get_executor()));
}

}  // namespace
}  // namespace tarv::server::serveruser
