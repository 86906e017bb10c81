// Exit statuses and the orderly end of the process.
//
// A service manager reads the exit status: a refused configuration must not be restarted (it fails again the
// same way), a failure that may pass by itself (panel down at boot, port still held) is worth a retry.
//
// Ending without losing counted traffic: the first request (SIGTERM, SIGINT, a renewed certificate) asks the
// panel driver to stop accepting, send the interval's reports once more and exit with the requested status.
// While no driver has claimed that job (start-up: nothing is counted yet) a request ends the process at once,
// and so does every request after the first.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <chrono>
#include <stop_token>

namespace tarv::util {

inline constexpr int kExitClean = 0;  // -v, -h, a stop after the final report
inline constexpr int kExitBadCommandLine = 2;
inline constexpr int kExitMayPass = 75;         // unreachable panel or database, port in use, no certificate
inline constexpr int kExitRefusedConfig = 78;   // unknown type, a value that cannot work, missing cert file
inline constexpr int kExitCertRenewed = 231;    // a renewed certificate is loaded by the next start
inline constexpr int kExitRestartFailed = 255;  // the server could not be restarted after a node change

// Asks for the orderly end with `status` (see above). The certificate check calls it with kExitCertRenewed.
void RequestShutdown(int status);
bool ShutdownRequested();
// The status of the first request (kExitClean when none came).
int ShutdownStatus();
// Requested with the first request.
std::stop_token ShutdownToken();

// The driver takes over the final report once its server runs, for the rest of the process.
void ClaimShutdown();

// Flushes standard streams and ends the process at once: no destructors run while other threads still work.
[[noreturn]] void ExitNow(int status);

// Reloading: SIGHUP asks the panel driver to read its configuration and side files again at its next pause
// (at once while it pauses). Requests that come before the driver takes one are one request.
void RequestReload();
// True once for each request taken.
bool TakeReloadRequest();
// Sleeps `duration`, or less when `stop` is requested or a reload is asked for.
void SleepUnlessWoken(const std::stop_token& stop, std::chrono::steady_clock::duration duration);

// Blocks SIGTERM, SIGINT and SIGHUP in this thread and every thread started later (call it first thing in main)
// and turns them into requests on a thread of its own: the first stop signal asks for kExitClean, a second ends
// the process at once with 128 + the signal number; SIGHUP asks for a reload and never ends the process.
void HandleStopSignals();

}  // namespace tarv::util
