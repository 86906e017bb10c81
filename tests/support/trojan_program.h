// Debian's `trojan` program as a client for end-to-end tests: SOCKS5 on a free loopback port of its own, to a
// node listening on 127.0.0.1.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "support/process.h"
#include "support/temp_dir.h"

namespace tarv::test {

struct TrojanProgramOptions {
  uint16_t nodePort = 0;
  std::string password;
  std::string caFile;  // check the node's certificate (and name) against this file; empty: no check
  std::string sni = "localhost";
  bool alpn = false;  // offer ALPN "http/1.1"
};

struct TrojanProgram {
  std::unique_ptr<Process> process;
  uint16_t socks = 0;  // its SOCKS5 port on 127.0.0.1
};

// Writes its configuration into `dir`, starts it and waits for its SOCKS5 port; a port that does not open fails
// the test (with the program's standard error).
TrojanProgram StartTrojanClient(const TempDir& dir, const TrojanProgramOptions& options);

}  // namespace tarv::test
