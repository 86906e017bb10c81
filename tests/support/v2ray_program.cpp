#include "support/v2ray_program.h"

#include <gtest/gtest.h>

#include "support/socks5_client.h"

namespace tarv::test {

V2rayProgram StartV2rayClient(const TempDir& dir, const std::string& outbound) {
  V2rayProgram client;
  client.socks = FreePort();  // its SOCKS inbound takes the UDP port of the same number too
  const std::string file = dir.Write(
      "v2ray-" + std::to_string(client.socks) + ".json",
      R"({"log":{"loglevel":"warning"},"inbounds":[{"listen":"127.0.0.1","port":)" + std::to_string(client.socks) +
          R"(,"protocol":"socks","settings":{"auth":"noauth","udp":true,"ip":"127.0.0.1"}}],"outbounds":[)" + outbound +
          "]}");
  client.process = Process::Start({.path = "/usr/bin/v2ray", .args = {"-config", file}});
  EXPECT_TRUE(WaitForTcpPort(client.socks)) << client.process->Stdout() << client.process->Stderr();
  return client;
}

std::string V2rayStreamSettings(const std::string& network, bool tls, const std::string& wsPath) {
  return R"({"network":")" + network + R"(","security":")" + (tls ? "tls" : "none") +
         R"(","tlsSettings":{"allowInsecure":true,"serverName":"localhost"},"wsSettings":{"path":")" + wsPath +
         R"("}})";
}

}  // namespace tarv::test
