// Byte-rate limiter shared by a group of connections: one per user (all of the user's connections) and one per
// node (all users of a server).
//
// Bytes are counted in a window that a background reset task starts afresh every second; the first `Limit` bytes of
// a window pass at once, after that a chunk is held back until the rate since the window began allows it. Bytes the
// ended window had not paid for (senders still held back at the reset) are carried into the new one, so they are
// not let through a second time and the long-run rate stays at the limit.
//
// Usage on the data plane (the relay holds the chunk back before passing it on):
//
//   if (auto wait = limiter.Add(n); wait > 0ns) co_await HoldBack(wait);
//
// Thread safety: `Add`, `IsLimit`, `SetLimit`, `GetLimit` are lock-free and may be called from any thread.
// `AddConn`, `DelConn`, `StartTask`, `StopTask` take the limiter's lock and may also be called from any thread; the
// reset task runs on the executor handed to `AddConn`/`StartTask` and touches the limiter only through atomics.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace tarv::util::network {

namespace net = boost::asio;

// Nanoseconds on a monotonic clock. Injectable so that tests drive the window arithmetic without waiting.
using LimiterClock = std::function<int64_t()>;

// The default clock: std::chrono::steady_clock in nanoseconds.
int64_t SteadyNowNanos();

// Longest single hold-back. Only absurd settings reach it (a limit of a few bytes per second, or thousands of
// connections pushing at once into a tiny limit); it keeps such a sender trickling instead of parked for hours.
inline constexpr std::chrono::nanoseconds kMaxHoldBack = std::chrono::seconds(60);

// The window arithmetic: how long a sender must wait once the window holds `traffic` bytes, `elapsedNanos` after it
// began, under `limit` bytes per second (limit >= 1). Zero when the rate since the window began allows `traffic`.
// The worked case: limit 131072, 0.25 s elapsed, traffic 262144 -> 32768 bytes allowed, wait 1.75 s.
// Negative elapsed time counts as 0; the result never exceeds kMaxHoldBack.
std::chrono::nanoseconds WindowWait(int64_t elapsedNanos, int64_t traffic, int64_t limit);

// The bytes of a window that the rate paid for by its end, `elapsedNanos` after it began: all of `traffic` when
// the rate allowed that much (or when unlimited), else what the rate allowed. The rest is carried into the next
// window as a debt, so that senders who were held back past the reset are not let through a second time.
int64_t PaidInWindow(int64_t elapsedNanos, int64_t traffic, int64_t limit);

class SpeedLimiter : public std::enable_shared_from_this<SpeedLimiter> {
 public:
  // Use CreateSpeedLimiter; public only for make_shared.
  SpeedLimiter(int64_t limit, LimiterClock clock, std::chrono::nanoseconds resetEvery);
  ~SpeedLimiter();
  SpeedLimiter(const SpeedLimiter&) = delete;
  SpeedLimiter& operator=(const SpeedLimiter&) = delete;

  // Counts n bytes (n < 0 counts as 0) and returns how long the caller must hold the chunk back: zero while the
  // window is under its limit or the limiter is unlimited. Under the limit this is one atomic add and two
  // comparisons; the clock is read only once the window is full.
  [[nodiscard]] std::chrono::nanoseconds Add(int64_t n) noexcept {
    if (n < 0) n = 0;
    const int64_t t = traffic_.fetch_add(n, std::memory_order_relaxed) + n;
    const int64_t limit = limit_.load(std::memory_order_relaxed);
    if (limit <= 0 || t < limit) return std::chrono::nanoseconds::zero();
    return overLimit();
  }

  // True when limited and the current window has reached the limit.
  bool IsLimit() const noexcept;

  // Sets the rate in bytes per second; 0 or less is unlimited (stored as 0). A new rate starts a fresh window, so
  // bytes counted before it (while unlimited or at the old rate) never hold a sender back. Neither starts nor stops
  // the reset task.
  void SetLimit(int64_t limit) noexcept;
  int64_t GetLimit() const noexcept { return limit_.load(std::memory_order_relaxed); }

  // Counts one more connection and starts the reset task on `ex` when limited and none runs.
  void AddConn(const net::any_io_executor& ex);
  // Counts one connection less (never below 0); the last one stops the reset task.
  void DelConn();
  // Starts the reset task on `ex` unless unlimited or one runs already. A task that starts opens a fresh window.
  void StartTask(const net::any_io_executor& ex);
  // Stops the reset task, if one runs: it performs no further reset and ends at its next wake-up, within one
  // reset period. (The timer stays inside the task so that its io_context alone owns it; the limiter never touches
  // another thread's timer.)
  void StopTask();

  // The reset task's step: a new window from now, with the bytes the ended window had not paid for carried into it.
  // Public so that tests drive windows with an injected clock.
  void ResetWindow() noexcept;

  int32_t ConnNum() const;
  bool TaskRunning() const;
  // Bytes counted in the current window.
  int64_t Traffic() const noexcept { return traffic_.load(std::memory_order_relaxed); }

 private:
  struct ResetTask;

  std::chrono::nanoseconds overLimit() noexcept;
  void restartWindow() noexcept;  // empty window from now
  void startTaskLocked(const net::any_io_executor& ex);
  void stopTaskLocked();
  static net::awaitable<void> resetLoop(std::weak_ptr<SpeedLimiter> weak, std::shared_ptr<ResetTask> task,
                                        std::chrono::nanoseconds every);

  std::atomic<int64_t> limit_;
  std::atomic<int64_t> traffic_{0};
  std::atomic<int64_t> lastTime_;  // start of the window, clock_ nanoseconds
  const LimiterClock clock_;
  const std::chrono::nanoseconds resetEvery_;

  mutable std::mutex lock_;  // guards connNum_ and task_
  int32_t connNum_ = 0;
  std::shared_ptr<ResetTask> task_;  // null while no reset task runs
};

using SpeedLimiterPtr = std::shared_ptr<SpeedLimiter>;

// A new limiter of `limit` bytes per second (0 or less: unlimited) with an empty window and no reset task.
// `clock` and `resetEvery` are for tests.
SpeedLimiterPtr CreateSpeedLimiter(int64_t limit, LimiterClock clock = {},
                                   std::chrono::nanoseconds resetEvery = std::chrono::seconds(1));

// Holds the calling coroutine back for `wait` on a timer of its own executor (the I/O thread keeps running other
// connections). Returns at once for a wait of zero or less; a cancelled wait ends early.
net::awaitable<void> HoldBack(std::chrono::nanoseconds wait);

}  // namespace tarv::util::network
