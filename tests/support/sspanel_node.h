// The base of the end-to-end tests that run the real binary as node 1 of a fake SSPanel-UIM panel (key
// "node-key"): the panel answers for the node, its users, an empty rule list and block list, and "ok" to every
// report; the binary runs with a configuration in the test's temp dir and a loopback fallback target.
//
//   class TrojanNode : public test::SSPanelNodeTest {
//    protected:
//     void SetUp() override {
//       ScriptPanel({{"type", "trojan"}, {"server", "127.0.0.1;port=" + std::to_string(port_)}},
//                   {test::SSPanelUser::Trojan(1, "pw-one")});
//       RunNode("trojan", "auth_timeout=3\n", "Trojan start at 127.0.0.1:" + std::to_string(port_));
//     }
//   };
//
// TearDown fails the test when the node logged a "panic" line, and prints the node's log when the variable named
// at construction is set in the environment.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include "support/fake_panel.h"
#include "support/loopback_targets.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/tls_cert.h"

namespace tarv::test {

// One row of the panel's users reply.
struct SSPanelUser {
  int64_t id = 0;
  std::string uuid;
  std::string passwd = "x";
  std::string sha224uuid;
  int64_t connector = 0;  // node_connector: the user's limit of client IPs (0: none)
  uint16_t port = 0;      // a Shadowsocks user: its port and cipher (0: neither is listed)
  std::string method;

  // A VMess/VLESS user.
  static SSPanelUser Uuid(int64_t id, std::string uuid) { return {.id = id, .uuid = std::move(uuid)}; }
  // A Trojan user: the password and its hash.
  static SSPanelUser Trojan(int64_t id, const std::string& password, int64_t connector = 0);
  // A Shadowsocks user on `port`.
  static SSPanelUser Shadowsocks(int64_t id, const std::string& password, uint16_t port, std::string method) {
    return {.id = id, .passwd = password, .port = port, .method = std::move(method)};
  }
};

// {"ret":1,"data":[...]}, as /mod_mu/users answers.
std::string SSPanelUsersJson(const std::vector<SSPanelUser>& users);

class SSPanelNodeTest : public ::testing::Test {
 protected:
  // `showLogVariable`: an environment variable that, when set, prints the node's log at the end of each test.
  explicit SSPanelNodeTest(std::string showLogVariable = "");
  void TearDown() override;

  // Scripts every route the node calls. `node`: the members of the node record after "node_speedlimit":0 and
  // "traffic_rate":1.
  void ScriptPanel(const boost::json::object& node, const std::vector<SSPanelUser>& users);
  // Replaces the users reply; the node takes it at its next fetch (every second).
  void SetPanelUsers(const std::vector<SSPanelUser>& users);

  // Writes tarv.conf (the panel, node 1, check_interval 1, listen 127.0.0.1, the test certificate and the
  // fallback target of `serverType`, then `extraConf`), starts the binary with it, an empty block list, no DNS
  // rule file and `env`, and waits up to 30 s for `startLine` in its log (a fatal failure if it does not come).
  void RunNode(const std::string& serverType, const std::string& extraConf, const std::string& startLine,
               const std::map<std::string, std::string>& env = {});

  TempDir dir_;
  TestCert cert_;
  HttpReplyTarget fallback_;
  FakePanel panel_;
  uint16_t port_ = 0;  // the node's port, free when the test starts
  std::unique_ptr<Process> node_;

 private:
  std::string showLogVariable_;
};

}  // namespace tarv::test
