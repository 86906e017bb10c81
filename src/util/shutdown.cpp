/*
 * Keeps one mutex-guarded state that decides whether a stop request is passed on through a stop
 * token or ends the process on the spot. The signal thread goes through the same RequestShutdown
 * as other callers, and ClaimShutdown must have run before a request can be orderly.
 */
#include "util/shutdown.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "util/logger/logger.h"

namespace tarv::util {
namespace {

struct State {
  std::mutex mu;
  std::stop_source source;
  bool requested = false;
  bool claimed = false;
  int status = kExitClean;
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

void HandleStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // Must precede the thread's start: it inherits the mask, and sigwait needs the signals blocked.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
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
