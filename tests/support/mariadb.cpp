#include "support/mariadb.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <mysql.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "util/config/config.h"

extern char** environ;

namespace tarv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

uint16_t FreeTcpPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("mariadb fixture: no free port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::string CurrentUserName() {
  const passwd* pw = ::getpwuid(::geteuid());
  return pw != nullptr ? pw->pw_name : "root";
}

std::string RandomPassword() {
  std::random_device rd;
  static constexpr char kAlphabet[] = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::string out;
  for (int i = 0; i < 20; ++i) out += kAlphabet[rd() % (sizeof(kAlphabet) - 1)];
  return out;
}

// Runs argv with stdout and stderr appended to logFile; returns the child's pid.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& logFile) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    throw std::runtime_error(fmt::format("mariadb fixture: cannot run {}: {}", argv[0], std::strerror(rc)));
  }
  return pid;
}

// Waits for our own child with a bound; true when it ended.
bool WaitChild(pid_t pid, std::chrono::milliseconds limit, int* status = nullptr) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int st = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) {
      if (status != nullptr) *status = st;
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

struct AdminConn {
  MYSQL* m = nullptr;
  ~AdminConn() {
    if (m != nullptr) mysql_close(m);
  }
};

// mysql_library_init is not thread-safe; do it before any fixture connection.
void InitClientLibrary() {
  static const bool ready = mysql_library_init(0, nullptr, nullptr) == 0;
  if (!ready) throw std::runtime_error("mariadb fixture: client library init failed");
}

bool ConnectAdmin(AdminConn& c, const std::string& socket, const std::string& user, const char* db,
                  std::string* error) {
  InitClientLibrary();
  c.m = mysql_init(nullptr);
  const unsigned timeout = 5;
  mysql_options(c.m, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  if (mysql_real_connect(c.m, "localhost", user.c_str(), nullptr, db, 0, socket.c_str(), CLIENT_MULTI_STATEMENTS) ==
      nullptr) {
    if (error != nullptr) *error = mysql_error(c.m);
    return false;
  }
  return true;
}

// mariadb-install-db takes seconds (many on a busy machine), so it runs once per build tree and user, and
// each server starts from a copy. The template sits next to the test binaries; it is keyed by the server
// binary's timestamp so an upgraded MariaDB gets a fresh one. Concurrent test processes may each build one:
// the first rename wins and the others throw theirs away.
std::string TemplateDataDir(const std::string& osUser) {
  std::error_code ec;
  const auto stamp = fs::last_write_time("/usr/sbin/mariadbd", ec).time_since_epoch().count();
  const fs::path base = fs::path(TARV_BINARY).parent_path() / "test-mariadb-template";
  const fs::path ready = base / fmt::format("{}-{:x}", osUser, static_cast<uint64_t>(stamp));
  if (fs::exists(ready / "mysql")) return ready.string();
  fs::create_directories(base);
  std::string scratchTmpl = (base / "build-XXXXXX").string();
  if (::mkdtemp(scratchTmpl.data()) == nullptr) throw std::runtime_error("mariadb fixture: mkdtemp failed");
  const fs::path scratch = scratchTmpl;
  const pid_t install =
      Spawn({"/usr/bin/mariadb-install-db", "--no-defaults", "--datadir=" + (scratch / "data").string(),
             "--user=" + osUser, "--auth-root-authentication-method=socket", "--auth-root-socket-user=" + osUser,
             "--skip-test-db", "--innodb-log-file-size=8M",
             // Not the shared /tmp: a server starting up clears the temporary tables it finds
             // there, also those of another install running at the same moment.
             "--tmpdir=" + scratch.string()},
            (scratch / "install.log").string());
  int status = 0;
  if (!WaitChild(install, 300s, &status) || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ::kill(install, SIGKILL);
    WaitChild(install, 5s);
    throw std::runtime_error("mariadb fixture: mariadb-install-db failed, see " + (scratch / "install.log").string());
  }
  fs::rename(scratch / "data", ready, ec);  // fails harmlessly when another process got there first
  fs::remove_all(scratch, ec);
  if (!fs::exists(ready / "mysql")) throw std::runtime_error("mariadb fixture: no template data directory");
  return ready.string();
}

}  // namespace

MariaDb::MariaDb() {
  char tmpl[] = "/tmp/tarv-mariadb-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mariadb fixture: mkdtemp failed");
  dir_ = tmpl;
  dataDir_ = dir_ + "/data";
  socket_ = dir_ + "/mysqld.sock";
  logFile_ = dir_ + "/server.log";
  adminUser_ = CurrentUserName();
  password_ = RandomPassword();
  try {
    fs::copy(TemplateDataDir(adminUser_), dataDir_, fs::copy_options::recursive);
    // A port taken between our probe and the server's bind is retried with another one.
    for (int attempt = 1;; ++attempt) {
      port_ = FreeTcpPort();
      Launch();
      try {
        WaitReady();
        break;
      } catch (const std::exception&) {
        Stop(true);
        if (attempt == 3) throw;
      }
    }
    Exec(
        fmt::format("CREATE DATABASE IF NOT EXISTS `{0}`;"
                    "CREATE USER '{1}'@'127.0.0.1' IDENTIFIED BY '{2}';"
                    "CREATE USER '{1}'@'localhost' IDENTIFIED BY '{2}';"
                    "GRANT ALL ON `{0}`.* TO '{1}'@'127.0.0.1';"
                    "GRANT ALL ON `{0}`.* TO '{1}'@'localhost';",
                    database_, user_, password_));
  } catch (...) {
    Stop(true);
    std::error_code ec;
    fs::remove_all(dir_, ec);
    throw;
  }
}

MariaDb::~MariaDb() {
  Stop(/*abrupt=*/true);  // the data is thrown away, so a clean shutdown would only cost time
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

void MariaDb::Launch() {
  pid_ = Spawn({"/usr/sbin/mariadbd", "--no-defaults", "--datadir=" + dataDir_, "--socket=" + socket_,
                "--port=" + std::to_string(port_), "--bind-address=127.0.0.1", "--user=" + adminUser_,
                "--pid-file=" + dir_ + "/mysqld.pid", "--log-error=" + logFile_, "--skip-name-resolve",
                "--innodb-buffer-pool-size=16M", "--innodb-log-file-size=8M", "--performance-schema=OFF",
                "--skip-log-bin", "--max-connections=64", "--tmpdir=" + dir_,
                // Throwaway data: commits reach the OS (so they survive a killed server) but are never synced to disk.
                "--innodb-flush-method=nosync", "--innodb-flush-log-at-trx-commit=2", "--innodb-doublewrite=0"},
               dir_ + "/stdout.log");
}

void MariaDb::WaitReady() {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  std::string error;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("mariadb fixture: mariadbd exited during start-up:\n" + LogTail());
    }
    AdminConn c;
    if (ConnectAdmin(c, socket_, adminUser_, nullptr, &error)) return;
    std::this_thread::sleep_for(100ms);
  }
  throw std::runtime_error("mariadb fixture: mariadbd not ready after 60 s (" + error + "):\n" + LogTail());
}

std::string MariaDb::LogTail() const {
  std::ifstream in(logFile_);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::string out;
  for (size_t i = lines.size() > 20 ? lines.size() - 20 : 0; i < lines.size(); ++i) out += lines[i] + "\n";
  return out;
}

void MariaDb::Stop(bool abrupt) {
  if (pid_ <= 0) return;
  ::kill(pid_, abrupt ? SIGKILL : SIGTERM);
  if (!WaitChild(pid_, 60s)) {
    ::kill(pid_, SIGKILL);
    WaitChild(pid_, 10s);
  }
  pid_ = -1;
}

void MariaDb::Start() {
  if (pid_ > 0) return;
  Launch();
  WaitReady();
}

void MariaDb::Exec(const std::string& sql) { Query(sql); }

MariaDb::Rows MariaDb::Query(const std::string& sql) {
  AdminConn c;
  std::string error;
  if (!ConnectAdmin(c, socket_, adminUser_, nullptr, &error)) {
    throw std::runtime_error("mariadb fixture: connect: " + error);
  }
  const std::string use = "USE `" + database_ + "`";
  mysql_real_query(c.m, use.c_str(), use.size());  // fails harmlessly before the database exists
  if (mysql_real_query(c.m, sql.c_str(), sql.size()) != 0) {
    throw std::runtime_error("mariadb fixture: " + std::string(mysql_error(c.m)) + " in: " + sql);
  }
  Rows rows;
  for (;;) {
    if (MYSQL_RES* res = mysql_store_result(c.m)) {
      const unsigned n = mysql_num_fields(res);
      rows.clear();  // the last result set wins
      while (MYSQL_ROW row = mysql_fetch_row(res)) {
        const unsigned long* lengths = mysql_fetch_lengths(res);
        std::vector<Cell> cells;
        for (unsigned i = 0; i < n; ++i) {
          cells.push_back(row[i] == nullptr ? Cell() : Cell(std::string(row[i], lengths[i])));
        }
        rows.push_back(std::move(cells));
      }
      mysql_free_result(res);
    } else if (mysql_field_count(c.m) != 0) {
      throw std::runtime_error("mariadb fixture: " + std::string(mysql_error(c.m)));
    }
    const int next = mysql_next_result(c.m);
    if (next > 0) throw std::runtime_error("mariadb fixture: " + std::string(mysql_error(c.m)) + " in: " + sql);
    if (next < 0) break;
  }
  return rows;
}

void MariaDb::ExecFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("mariadb fixture: cannot read " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  Exec(ss.str());
}

void MariaDb::Configure() const {
  config::Set("db_host", "127.0.0.1");
  config::Set("db_port", std::to_string(port_));
  config::Set("db_name", database_);
  config::Set("db_user", user_);
  config::Set("db_password", password_);
}

std::string SSPanelSchemaPath() {
  return (fs::path(TARV_SOURCE_DIR) / "tests" / "fixtures" / "sspanel_schema.sql").string();
}

namespace {
MariaDb* g_shared = nullptr;
}

void MariaDbEnvironment::SetUp() {
  g_shared = new MariaDb();
  g_shared->ExecFile(SSPanelSchemaPath());
}

void MariaDbEnvironment::TearDown() {
  delete g_shared;
  g_shared = nullptr;
}

MariaDb& MariaDbEnvironment::Get() {
  if (g_shared == nullptr) throw std::runtime_error("MariaDbEnvironment is not set up");
  return *g_shared;
}

}  // namespace tarv::test
