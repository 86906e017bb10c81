// Waiting in tests for an effect that lands on another thread or in another process (a counter, a report, a
// closed descriptor): a bounded poll instead of a fixed sleep, so a fast machine does not wait and a slow one
// still passes.
#pragma once

#include <chrono>
#include <thread>

namespace tarv::test {

// Polls `pred` every `every` until it holds or `limit` has passed, then asks once more; true when it held.
template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit, std::chrono::milliseconds every) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(every);
  }
  return pred();
}

}  // namespace tarv::test
