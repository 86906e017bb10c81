#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

extern char** environ;

namespace tarv::test {
namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> BuildEnv(const ProcessOptions& options) {
  std::map<std::string, std::string> env;
  if (options.inheritEnv) {
    for (char** e = environ; e && *e; ++e) {
      std::string_view entry(*e);
      size_t eq = entry.find('=');
      if (eq != std::string_view::npos) env[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
    }
    for (const auto& name : options.unsetEnv) env.erase(name);
  }
  // The test machine has no network beyond loopback: unless a test says otherwise, the node's clock
  // synchronisation asks a closed loopback port (it fails at once) instead of the public NTP hosts.
  env.emplace("TARV_NTP_SERVERS", "127.0.0.1:9");
  for (const auto& [k, v] : options.env) env[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Only async-signal-safe calls between fork and exec: the test process may have other threads.
[[noreturn]] void ExecChild(const ProcessOptions& options, pid_t parent, int outW, int errW, int execErrW, char** argv,
                            char** envp) {
  auto fail = [execErrW] {
    int err = errno;
    (void)!::write(execErrW, &err, sizeof err);
    ::_exit(127);
  };
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail();
  if (::getppid() != parent) ::_exit(127);  // the parent died before the line above took effect
  int devNull = ::open("/dev/null", O_RDONLY);
  if (devNull < 0 || ::dup2(devNull, 0) < 0 || ::dup2(outW, 1) < 0 || ::dup2(errW, 2) < 0) fail();
  if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) fail();
  // Sockets and files the test holds (listeners above all) must not live on in the child.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    struct rlimit rl {};
    int max = ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < 65536 ? static_cast<int>(rl.rlim_cur) : 65536;
    for (int fd = 3; fd < max; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  ::signal(SIGPIPE, SIG_DFL);
  ::execvpe(argv[0], argv, envp);
  fail();
  ::_exit(127);
}

}  // namespace

std::unique_ptr<Process> Process::Start(const ProcessOptions& options) {
  std::vector<std::string> args{options.path};
  args.insert(args.end(), options.args.begin(), options.args.end());
  std::vector<std::string> env = BuildEnv(options);
  std::vector<char*> argv = Pointers(args);
  std::vector<char*> envp = Pointers(env);

  int out[2], err[2], execErr[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  if (::pipe2(err, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(out[0]), ::close(out[1]);
    throw std::system_error(e, std::generic_category(), "pipe");
  }
  if (::pipe2(execErr, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(out[0]), ::close(out[1]), ::close(err[0]), ::close(err[1]);
    throw std::system_error(e, std::generic_category(), "pipe");
  }
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) ExecChild(options, parent, out[1], err[1], execErr[1], argv.data(), envp.data());
  int forkErr = errno;
  ::close(out[1]), ::close(err[1]), ::close(execErr[1]);
  if (pid < 0) {
    ::close(out[0]), ::close(err[0]), ::close(execErr[0]);
    throw std::system_error(forkErr, std::generic_category(), "fork");
  }
  int childErr = 0;
  ssize_t n;
  do {
    n = ::read(execErr[0], &childErr, sizeof childErr);
  } while (n < 0 && errno == EINTR);
  ::close(execErr[0]);
  if (n == sizeof childErr) {
    ::waitpid(pid, nullptr, 0);
    ::close(out[0]), ::close(err[0]);
    throw std::runtime_error("cannot start " + options.path + ": " + std::strerror(childErr));
  }

  std::unique_ptr<Process> p(new Process());
  p->pid_ = pid;
  p->outFd_ = out[0];
  p->errFd_ = err[0];
  p->reader_ = std::thread([raw = p.get()] { raw->ReadLoop(); });
  return p;
}

Process::~Process() {
  if (!status_) Kill();
  FinishReading(std::chrono::milliseconds(0));
  if (outFd_ >= 0) ::close(outFd_);
  if (errFd_ >= 0) ::close(errFd_);
}

void Process::ReadLoop() {
  char buf[16384];
  for (;;) {
    pollfd fds[2];
    int n = 0;
    {
      std::lock_guard lock(mu_);
      if (stopReading_ || (outEof_ && errEof_)) return;
      if (!outEof_) fds[n++] = {outFd_, POLLIN, 0};
      if (!errEof_) fds[n++] = {errFd_, POLLIN, 0};
    }
    // A short poll so that a stop request is seen even when a grandchild keeps the pipes open.
    int ready = ::poll(fds, static_cast<nfds_t>(n), 100);
    if (ready < 0 && errno != EINTR) {
      std::lock_guard lock(mu_);
      outEof_ = errEof_ = true;
      changed_.notify_all();
      return;
    }
    for (int i = 0; i < n && ready > 0; ++i) {
      if (fds[i].revents == 0) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      std::lock_guard lock(mu_);
      bool isOut = fds[i].fd == outFd_;
      if (got <= 0) {
        (isOut ? outEof_ : errEof_) = true;
      } else {
        (isOut ? out_ : err_).append(buf, static_cast<size_t>(got));
      }
      changed_.notify_all();
    }
  }
}

void Process::FinishReading(std::chrono::milliseconds grace) {
  {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, grace, [this] { return outEof_ && errEof_; });
    stopReading_ = true;
  }
  if (reader_.joinable()) reader_.join();
}

std::string Process::Stdout() const {
  std::lock_guard lock(mu_);
  return out_;
}

std::string Process::Stderr() const {
  std::lock_guard lock(mu_);
  return err_;
}

bool Process::WaitFor(const std::string Process::*stream, const std::function<bool(const std::string&)>& pred,
                      std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  const bool& eof = stream == &Process::out_ ? outEof_ : errEof_;
  bool done = changed_.wait_for(lock, timeout, [&] { return pred(this->*stream) || eof || stopReading_; });
  return done && pred(this->*stream);
}

bool Process::WaitForStdout(std::string_view text, std::chrono::milliseconds timeout) {
  return WaitFor(
      &Process::out_, [text](const std::string& s) { return s.find(text) != std::string::npos; }, timeout);
}

bool Process::WaitForStderr(std::string_view text, std::chrono::milliseconds timeout) {
  return WaitFor(
      &Process::err_, [text](const std::string& s) { return s.find(text) != std::string::npos; }, timeout);
}

bool Process::WaitForStderr(const std::function<bool(const std::string&)>& pred, std::chrono::milliseconds timeout) {
  return WaitFor(&Process::err_, pred, timeout);
}

namespace {
ExitStatus Decode(int raw) {
  ExitStatus s;
  if (WIFEXITED(raw)) s.code = WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) s.signal = WTERMSIG(raw);
  return s;
}
}  // namespace

std::optional<ExitStatus> Process::Wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int raw = 0;
    pid_t r = ::waitpid(pid_, &raw, WNOHANG);
    if (r == pid_) {
      status_ = Decode(raw);
      break;
    }
    if (r < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "waitpid");
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Output written just before the end may still sit in the pipes.
  FinishReading(std::chrono::seconds(2));
  return status_;
}

void Process::Signal(int sig) {
  if (!status_) ::kill(pid_, sig);
}

ExitStatus Process::Kill() {
  if (!status_) {
    ::kill(pid_, SIGKILL);
    int raw = 0;
    while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {}
    status_ = Decode(raw);
  }
  return *status_;
}

RunResult Run(const ProcessOptions& options, std::chrono::milliseconds timeout) {
  auto p = Process::Start(options);
  RunResult r;
  if (auto status = p->Wait(timeout)) {
    r.status = *status;
  } else {
    r.timedOut = true;
    r.status = p->Kill();
  }
  r.out = p->Stdout();
  r.err = p->Stderr();
  return r;
}

std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    out.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

}  // namespace tarv::test
