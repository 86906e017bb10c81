// Running acme.sh. The program is started directly with an argument vector, never through a shell: the domain,
// key length, provider and paths come from configuration and must reach acme.sh as plain arguments.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "certs/certs.h"
#include "util/config/config.h"
#include "util/logger/logger.h"

extern char** environ;

namespace tarv::certs {

namespace {

// acme.sh waits for DNS propagation (two minutes by default) and its own retries; a child still running after this
// long is stuck and is killed, so a renewal cannot hang the daily check for ever.
constexpr std::chrono::minutes kAcmeTimeLimit{20};

constexpr size_t kOutputPiece = 1024;

bool IsLabelChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

std::string Join(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& a : argv) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

// NAME=value replaces an inherited NAME, so the configured value is the one the child sees.
void PutEnv(std::vector<std::string>& env, const std::string& name, const std::string& value) {
  const std::string prefix = name + "=";
  std::erase_if(env, [&](const std::string& e) { return e.starts_with(prefix); });
  env.push_back(prefix + value);
}

std::vector<std::string> ProcessEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

// Copies one output stream of the child to the log: each read (at most 1024 bytes) is one line. Once the child has
// exited, whatever is still buffered is read and the copy ends at the first quiet moment, so a process the child
// left behind holding the pipe cannot keep it going.
void CopyToLog(int fd, const std::atomic<bool>& childExited) {
  char buf[kOutputPiece];
  for (;;) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    const bool exited = childExited.load();
    int ready = ::poll(&p, 1, exited ? 100 : 500);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    if (ready == 0) {
      if (exited) break;
      continue;
    }
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view piece(buf, static_cast<size_t>(n));
    if (piece.back() == '\n') piece.remove_suffix(1);
    log::WriteStd(piece);
  }
  ::close(fd);
}

std::string DescribeStatus(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("signal: ") + strsignal(WTERMSIG(status));
  return "unknown status " + std::to_string(status);
}

// Starts the child with its standard output and error on two pipes; returns its pid or the error text.
Result<pid_t> Spawn(const AcmeCommand& cmd, int outPipe[2], int errPipe[2]) {
  std::vector<char*> argv;
  for (const auto& a : cmd.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : cmd.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  // The node's sockets and files are none of acme.sh's business (its standalone mode listens itself).
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return "fork/exec " + cmd.argv[0] + ": " + std::strerror(rc);
  return pid;
}

// Waits for the child, killing it once the time limit has passed.
int WaitBounded(pid_t pid) {
  std::mutex mu;
  std::condition_variable done;
  bool finished = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mu);
    if (!done.wait_for(lock, kAcmeTimeLimit, [&] { return finished; })) ::kill(pid, SIGKILL);
  });
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  {
    std::lock_guard lock(mu);
    finished = true;
  }
  done.notify_one();
  watchdog.join();
  return status;
}

}  // namespace

bool IsValidHostName(std::string_view name) {
  if (name.starts_with("*.")) name.remove_prefix(2);
  if (name.empty() || name.size() > 253) return false;
  size_t start = 0;
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    std::string_view label = name.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!IsLabelChar(c)) return false;
    start = dot + 1;
  }
  return true;
}

std::string AcmeProgram() { return config::GetString("acme_sh_path"); }

namespace {
std::string CertDir() {
  const char* dir = std::getenv("TARV_CERT_DIR");
  return dir && *dir ? dir : "/etc/tarv";
}
}  // namespace

std::string CertPath(const std::string& domain) { return CertDir() + "/" + domain + ".crt"; }
std::string KeyPath(const std::string& domain) { return CertDir() + "/" + domain + ".key"; }

Result<AcmeCommand> BuildAcmeCommand(bool renew, bool force, const std::vector<std::string>& environment) {
  const std::string keyLength = config::GetString("cert_key_length");
  if (!keyLength.empty() && keyLength != "ec-256" && keyLength != "ec-384")
    return std::string("cert_key_length only support ec-256 or ec-384 for now");

  AcmeCommand cmd{
      .argv = {AcmeProgram(), renew ? "--renew" : "--issue", "-d", config::GetString("cert_domain"), "--fullchain-file",
               config::GetString("cert_file"), "--key-file", config::GetString("key_file")},
      .env = environment};
  if (!keyLength.empty()) {
    cmd.argv.push_back("--keylength");
    cmd.argv.push_back(keyLength);
  }
  if (config::GetString("cert_mode") == "dns") {
    cmd.argv.push_back("--dns");
    cmd.argv.push_back(config::GetString("dns_provider"));
    bool found = false;
    for (const auto& name : config::GetDnsNames()) {
      std::string value = config::GetString(name);
      if (value.empty()) continue;
      PutEnv(cmd.env, name.substr(4), value);
      found = true;
    }
    if (!found) return std::string("can not find \"DNS_XXX\" in config, please configure it");
  } else {
    cmd.argv.push_back("--standalone");
  }
  if (force) cmd.argv.push_back("--force");
  return cmd;
}

Result<void> RunAcme(bool renew, bool force) {
  auto cmd = BuildAcmeCommand(renew, force, ProcessEnvironment());
  if (!cmd) return cmd.error();
  log::Println("start apply certificate, please waiting...");
  const std::string commandLine = Join(cmd->argv);

  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) {
    std::string error = std::string("pipe: ") + std::strerror(errno);
    log::Printf("exec \"{}\" failed\n", commandLine);
    return error;
  }
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    std::string error = std::string("pipe: ") + std::strerror(errno);
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    log::Printf("exec \"{}\" failed\n", commandLine);
    return error;
  }
  auto pid = Spawn(*cmd, outPipe, errPipe);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (!pid) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    log::Printf("exec \"{}\" failed\n", commandLine);
    return pid.error();
  }
  std::atomic<bool> exited{false};
  std::thread out(CopyToLog, outPipe[0], std::cref(exited));
  std::thread err(CopyToLog, errPipe[0], std::cref(exited));
  const int status = WaitBounded(*pid);
  exited = true;
  out.join();
  err.join();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    log::Printf("exec \"{}\" failed\n", commandLine);
    return DescribeStatus(status);
  }
  log::Println("apply certificate success");
  return {};
}

}  // namespace tarv::certs
