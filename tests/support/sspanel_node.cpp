#include "support/sspanel_node.h"

#include <chrono>
#include <cstdlib>
#include <iostream>

#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>
#include <gmock/gmock.h>

#include "panel/paneldata/paneldata.h"
#include "support/socks5_client.h"

namespace tarv::test {

SSPanelUser SSPanelUser::Trojan(int64_t id, const std::string& password, int64_t connector) {
  return {.id = id,
          .passwd = password,
          .sha224uuid = panel::paneldata::PasswordToTrojanAuthStr(password),
          .connector = connector};
}

std::string SSPanelUsersJson(const std::vector<SSPanelUser>& users) {
  boost::json::array data;
  for (const auto& u : users) {
    data.push_back({{"id", u.id},
                    {"uuid", u.uuid},
                    {"passwd", u.passwd},
                    {"sha224uuid", u.sha224uuid},
                    {"u", 0},
                    {"d", 0},
                    {"node_speedlimit", 0},
                    {"node_connector", u.connector}});
    if (u.port) {
      data.back().as_object()["port"] = u.port;
      data.back().as_object()["method"] = u.method;
    }
  }
  return boost::json::serialize(boost::json::object{{"ret", 1}, {"data", data}});
}

SSPanelNodeTest::SSPanelNodeTest(std::string showLogVariable)
    : cert_(MakeSelfSignedCert(dir_.path())), port_(FreeTcpPort()), showLogVariable_(std::move(showLogVariable)) {}

void SSPanelNodeTest::TearDown() {
  if (!node_) return;
  EXPECT_THAT(node_->Stderr(), ::testing::Not(::testing::HasSubstr("panic"))) << node_->Stderr();
  if (!showLogVariable_.empty() && std::getenv(showLogVariable_.c_str())) std::cerr << node_->Stderr();
}

void SSPanelNodeTest::ScriptPanel(const boost::json::object& node, const std::vector<SSPanelUser>& users) {
  boost::json::object data{{"node_speedlimit", 0}, {"traffic_rate", 1}};
  for (const auto& [key, value] : node) data[key] = value;
  panel_.On("GET", "/mod_mu/nodes/1/info",
            FakePanel::Json(boost::json::serialize(boost::json::object{{"ret", 1}, {"data", data}})));
  SetPanelUsers(users);
  panel_.On("GET", "/mod_mu/func/detect_rules", FakePanel::Json(R"({"ret":1,"data":[]})"));
  panel_.On("GET", "/mod_mu/func/block_ip", FakePanel::Json(R"({"ret":1,"data":[]})"));
  for (const char* path :
       {"/mod_mu/users/traffic", "/mod_mu/users/aliveip", "/mod_mu/users/detectlog", "/mod_mu/nodes/1/info"}) {
    panel_.On("POST", path, FakePanel::Json(R"({"ret":1,"data":"ok"})"));
  }
}

void SSPanelNodeTest::SetPanelUsers(const std::vector<SSPanelUser>& users) {
  panel_.On("GET", "/mod_mu/users", FakePanel::Json(SSPanelUsersJson(users)));
}

void SSPanelNodeTest::RunNode(const std::string& serverType, const std::string& extraConf, const std::string& startLine,
                              const std::map<std::string, std::string>& env) {
  // The fallback keys are per server kind.
  const std::string fallbackPrefix = serverType == "trojan" ? "trojan_remote_" : "v2ray_fallback_";
  const std::string conf =
      dir_.Write("tarv.conf", "type=sspanel-uim\nserver_type=" + serverType + "\nwebapi_url=" + panel_.BaseUrl() +
                                  "\nwebapi_mukey=node-key\nnode_id=1\ncheck_interval=1\nlisten=127.0.0.1\nallowed_"
                                  "networks=127.0.0.2/31,127.0.0.4/32\ncert_file=" +
                                  cert_.certFile + "\nkey_file=" + cert_.keyFile + "\n" + fallbackPrefix +
                                  "addr=" + fallback_.ip() + "\n" + fallbackPrefix +
                                  "port=" + std::to_string(fallback_.port()) + "\n" + extraConf);
  node_ = Process::Start({.path = TARV_BINARY,
                          .args = {"-c", conf, "-b", dir_.Write("blockList", ""), "-d", dir_ / "dns.yml"},
                          .env = env});
  ASSERT_TRUE(node_->WaitForStderr(startLine, std::chrono::seconds(30))) << node_->Stderr();
}

}  // namespace tarv::test
