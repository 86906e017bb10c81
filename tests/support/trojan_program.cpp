#include "support/trojan_program.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "support/socks5_client.h"

namespace tarv::test {

TrojanProgram StartTrojanClient(const TempDir& dir, const TrojanProgramOptions& options) {
  TrojanProgram client;
  client.socks = FreeTcpPort();
  const bool verify = !options.caFile.empty();
  boost::json::object ssl{{"verify", verify}, {"verify_hostname", verify}, {"sni", options.sni}};
  if (verify) ssl["cert"] = options.caFile;
  if (options.alpn) ssl["alpn"] = boost::json::array{"http/1.1"};
  const boost::json::object config{
      {"run_type", "client"},
      {"local_addr", "127.0.0.1"},
      {"local_port", client.socks},
      {"remote_addr", "127.0.0.1"},
      {"remote_port", options.nodePort},
      {"password", boost::json::array{options.password}},
      {"log_level", 1},
      {"ssl", ssl},
  };
  const std::string file =
      dir.Write("trojan-" + std::to_string(client.socks) + ".json", boost::json::serialize(config));
  client.process = Process::Start({.path = "/usr/bin/trojan", .args = {"-c", file}});
  EXPECT_TRUE(WaitForTcpPort(client.socks)) << client.process->Stderr();
  return client;
}

}  // namespace tarv::test
