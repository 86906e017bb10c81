#include "util/network/io_pool.h"

#include <sched.h>
#include <signal.h>

#include "util/logger/logger.h"

namespace tarv::util::network {

namespace {
// The cores this process may run on: a node pinned to a few cores (taskset, a container's cpuset) gets a thread
// per core it has, not per core of the host. More threads than cores only add wake-ups and context switches.
size_t UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return size_t(n);
  }
  return std::thread::hardware_concurrency();
}
}  // namespace

IoPool::IoPool(size_t threads) {
  if (threads == 0) threads = UsableCores();
  if (threads == 0) threads = 1;
  for (size_t i = 0; i < threads; ++i)
    contexts_.push_back(std::make_unique<boost::asio::io_context>(1));  // 1: one thread runs it, skip locking
}

IoPool::~IoPool() { Stop(); }

void IoPool::Start() {
  std::lock_guard lock(mu_);
  if (running_) return;
  // A write to a connection the peer reset must come back as an error, not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  for (auto& ctx : contexts_) {
    ctx->restart();
    guards_.emplace_back(ctx->get_executor());
  }
  for (auto& ctx : contexts_) {
    threads_.emplace_back([c = ctx.get()] {
      for (;;) {
        try {
          c->run();
          return;
        } catch (const std::exception& e) {
          // Handlers catch their own faults; this only keeps the thread serving if one slipped through.
          log::Println("io thread panic:", e.what());
        }
      }
    });
  }
  running_ = true;
}

void IoPool::Stop() {
  std::lock_guard lock(mu_);
  if (!running_) return;
  guards_.clear();
  for (auto& ctx : contexts_) ctx->stop();
  for (auto& t : threads_) t.join();
  threads_.clear();
  running_ = false;
}

boost::asio::io_context& IoPool::Next() {
  size_t i = next_.fetch_add(1, std::memory_order_relaxed);
  return *contexts_[i % contexts_.size()];
}

IoPool& IoPool::Global() {
  static IoPool pool;
  static std::once_flag started;
  std::call_once(started, [] { pool.Start(); });
  return pool;
}

}  // namespace tarv::util::network
