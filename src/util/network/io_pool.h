// IoPool: the data plane's threads. One io_context per core, each run by exactly one thread, so everything
// of one connection (its handler, both relay directions, its look-ups) runs on one thread and needs no lock.
// Listeners accept on every context (one SO_REUSEPORT socket each), so a connection stays on the context that
// accepted it; Next() spreads background tasks.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace tarv::util::network {

// Thread safety: Next(), At() and Size() may be called from any thread; Start() and Stop() from any thread
// but not from the pool's own threads.
class IoPool {
 public:
  // `threads` contexts (0: one per core the process may run on; always at least one). Not yet running.
  explicit IoPool(size_t threads = 0);
  ~IoPool();  // Stop()
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  // Starts one thread per context. Idempotent; a stopped pool can be started again.
  void Start();
  // Stops every context and joins the threads. Work still queued is destroyed with the contexts' next
  // restart or the pool (coroutine frames and their sockets are freed then, never run). Idempotent.
  void Stop();
  bool Running() const { return running_.load(); }

  // The contexts in turn (round robin).
  boost::asio::io_context& Next();
  boost::asio::io_context& At(size_t i) { return *contexts_[i]; }
  size_t Size() const { return contexts_.size(); }

  // The process's data-plane pool: one context per core, started on first use, stopped at exit.
  static IoPool& Global();

 private:
  using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::vector<Guard> guards_;
  std::vector<std::thread> threads_;
  std::atomic<size_t> next_{0};
  std::atomic<bool> running_{false};
  std::mutex mu_;  // Start/Stop
};

}  // namespace tarv::util::network
