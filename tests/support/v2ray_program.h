// Debian's `v2ray` as a client for end-to-end tests: a SOCKS5 inbound (UDP on) on a free loopback port of its
// own, and one outbound to the node under test.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "support/process.h"
#include "support/temp_dir.h"

namespace tarv::test {

struct V2rayProgram {
  std::unique_ptr<Process> process;
  uint16_t socks = 0;  // its SOCKS5 port on 127.0.0.1
};

// Writes its configuration into `dir` with `outbound` (one outbound object as JSON text), starts it and waits for
// its SOCKS5 port; a port that does not open fails the test (with the program's output).
V2rayProgram StartV2rayClient(const TempDir& dir, const std::string& outbound);

// The "streamSettings" of an outbound to a node on loopback: `network` ("tcp" or "ws", with `wsPath`), TLS
// without certificate checks when `tls`.
std::string V2rayStreamSettings(const std::string& network, bool tls, const std::string& wsPath);

}  // namespace tarv::test
