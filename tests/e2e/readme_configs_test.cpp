// The README's first configuration for each panel kind and mode, run through `tarv -test` against a fake of that
// panel or a throwaway MariaDB holding the panel's tables: only the addresses, secrets and certificate paths are
// swapped for the fixture's, so the README never shows a configuration that does not start, or one that warns.
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_node_panels.h"
#include "support/fake_panel.h"
#include "support/fake_v2board.h"
#include "support/mariadb.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/tls_cert.h"

namespace tarv {
namespace {

using Settings = std::vector<std::pair<std::string, std::string>>;
using Overrides = std::map<std::string, std::string>;

// Every block of the README marked `<!-- checked: NAME -->`: its indented lines as key = value settings.
std::map<std::string, Settings> ReadmeBlocks() {
  std::ifstream in(std::string(TARV_SOURCE_DIR) + "/README.md");
  std::map<std::string, Settings> blocks;
  std::string line;
  Settings* current = nullptr;
  while (std::getline(in, line)) {
    if (line.starts_with("<!-- checked: ") && line.ends_with(" -->")) {
      current = &blocks[line.substr(14, line.size() - 18)];
      continue;
    }
    if (!current) continue;
    if (!line.starts_with("    ")) {
      current = nullptr;
      continue;
    }
    const auto eq = line.find(" = ");
    EXPECT_NE(eq, std::string::npos) << "not key = value: " << line;
    if (eq == std::string::npos) continue;
    current->emplace_back(line.substr(4, eq - 4), line.substr(eq + 3));
  }
  return blocks;
}

std::string Value(const Settings& settings, const std::string& key, const std::string& fallback = "") {
  for (const auto& [k, v] : settings)
    if (k == key) return v;
  return fallback;
}

class ReadmeConfigs : public ::testing::Test {
 protected:
  void SetUp() override {
    blocks_ = ReadmeBlocks();
    cert_ = test::MakeSelfSignedCert(dir_.path());
  }

  const Settings& Block(const std::string& name) {
    static const Settings none;
    auto it = blocks_.find(name);
    EXPECT_NE(it, blocks_.end()) << "README.md has no block " << name;
    return it == blocks_.end() ? none : it->second;
  }

  // The block as the README shows it, with `overrides` (each of which the block must set) and the test's
  // certificate; `tarv -test` must pass with nothing but "ok:" lines.
  void ExpectPasses(const std::string& name, Overrides overrides) {
    SCOPED_TRACE(name);
    const Settings& settings = Block(name);
    if (!Value(settings, "cert_file").empty()) {
      overrides["cert_file"] = cert_.certFile;
      overrides["key_file"] = cert_.keyFile;
    }
    std::string conf;
    for (const auto& [key, value] : settings) {
      auto it = overrides.find(key);
      conf += key + " = " + (it == overrides.end() ? value : it->second) + "\n";
    }
    for (const auto& [key, value] : overrides) {
      EXPECT_NE(Value(settings, key, "\x01"), "\x01") << "the README's " << name << " block lacks " << key;
    }
    auto r = test::Run({.path = TARV_BINARY,
                        .args = {"-test", "-c", dir_.Write(name + ".conf", conf), "-b", dir_ / "blockList", "-d",
                                 dir_ / "dns.yml"}});
    EXPECT_EQ(r.status.code, 0) << conf << r.out << r.err;
    const auto lines = test::Lines(r.out);
    ASSERT_FALSE(lines.empty()) << r.err;
    EXPECT_EQ(lines.back(), "configuration check passed: the node would start") << r.out;
    for (size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_TRUE(lines[i].starts_with("ok: ")) << lines[i];
  }

  int64_t NodeId(const std::string& name) { return std::stoll(Value(Block(name), "node_id", "0")); }

  Overrides Db(const test::MariaDb& db) {
    return {{"db_host", "127.0.0.1"},
            {"db_port", std::to_string(db.Port())},
            {"db_name", db.Database()},
            {"db_user", db.User()},
            {"db_password", db.Password()}};
  }

  std::map<std::string, Settings> blocks_;
  test::TempDir dir_;
  test::TestCert cert_;
};

TEST_F(ReadmeConfigs, EveryPanelKindAndModeHasOne) {
  std::vector<std::string> names;
  for (const auto& [name, settings] : blocks_) names.push_back(name);
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("sspanel-webapi", "sspanel-db", "v2board-webapi", "v2board-db",
                                                     "vnetpanel", "proxypanel", "whmcs", "dj"));
}

TEST_F(ReadmeConfigs, WebPanelsAnswerForTheNode) {
  {
    const auto& b = Block("sspanel-webapi");
    test::FakePanel panel;
    panel.On("GET", fmt::format("/mod_mu/nodes/{}/info", NodeId("sspanel-webapi")),
             test::FakePanel::Json(R"({"ret":1,"data":{"node_speedlimit":0,"traffic_rate":1,)"
                                   R"("server":"127.0.0.1;port=443"}})"));
    ExpectPasses("sspanel-webapi", {{"webapi_url", panel.BaseUrl()}});
    EXPECT_EQ(panel.Count("GET", fmt::format("/mod_mu/nodes/{}/info", NodeId("sspanel-webapi"))), 1u)
        << Value(b, "webapi_mukey");
  }
  {
    const std::string name = "v2board-webapi";
    test::FakeV2board v2b(Value(Block(name), "server_type"), Value(Block(name), "webapi_mukey"), NodeId(name));
    v2b.SetConfig(R"({"inbound":{"port":10086,"protocol":"vmess","settings":{"clients":[]},)"
                  R"("streamSettings":{"network":"tcp","security":"none"},"tag":"proxy"},)"
                  R"("outbound":{"protocol":"freedom","settings":{}},"routing":{"rules":[]}})");
    ExpectPasses(name, {{"webapi_url", v2b.BaseUrl()}});
  }
  for (const std::string name : {"vnetpanel", "proxypanel"}) {
    test::FakeNodeApi api(Value(Block(name), "server_type"), NodeId(name), Value(Block(name), "webapi_mukey"));
    api.SetNode({{"v2_port", 10086}});
    ExpectPasses(name, {{"webapi_url", api.BaseUrl()}});
  }
  {
    test::FakeDjPanel dj(Value(Block("dj"), "webapi_mukey"));
    dj.SetConfig(R"({"inbounds":[{},{"port":443,"protocol":"vmess"}]})");
    ExpectPasses("dj", {{"webapi_url", dj.BaseUrl()}});
  }
}

TEST_F(ReadmeConfigs, DatabasesHoldTheNode) {
  const auto fixture = [](const char* file) {
    return (std::filesystem::path(TARV_SOURCE_DIR) / "tests" / "fixtures" / file).string();
  };
  {
    test::MariaDb db;
    db.ExecFile(test::SSPanelSchemaPath());
    db.Exec(fmt::format("INSERT INTO ss_node (id, name, type, server, traffic_rate, node_class, node_speedlimit, "
                        "node_group, node_bandwidth, node_bandwidth_limit) "
                        "VALUES ({}, 'readme', 14, '127.0.0.1;port=443', 1, 0, 0, 0, 0, 0)",
                        NodeId("sspanel-db")));
    ExpectPasses("sspanel-db", Db(db));
  }
  {
    test::MariaDb db;
    db.ExecFile(fixture("v2board_schema.sql"));
    db.Exec(fmt::format("INSERT INTO v2_server_trojan (id, group_id, name, rate, port, server_port) "
                        "VALUES ({}, '[\"1\"]', 'readme', '1', 443, 443)",
                        NodeId("v2board-db")));
    ExpectPasses("v2board-db", Db(db));
  }
  {
    test::MariaDb db;
    db.ExecFile(fixture("whmcs_schema.sql"));
    db.Exec("INSERT INTO `user` (id, uuid, u, d, transfer_enable, enable) "
            "VALUES (1, 'b831381d-6324-4d53-ad4f-8cda48b30811', 0, 0, 1073741824, 1)");
    ExpectPasses("whmcs", Db(db));
  }
}

}  // namespace
}  // namespace tarv
