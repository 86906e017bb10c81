// A throwaway MariaDB server for tests: a fresh data directory under /tmp, mariadbd on a free port of
// 127.0.0.1 with its own socket, an application account with a random password, torn down (own pid only)
// and removed when the object goes. Use it per suite (SetUpTestSuite) or for the whole binary through
// MariaDbEnvironment.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarv::test {

class MariaDb {
 public:
  using Cell = std::optional<std::string>;  // NULL is nullopt
  using Rows = std::vector<std::vector<Cell>>;

  // Initialises the data directory, starts the server, creates `Database()` and the application account.
  // Throws std::runtime_error (with the server's log tail) when the server does not come up.
  MariaDb();
  ~MariaDb();
  MariaDb(const MariaDb&) = delete;
  MariaDb& operator=(const MariaDb&) = delete;

  uint16_t Port() const { return port_; }
  const std::string& Database() const { return database_; }
  const std::string& User() const { return user_; }
  const std::string& Password() const { return password_; }
  bool Running() const { return pid_ > 0; }

  // Ends the server: SIGTERM (or SIGKILL when abrupt) to our own child, then waits for it.
  void Stop(bool abrupt = false);
  // Starts it again on the same data directory and port.
  void Start();

  // Trusted test SQL run as the administrator in `Database()`; several statements allowed. Throws on error.
  void Exec(const std::string& sql);
  Rows Query(const std::string& sql);
  void ExecFile(const std::string& path);

  // Points db_host, db_port, db_name, db_user and db_password of the configuration store at this server.
  void Configure() const;

 private:
  void Launch();
  void WaitReady();
  std::string LogTail() const;

  std::string dir_;
  std::string dataDir_;
  std::string socket_;
  std::string logFile_;
  std::string adminUser_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
  std::string database_ = "sspanel";
  std::string user_ = "tarv";
  std::string password_;
};

// The SSPanel-UIM tables the node reads and writes.
std::string SSPanelSchemaPath();

// One server for the whole test binary, with the SSPanel schema loaded:
//   ::testing::AddGlobalTestEnvironment(new tarv::test::MariaDbEnvironment);  then  MariaDbEnvironment::Get()
class MariaDbEnvironment : public ::testing::Environment {
 public:
  void SetUp() override;
  void TearDown() override;
  static MariaDb& Get();
};

}  // namespace tarv::test
