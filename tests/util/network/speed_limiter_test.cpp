#include "util/network/speed_limiter.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace tarv::util::network {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kOneMbit = 131072;  // 1 Mbit/s in bytes per second

// A clock the test moves by hand.
struct FakeClock {
  std::shared_ptr<std::atomic<int64_t>> now = std::make_shared<std::atomic<int64_t>>(0);
  LimiterClock Fn() const {
    return [p = now] { return p->load(); };
  }
  void Advance(nanoseconds d) const { now->fetch_add(d.count()); }
};

struct WindowCase {
  const char* name;
  int64_t elapsed;
  int64_t traffic;
  int64_t limit;
  nanoseconds want;
};

TEST(WindowWait, Table) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const WindowCase cases[] = {
      {"worked example", kSecond / 4, 2 * kOneMbit, kOneMbit, 1750ms},
      {"full window after one second", kSecond, kOneMbit, kOneMbit, 0ns},
      {"full window long after", 5 * kSecond, kOneMbit, kOneMbit, 0ns},
      {"full window at once", 0, kOneMbit, kOneMbit, 1s},
      {"exactly what the rate allows", kSecond / 2, kOneMbit / 2, kOneMbit, 0ns},
      {"clock stepped back counts as no time", -3600 * kSecond, kOneMbit, kOneMbit, 1s},
      {"unlimited", 0, kMax, 0, 0ns},
      {"negative limit is unlimited", 0, kMax, -5, 0ns},
      {"absurdly small limit is capped", 0, 1'000'000'000'000, 1, kMaxHoldBack},
      {"huge limit never overflows", 10 * kSecond, kMax, kMax, 0ns},
      {"huge limit full at once", 0, kMax, kMax, 1s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WindowWait(c.elapsed, c.traffic, c.limit), c.want) << c.name;
  }
}

TEST(PaidInWindow, Table) {
  const WindowCase cases[] = {
      // `want` here is bytes paid, written as a count of nanoseconds for the shared case type.
      {"all within the rate", kSecond, kOneMbit, kOneMbit, nanoseconds(kOneMbit)},
      {"a sender held back past the reset", kSecond, kOneMbit + 16384, kOneMbit, nanoseconds(kOneMbit)},
      {"late reset pays for its extra time", kSecond + kSecond / 8, 2 * kOneMbit, kOneMbit,
       nanoseconds(kOneMbit + kOneMbit / 8)},
      {"idle window banks nothing", kSecond, 10, kOneMbit, nanoseconds(10)},
      {"unlimited owes nothing", 0, 12345, 0, nanoseconds(12345)},
      {"clock stepped back pays nothing", -kSecond, 500, kOneMbit, nanoseconds(0)},
      {"a wrapped negative count is cleared", kSecond, -8, kOneMbit, nanoseconds(-8)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PaidInWindow(c.elapsed, c.traffic, c.limit), c.want.count()) << c.name;
  }
}

TEST(SpeedLimiter, WorkedExampleWithInjectedClock) {
  FakeClock clock;
  auto limiter = CreateSpeedLimiter(kOneMbit, clock.Fn());
  // The bytes up to the limit pass at once.
  EXPECT_EQ(limiter->Add(kOneMbit - 1), 0ns);
  EXPECT_FALSE(limiter->IsLimit());
  // 0.25 s into the window the count reaches 262144: 32768 bytes are allowed, the rest takes 1.75 s.
  clock.Advance(250ms);
  EXPECT_EQ(limiter->Add(kOneMbit + 1), 1750ms);
  EXPECT_TRUE(limiter->IsLimit());
  // Adding nothing to a window over its limit still waits.
  EXPECT_EQ(limiter->Add(0), 1750ms);
  // Once the rate catches up, nothing is owed.
  clock.Advance(1750ms);
  EXPECT_EQ(limiter->Add(0), 0ns);
}

TEST(SpeedLimiter, ReachingTheLimitAfterOneSecondDoesNotWait) {
  FakeClock clock;
  auto limiter = CreateSpeedLimiter(kOneMbit, clock.Fn());
  clock.Advance(1s);
  EXPECT_EQ(limiter->Add(kOneMbit), 0ns);
  EXPECT_TRUE(limiter->IsLimit());
}

TEST(SpeedLimiter, UnlimitedNeverWaitsAndStartsNoTask) {
  net::io_context ctx;
  for (int64_t limit : {int64_t{0}, int64_t{-7}, std::numeric_limits<int64_t>::min()}) {
    auto limiter = CreateSpeedLimiter(limit);
    EXPECT_EQ(limiter->GetLimit(), 0);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(limiter->Add(int64_t{1} << 40), 0ns);
    EXPECT_FALSE(limiter->IsLimit());
    limiter->StartTask(ctx.get_executor());
    EXPECT_FALSE(limiter->TaskRunning());
    limiter->AddConn(ctx.get_executor());  // counted, but no task
    EXPECT_EQ(limiter->ConnNum(), 1);
    EXPECT_FALSE(limiter->TaskRunning());
  }
  EXPECT_EQ(ctx.poll(), 0u);
}

// Bytes counted under another rule (unlimited, another rate, or while no reset task ran) are never owed under a new
// rate; a repeated identical rate keeps the window.
TEST(SpeedLimiter, EarlierBytesNeverHoldBackUnderANewRate) {
  FakeClock clock;
  net::io_context ctx;

  auto wasUnlimited = CreateSpeedLimiter(0, clock.Fn());
  EXPECT_EQ(wasUnlimited->Add(100 * kOneMbit), 0ns);
  wasUnlimited->SetLimit(kOneMbit);
  EXPECT_EQ(wasUnlimited->Add(1000), 0ns);

  auto wasFaster = CreateSpeedLimiter(100 * kOneMbit, clock.Fn());
  EXPECT_EQ(wasFaster->Add(50 * kOneMbit), 0ns);
  wasFaster->SetLimit(kOneMbit);
  EXPECT_EQ(wasFaster->Add(1000), 0ns);

  auto noTask = CreateSpeedLimiter(kOneMbit, clock.Fn());
  EXPECT_GT(noTask->Add(5 * kOneMbit), 0ns);  // a debt from connections that have ended
  noTask->AddConn(ctx.get_executor());        // a new task opens a fresh window
  EXPECT_EQ(noTask->Add(1000), 0ns);
  noTask->DelConn();

  auto same = CreateSpeedLimiter(kOneMbit, clock.Fn());
  EXPECT_EQ(same->Add(2 * kOneMbit), 2s);
  same->SetLimit(kOneMbit);
  EXPECT_EQ(same->Add(0), 2s);
}

TEST(SpeedLimiter, LimitChangedWhileConnectionsRun) {
  FakeClock clock;
  net::io_context ctx;
  auto limiter = CreateSpeedLimiter(kOneMbit, clock.Fn());
  limiter->AddConn(ctx.get_executor());
  EXPECT_TRUE(limiter->TaskRunning());

  limiter->SetLimit(0);  // no more waiting; the task runs on until the connections end
  EXPECT_EQ(limiter->Add(10 * kOneMbit), 0ns);
  EXPECT_TRUE(limiter->TaskRunning());

  limiter->SetLimit(std::numeric_limits<int64_t>::max());
  EXPECT_EQ(limiter->Add(int64_t{1} << 50), 0ns);

  limiter->SetLimit(-1);
  EXPECT_EQ(limiter->GetLimit(), 0);

  limiter->SetLimit(1);  // one byte per second: a sender trickles but is never parked for hours
  EXPECT_EQ(limiter->Add(int64_t{1} << 30), kMaxHoldBack);

  limiter->DelConn();
  EXPECT_FALSE(limiter->TaskRunning());
}

TEST(SpeedLimiter, ConnectionCountNeverNegative) {
  net::io_context ctx;
  auto limiter = CreateSpeedLimiter(kOneMbit);
  limiter->DelConn();
  limiter->DelConn();
  EXPECT_EQ(limiter->ConnNum(), 0);
  limiter->AddConn(ctx.get_executor());  // the next connection is counted and starts the task
  EXPECT_EQ(limiter->ConnNum(), 1);
  EXPECT_TRUE(limiter->TaskRunning());
  limiter->AddConn(ctx.get_executor());
  limiter->DelConn();
  EXPECT_TRUE(limiter->TaskRunning());
  limiter->DelConn();
  EXPECT_FALSE(limiter->TaskRunning());
  limiter->AddConn(ctx.get_executor());  // a new group of connections gets a new task
  EXPECT_TRUE(limiter->TaskRunning());
  limiter->StopTask();
  EXPECT_FALSE(limiter->TaskRunning());
  EXPECT_EQ(limiter->ConnNum(), 1);
}

// Runs ctx until it has no work left or `limit` passed; returns how long that took.
nanoseconds RunUntilIdle(net::io_context& ctx, std::chrono::milliseconds limit) {
  const auto start = std::chrono::steady_clock::now();
  ctx.restart();
  ctx.run_for(limit);
  return std::chrono::steady_clock::now() - start;
}

// Senders that keep the window full for many seconds get the limit, not the limit plus what was held back at each
// reset. Two senders of 16 KiB chunks at 1 Mbit/s, resets every whole second, all on an injected clock.
TEST(SpeedLimiter, LongRunRateStaysAtTheLimit) {
  FakeClock clock;
  constexpr int64_t kChunk = 16384;
  constexpr int64_t kEnd = 20 * kSecond;
  auto limiter = CreateSpeedLimiter(kOneMbit, clock.Fn());
  int64_t next[2] = {0, 0};  // when each sender counts its next chunk
  int64_t nextReset = kSecond;
  int64_t passed = 0;
  for (int steps = 0; steps < 1'000'000; ++steps) {
    const int who = next[0] <= next[1] ? 0 : 1;
    const int64_t at = std::min(next[who], nextReset);
    if (at >= kEnd) break;
    clock.now->store(at);
    if (nextReset <= next[who]) {
      limiter->ResetWindow();
      nextReset += kSecond;
      continue;
    }
    const int64_t out = at + limiter->Add(kChunk).count();  // the chunk goes out once held back
    if (out < kEnd) passed += kChunk;
    next[who] = out + 10'000;  // 10 us to read the next chunk
  }
  const double rate = static_cast<double>(passed) / 20.0;
  EXPECT_NEAR(rate, kOneMbit, kOneMbit * 0.02);
}

TEST(SpeedLimiter, ResetTaskCarriesUnpaidBytes) {
  FakeClock clock;
  net::io_context ctx;
  auto limiter = CreateSpeedLimiter(1000, clock.Fn(), 5ms);
  limiter->AddConn(ctx.get_executor());
  EXPECT_EQ(limiter->Add(3000), 3s);
  clock.Advance(1s);  // the first reset pays for one second; later ones for no time at all
  for (int i = 0; i < 200 && limiter->Traffic() == 3000; ++i) ctx.run_for(10ms);
  ctx.run_for(20ms);
  EXPECT_EQ(limiter->Traffic(), 2000);
  EXPECT_EQ(limiter->Add(0), 2s) << "the debt is owed from the new window's start";
  limiter->DelConn();
}

TEST(SpeedLimiter, ResetTaskStartsFreshWindowsAndEndsWhenStopped) {
  net::io_context ctx;
  auto limiter = CreateSpeedLimiter(1000, {}, 10ms);
  limiter->AddConn(ctx.get_executor());
  EXPECT_EQ(limiter->Add(5), 0ns);  // within what one 10 ms window allows
  for (int i = 0; i < 200 && limiter->Traffic() != 0; ++i) ctx.run_for(10ms);
  EXPECT_EQ(limiter->Traffic(), 0);
  EXPECT_EQ(limiter->Add(999), 0ns);

  limiter->DelConn();
  EXPECT_LT(RunUntilIdle(ctx, 2000ms), 500ms) << "the stopped task kept running";
  EXPECT_TRUE(ctx.stopped());
  EXPECT_EQ(limiter->Traffic(), 999) << "a stopped task reset the window";
}

TEST(SpeedLimiter, OneSecondTaskEndsWithinASecondOfStop) {
  net::io_context ctx;
  auto limiter = CreateSpeedLimiter(kOneMbit);
  limiter->AddConn(ctx.get_executor());
  ctx.poll();  // the task is asleep
  limiter->DelConn();
  EXPECT_LT(RunUntilIdle(ctx, 5000ms), 1500ms);
  EXPECT_TRUE(ctx.stopped());
}

TEST(SpeedLimiter, TaskEndsWhenLimiterIsGone) {
  net::io_context ctx;
  auto limiter = CreateSpeedLimiter(1000, {}, 10ms);
  limiter->AddConn(ctx.get_executor());
  ctx.poll();
  limiter.reset();
  EXPECT_LT(RunUntilIdle(ctx, 2000ms), 500ms);
  EXPECT_TRUE(ctx.stopped());
}

TEST(SpeedLimiter, NoBytesLostUnderConcurrentAdd) {
  auto limiter = CreateSpeedLimiter(std::numeric_limits<int64_t>::max());
  constexpr int kThreads = 4;
  constexpr int kAdds = 200'000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kAdds; ++i) (void)limiter->Add(t + 1);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(limiter->Traffic(), int64_t{kAdds} * (1 + 2 + 3 + 4));
}

TEST(HoldBack, WaitsOnATimerWithoutBlockingTheThread) {
  net::io_context ctx;
  std::chrono::steady_clock::time_point heldUntil{};
  std::chrono::steady_clock::time_point otherRan{};
  const auto start = std::chrono::steady_clock::now();
  net::co_spawn(
      ctx,
      [&]() -> net::awaitable<void> {
        co_await HoldBack(0ns);
        co_await HoldBack(-5s);
        co_await HoldBack(50ms);
        heldUntil = std::chrono::steady_clock::now();
      },
      net::detached);
  net::co_spawn(
      ctx,
      [&]() -> net::awaitable<void> {
        otherRan = std::chrono::steady_clock::now();
        co_return;
      },
      net::detached);
  ctx.run_for(5s);
  EXPECT_GE(heldUntil - start, 50ms);
  EXPECT_LT(otherRan - start, 50ms) << "the hold-back blocked the I/O thread";
}

}  // namespace
}  // namespace tarv::util::network
