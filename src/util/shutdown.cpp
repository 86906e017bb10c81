#include "util/shutdown.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "util/logger/logger.h"

namespace tarv::util {
namespace {

struct State {
  std::mutex mu;
  std::stop_source source;
  bool requested = false;
  bool claimed = false;
  int status = kExitClean;
  // Reload requests, with their own lock: the signal thread must not wait on a stop in progress.
  std::mutex reloadMu;
  std::condition_variable_any reloadAsked;
  bool reloadPending = false;
};

State& TheState() {
  static State state;
  return state;
}

}  // namespace

void ExitNow(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

void RequestShutdown(int status) {
  auto& s = TheState();
  std::unique_lock lock(s.mu);
  if (s.requested || !s.claimed) ExitNow(status);
  s.requested = true;
  s.status = status;
  // Stop callbacks run inside this call with the mutex held, so they must not call functions here
  // that lock it.
  s.source.request_stop();
}

bool ShutdownRequested() {
  auto& s = TheState();
  std::lock_guard lock(s.mu);
  return s.requested;
}

int ShutdownStatus() {
  auto& s = TheState();
  std::lock_guard lock(s.mu);
  return s.status;
}

std::stop_token ShutdownToken() { return TheState().source.get_token(); }

void ClaimShutdown() {
  auto& s = TheState();
  std::lock_guard lock(s.mu);
  s.claimed = true;
}

void RequestReload() {
  auto& s = TheState();
  {
    std::lock_guard lock(s.reloadMu);
    s.reloadPending = true;
  }
  s.reloadAsked.notify_all();
}

bool TakeReloadRequest() {
  auto& s = TheState();
  std::lock_guard lock(s.reloadMu);
  return std::exchange(s.reloadPending, false);
}

void SleepUnlessWoken(const std::stop_token& stop, std::chrono::steady_clock::duration duration) {
  auto& s = TheState();
  std::unique_lock lock(s.reloadMu);
  s.reloadAsked.wait_for(lock, stop, duration, [&] { return s.reloadPending; });
}

void HandleStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (sig == SIGHUP) {
        log::Println("reload signal received: SIGHUP");
        RequestReload();
        continue;
      }
      if (ShutdownRequested()) {
        log::Println("second stop signal: exiting now");
        ExitNow(128 + sig);
      }
      log::Println("stop signal received:", sig == SIGTERM ? "SIGTERM" : "SIGINT");
      RequestShutdown(kExitClean);
    }
  }).detach();
}

}  // namespace tarv::util
