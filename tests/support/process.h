// Child processes for end-to-end tests: start a program with arguments and environment, capture its standard
// output and standard error while it runs, wait with a time limit, signal or kill it by its pid.
//
//   auto r = test::Run({.path = TARV_BINARY, .args = {"-version"}});             // runs to the end
//   EXPECT_EQ(r.status.code, 0);
//
//   auto node = test::Process::Start({.path = TARV_BINARY, .args = {"-c", conf}});  // long-running
//   ASSERT_TRUE(node->WaitForStderr("Trojan start", 10s)) << node->Stderr();
//   ...                                                                           // the destructor kills it
//
// Thread safety: one Process may be read (Stdout, Stderr, WaitFor*) from several threads; Wait, Signal and Kill
// from one thread at a time. A child is killed with SIGKILL when the thread that started it ends (so an aborted
// test run leaves nothing behind): start long-running children from the test's own thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace tarv::test {

// How many times `what` occurs in `text` (a log line in a process's stderr, say).
inline size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

struct ProcessOptions {
  std::string path;                        // a name without "/" is searched in PATH
  std::vector<std::string> args;           // without the program name
  std::map<std::string, std::string> env;  // set in the child, over the inherited ones
  std::vector<std::string> unsetEnv;       // removed from the inherited ones
  bool inheritEnv = true;                  // false: the child sees only `env`
  std::string cwd;                         // empty: this process's
};

struct ExitStatus {
  int code = -1;   // exit status when the process exited
  int signal = 0;  // the signal that ended it, else 0
};

class Process {
 public:
  // Standard input is /dev/null. Throws std::runtime_error when the program cannot be started.
  static std::unique_ptr<Process> Start(const ProcessOptions& options);
  ~Process();  // kills (SIGKILL) and reaps a child still running
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }

  // What the child has written so far.
  std::string Stdout() const;
  std::string Stderr() const;

  // Waits until the captured text contains `text` (or satisfies `pred`); false on time-out or when the child
  // closed the stream without it.
  bool WaitForStdout(std::string_view text, std::chrono::milliseconds timeout);
  bool WaitForStderr(std::string_view text, std::chrono::milliseconds timeout);
  bool WaitForStderr(const std::function<bool(const std::string&)>& pred, std::chrono::milliseconds timeout);

  // Waits for the child to end and its output to be read; nullopt on time-out (the child keeps running).
  std::optional<ExitStatus> Wait(std::chrono::milliseconds timeout);
  // Sends a signal unless the child has been reaped already.
  void Signal(int sig);
  // SIGKILL, then reaps it; returns how it ended.
  ExitStatus Kill();

 private:
  Process() = default;
  void ReadLoop();
  bool WaitFor(const std::string Process::*stream, const std::function<bool(const std::string&)>& pred,
               std::chrono::milliseconds timeout);
  void FinishReading(std::chrono::milliseconds grace);

  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  std::optional<ExitStatus> status_;

  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::string out_;
  std::string err_;
  bool outEof_ = false;
  bool errEof_ = false;
  bool stopReading_ = false;
  std::thread reader_;
};

struct RunResult {
  ExitStatus status;
  bool timedOut = false;  // the child was killed at the time limit
  std::string out;
  std::string err;
};

// Runs a program to its end (killing it at the time limit).
RunResult Run(const ProcessOptions& options, std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Splits text at newlines (no empty last line for a final newline).
std::vector<std::string> Lines(std::string_view text);

}  // namespace tarv::test
