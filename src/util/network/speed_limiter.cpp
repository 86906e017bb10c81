#include "util/network/speed_limiter.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/logger/logger.h"

namespace tarv::util::network {

using std::chrono::nanoseconds;

int64_t SteadyNowNanos() {
  return std::chrono::duration_cast<nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

nanoseconds WindowWait(int64_t elapsedNanos, int64_t traffic, int64_t limit) {
  if (limit < 1) return nanoseconds::zero();
  // A clock that stepped back must not turn into a debt.
  const double elapsed = static_cast<double>(std::max<int64_t>(elapsedNanos, 0)) / 1e9;
  const double rate = static_cast<double>(limit);
  // Compared as doubles: a huge limit times the elapsed time need not fit in 64 bits.
  const double allowed = std::trunc(elapsed * rate);
  const double counted = static_cast<double>(traffic);
  if (allowed >= counted) return nanoseconds::zero();
  const double waitNanos = std::trunc((counted - allowed) / rate * 1e9);
  if (waitNanos >= static_cast<double>(kMaxHoldBack.count())) return kMaxHoldBack;
  return nanoseconds(static_cast<int64_t>(waitNanos));
}

int64_t PaidInWindow(int64_t elapsedNanos, int64_t traffic, int64_t limit) {
  if (traffic <= 0) return traffic;  // nothing to carry; a negative count (wrapped) is cleared
  if (limit < 1) return traffic;     // unlimited: nothing is owed
  const double elapsed = static_cast<double>(std::max<int64_t>(elapsedNanos, 0)) / 1e9;
  const double allowed = std::trunc(elapsed * static_cast<double>(limit));
  if (allowed >= static_cast<double>(traffic)) return traffic;
  return static_cast<int64_t>(allowed);
}

// The reset task's state shared with the limiter: only the cancellation flag. The timer lives in the task's frame.
struct SpeedLimiter::ResetTask {
  std::atomic<bool> cancelled{false};
};

SpeedLimiter::SpeedLimiter(int64_t limit, LimiterClock clock, nanoseconds resetEvery)
    : limit_(std::max<int64_t>(limit, 0)),
      clock_(clock ? std::move(clock) : LimiterClock(&SteadyNowNanos)),
      resetEvery_(resetEvery > nanoseconds::zero() ? resetEvery : std::chrono::seconds(1)) {
  lastTime_.store(clock_(), std::memory_order_relaxed);
}

SpeedLimiter::~SpeedLimiter() {
  // The task holds only a weak reference, so it could not reset us anyway; cancel it so it ends at its next wake-up.
  std::lock_guard guard(lock_);
  stopTaskLocked();
}

nanoseconds SpeedLimiter::overLimit() noexcept {
  // Acquire pairs with SetLimit: whoever sees a new limit also sees the fresh window it opened.
  const int64_t limit = limit_.load(std::memory_order_acquire);
  if (limit <= 0) return nanoseconds::zero();
  const int64_t elapsed = clock_() - lastTime_.load(std::memory_order_relaxed);
  // Read traffic again: other senders may have added since our own add.
  return WindowWait(elapsed, traffic_.load(std::memory_order_relaxed), limit);
}

bool SpeedLimiter::IsLimit() const noexcept {
  const int64_t limit = limit_.load(std::memory_order_relaxed);
  return limit >= 1 && traffic_.load(std::memory_order_relaxed) >= limit;
}

void SpeedLimiter::restartWindow() noexcept {
  // Count first, start second: a sender in between sees an empty count against the old start and passes, rather
  // than the old count against the new start and a wait it does not owe.
  traffic_.store(0, std::memory_order_relaxed);
  lastTime_.store(clock_(), std::memory_order_relaxed);
}

void SpeedLimiter::ResetWindow() noexcept {
  const int64_t now = clock_();
  const int64_t paid = PaidInWindow(now - lastTime_.load(std::memory_order_relaxed),
                                    traffic_.load(std::memory_order_relaxed), limit_.load(std::memory_order_relaxed));
  // Subtract rather than store: bytes added meanwhile stay counted. Same order as restartWindow.
  traffic_.fetch_sub(paid, std::memory_order_relaxed);
  lastTime_.store(now, std::memory_order_relaxed);
}

void SpeedLimiter::SetLimit(int64_t limit) noexcept {
  limit = std::max<int64_t>(limit, 0);
  if (limit_.load(std::memory_order_relaxed) == limit) return;
  // The bytes counted so far were counted under another rule (unlimited or another rate); measured against the
  // new rate they would hold the next sender back for time it never used. Open a fresh window first, then
  // publish the rate.
  restartWindow();
  limit_.store(limit, std::memory_order_release);
}

void SpeedLimiter::AddConn(const net::any_io_executor& ex) {
  std::lock_guard guard(lock_);
  ++connNum_;
  startTaskLocked(ex);
}

void SpeedLimiter::DelConn() {
  std::lock_guard guard(lock_);
  // A release without a matching AddConn must not leave a negative count that would swallow the next AddConn.
  if (connNum_ > 0) --connNum_;
  if (connNum_ == 0) stopTaskLocked();
}

void SpeedLimiter::StartTask(const net::any_io_executor& ex) {
  std::lock_guard guard(lock_);
  startTaskLocked(ex);
}

void SpeedLimiter::StopTask() {
  std::lock_guard guard(lock_);
  stopTaskLocked();
}

int32_t SpeedLimiter::ConnNum() const {
  std::lock_guard guard(lock_);
  return connNum_;
}

bool SpeedLimiter::TaskRunning() const {
  std::lock_guard guard(lock_);
  return task_ != nullptr;
}

void SpeedLimiter::startTaskLocked(const net::any_io_executor& ex) {
  if (limit_.load(std::memory_order_relaxed) < 1 || task_) return;
  task_ = std::make_shared<ResetTask>();
  // Whatever was counted while no task ran (unlimited, or between two groups of connections) is not owed.
  restartWindow();
  net::co_spawn(ex, resetLoop(weak_from_this(), task_, resetEvery_), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& fault) {
      log::Println("speed limiter reset panic:", fault.what());
    }
  });
}

void SpeedLimiter::stopTaskLocked() {
  if (!task_) return;
  task_->cancelled.store(true, std::memory_order_relaxed);
  task_.reset();
}

net::awaitable<void> SpeedLimiter::resetLoop(std::weak_ptr<SpeedLimiter> weak, std::shared_ptr<ResetTask> task,
                                             nanoseconds every) {
  net::steady_timer timer(co_await net::this_coro::executor);
  while (!task->cancelled.load(std::memory_order_relaxed)) {
    timer.expires_after(every);
    co_await timer.async_wait(net::as_tuple(net::use_awaitable));
    if (task->cancelled.load(std::memory_order_relaxed)) break;
    auto self = weak.lock();
    if (!self) break;
    self->ResetWindow();
  }
}

SpeedLimiterPtr CreateSpeedLimiter(int64_t limit, LimiterClock clock, nanoseconds resetEvery) {
  return std::make_shared<SpeedLimiter>(limit, std::move(clock), resetEvery);
}

net::awaitable<void> HoldBack(nanoseconds wait) {
  if (wait <= nanoseconds::zero()) co_return;
  net::steady_timer timer(co_await net::this_coro::executor, std::min(wait, kMaxHoldBack));
  // A cancelled wait simply ends; the caller's next operation sees the cancellation.
  co_await timer.async_wait(net::as_tuple(net::use_awaitable));
}

}  // namespace tarv::util::network
