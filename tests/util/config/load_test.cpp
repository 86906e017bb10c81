#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "util/config/config.h"

namespace tarv::config {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class LoadConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetForTest();
    // mkdtemp writes the chosen name over the X characters, so it needs a buffer of its own that
    // can be changed.
    std::string tmpl = (fs::temp_directory_path() / "tarv-load-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    ConfigFilePath = dir_ + "/tarv.conf";
  }
  void TearDown() override {
    // The environment outlives the test, so whatever SetEnv recorded is removed here; a variable
    // left behind would override the file in a later test.
    for (const auto& name : envSet_) unsetenv(name.c_str());
    fs::remove_all(dir_);
    ResetForTest();
  }
  void SetEnv(const std::string& name, const std::string& value) {
    envSet_.push_back(name);
    setenv(name.c_str(), value.c_str(), 1);
  }
  void WriteConfig(const std::string& text) { std::ofstream(ConfigFilePath) << text; }
  void Load() {
    // A failed assertion in a helper ends just the helper; the test that called Load still runs
    // its own expectations.
    auto r = LoadConfig();
    ASSERT_TRUE(r) << r.error();
  }

  std::string dir_;
  std::vector<std::string> envSet_;
};

// A missing file is an error and is not created: an empty one would start a node that reaches no panel.
TEST_F(LoadConfigTest, MissingFileIsAnErrorAndIsNotCreated) {
  ConfigFilePath = dir_ + "/a/b/tarv.conf";
  auto r = LoadConfig();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "open " + ConfigFilePath + ": No such file or directory");
  struct stat st {};
  EXPECT_NE(stat((dir_ + "/a").c_str(), &st), 0);
  EXPECT_EQ(GetString("type"), "sspanel-uim");  // the store keeps its defaults
}

// A reload reads the file with the same environment and options into values of its own; only installing them
// changes the store, and the certificate paths the certificate step stored stay in force.
TEST_F(LoadConfigTest, ReadValuesLeaveTheStoreUntilInstalledAndKeepTheCertificatePaths) {
  WriteConfig("node_id = 3\ncheck_interval = 60\n");
  SetEnv("check_interval", "30");
  GivenOptions = {{"node_id", "9"}};
  Load();
  SetCert("/etc/tarv/a.crt", "/etc/tarv/a.key");
  WriteConfig("node_id = 4\ncheck_interval = 61\ncert_file = /srv/other.crt\n");
  auto values = ReadConfigValues();
  ASSERT_TRUE(values) << values.error();
  EXPECT_EQ(ValueOf(*values, "node_id"), "9");          // the option still wins
  EXPECT_EQ(ValueOf(*values, "check_interval"), "30");  // and the environment
  EXPECT_EQ(ValueOf(*values, "cert_file"), "/srv/other.crt");
  EXPECT_EQ(GetString("cert_file"), "/etc/tarv/a.crt");  // nothing installed yet
  EXPECT_EQ(ValueOf(LoadedValues(), "cert_file"), "");

  InstallValues(*values);
  EXPECT_EQ(ValueOf(LoadedValues(), "cert_file"), "/srv/other.crt");  // as loaded
  EXPECT_EQ(GetString("cert_file"), "/etc/tarv/a.crt");                // as in force
  EXPECT_EQ(GetString("key_file"), "/etc/tarv/a.key");
  EXPECT_EQ(GetString("check_interval"), "30");
}

TEST_F(LoadConfigTest, UnreadableFileIsAnError) {
  ConfigFilePath = dir_;  // a directory exists, so nothing is created, and reading it fails
  auto r = LoadConfig();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "read " + dir_ + ": Is a directory");
}

TEST_F(LoadConfigTest, FileValuesAreCleanedAndConverted) {
  // ParseProperties keeps a "#" inside a value, so cutting it off is a step of loading: "12 # node
  // in HK" becomes "12", and "abc#def" becomes "abc" although no blank stands before the "#".
  // Numbers are converted when read: 0x3c gives 60, and text that is no number gives 0.
  WriteConfig(
      "node_id = 12 # node in HK\n"
      "check_interval=0x3c\n"
      "db_port=abc\n"
      "webapi_mukey=abc#def\n"
      "Node_Speed_Limit : 1.5   \n"
      "my_own_key = kept\n"
      "DNS_CF_Key=secret\n"
      "db_name=#all comment\n");
  Load();
  EXPECT_EQ(GetInt("node_id"), 12);
  EXPECT_EQ(GetString("node_id"), "12");
  EXPECT_EQ(GetInt("check_interval"), 60);
  EXPECT_EQ(GetInt("db_port"), 0);
  EXPECT_EQ(GetString("webapi_mukey"), "abc");
  EXPECT_EQ(GetFloat("node_speed_limit"), 1.5);
  EXPECT_EQ(GetString("my_own_key"), "kept");
  EXPECT_EQ(GetString("dns_cf_key"), "secret");
  // Lookup ignores case as well, so the spelling used in the file finds the key that was stored in
  // lower case.
  EXPECT_EQ(GetString("DNS_CF_Key"), "secret");
  EXPECT_EQ(GetString("db_name"), "");
  EXPECT_EQ(GetString("type"), "sspanel-uim");  // untouched keys keep their defaults
}

TEST_F(LoadConfigTest, ABadFileChangesNothing) {
  // The first two lines are valid, but the unclosed reference in the third fails the whole text
  // before anything is stored, so both keys still have their defaults.
  WriteConfig("type=v2board\nnode_id=5\nurl=${webapi_url\n");
  auto r = LoadConfig();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "malformed expression");
  EXPECT_EQ(GetString("type"), "sspanel-uim");
  EXPECT_EQ(GetString("node_id"), "0");
  EXPECT_FALSE(Has("url"));
}

TEST_F(LoadConfigTest, EnvironmentRules) {
  WriteConfig("node_id=1\ndb_name=file\nwhmcs_net=ws\n");
  SetEnv("node_id", "7");         // exact lower-case key: overrides the file
  SetEnv("DB_NAME", "upper");     // another case: ignored
  SetEnv("whmcs_net", "");        // empty still overrides
  SetEnv("listen", "127.0.0.1");  // the file has no listen line: ignored
  SetEnv("DNS_CF_Key", "k");      // DNS_ variables are stored lower-case
  SetEnv("DNS_CF_Email", "");     // ... but not when empty
  SetEnv("dns_cf_token", "t");    // lower-case dns_ is no DNS_ variable and no known key
  SetEnv("check_interval", "5 # five");
  Load();
  EXPECT_EQ(GetString("node_id"), "7");
  EXPECT_EQ(GetString("db_name"), "file");
  EXPECT_EQ(GetString("whmcs_net"), "");
  EXPECT_FALSE(Has("listen"));
  EXPECT_EQ(GetString("dns_cf_key"), "k");
  EXPECT_FALSE(Has("dns_cf_email"));
  EXPECT_FALSE(Has("dns_cf_token"));
  EXPECT_EQ(GetString("check_interval"), "5");  // environment values are cleaned too
}

TEST_F(LoadConfigTest, ListenFromTheEnvironmentOnlyWhenTheFileHasIt) {
  WriteConfig("listen=0.0.0.0\n");
  // Together with the test above this fixes the rule for listen: it has no default, so the
  // variable counts only if a file line has already brought the key into the store.
  SetEnv("listen", "127.0.0.1");
  Load();
  EXPECT_EQ(GetString("listen"), "127.0.0.1");
}

TEST_F(LoadConfigTest, GivenOptionsWinAndAreStoredByName) {
  WriteConfig("node_id=1\n");
  SetEnv("node_id", "7");
  // Option names need not be known settings: "c" and "v" are stored too. They get the same
  // treatment as file keys and values, so DNS_CF_Key is lower-cased and "opt # x" is cut to "opt".
  GivenOptions = {{"node_id", "9"}, {"c", "/tmp/x.conf"}, {"DNS_CF_Key", "opt # x"}, {"v", "false"}};
  Load();
  EXPECT_EQ(GetString("node_id"), "9");
  EXPECT_EQ(GetString("c"), "/tmp/x.conf");
  EXPECT_EQ(GetString("dns_cf_key"), "opt");
  EXPECT_EQ(GetString("v"), "false");
}

// default < file < environment < option, for every key with a default.
TEST_F(LoadConfigTest, PrecedenceForEveryKey) {
  // Three sources that are each present or absent give eight combinations, and all eight are
  // listed.
  const struct {
    bool file, env, option;
    const char* want;  // nullptr: the default
  } layers[] = {
      {false, false, false, nullptr}, {true, false, false, "file"}, {false, true, false, "env"},
      {false, false, true, "option"}, {true, true, false, "env"},   {true, false, true, "option"},
      {false, true, true, "option"},  {true, true, true, "option"},
  };
  for (const auto& [key, def] : Defaults()) {
    for (const auto& l : layers) {
      ResetForTest();
      ConfigFilePath = dir_ + "/tarv.conf";
      // The trailing comment makes the expected "file" prove the cleaning too. Without the file
      // layer an empty file is written, which also clears the line of the round before.
      WriteConfig(l.file ? key + " = file # from the file\n" : "");
      if (l.env) SetEnv(key, "env");
      if (l.option) GivenOptions = {{key, "option"}};
      Load();
      EXPECT_EQ(GetString(key), l.want ? l.want : def)
          << key << " file=" << l.file << " env=" << l.env << " option=" << l.option;
      // TearDown runs after the last round only, so without this the variable would still override
      // the file in the next combination.
      if (l.env) unsetenv(key.c_str());
    }
  }
}

TEST_F(LoadConfigTest, DerivedFlags) {
  // Values are compared exactly: "True" switches on neither the proxy protocol nor Docker, and
  // "V2board" with "V2ray" and "WebApi" sets no flag at all. An empty file yields the flags of the
  // defaults: sspanel-uim, v2ray and webapi. A null isDocker means that the variable is not set.
  const struct {
    const char* file;
    const char* isDocker;
    std::vector<bool> want;  // SSPanel V2board VNet Proxy Whmcs Dj | V2ray Trojan SS | WebApi DbApi | Proxy Docker
  } cases[] = {
      {"", nullptr, {1, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0}},
      {"type=v2board\nserver_type=trojan\napi=db\nproxy_protocol=true",
       "true",
       {0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 1, 1, 1}},
      {"type=vnetpanel\nserver_type=ss", "True", {0, 0, 1, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0}},
      {"type=proxypanel", nullptr, {0, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 0}},
      {"type=whmcs\nproxy_protocol=True", nullptr, {0, 0, 0, 0, 1, 0, 1, 0, 0, 1, 0, 0, 0}},
      {"type=dj", nullptr, {0, 0, 0, 0, 0, 1, 1, 0, 0, 1, 0, 0, 0}},
      {"type=V2board\nserver_type=V2ray\napi=WebApi", nullptr, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"type = dj # comment\nserver_type=ss#x", nullptr, {0, 0, 0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    ResetForTest();
    ConfigFilePath = dir_ + "/tarv.conf";
    WriteConfig(c.file);
    // The variable is removed explicitly, because a previous case or the calling shell may have
    // set it.
    if (c.isDocker)
      SetEnv("IS_DOCKER", c.isDocker);
    else
      unsetenv("IS_DOCKER");
    Load();
    // The order has to match the want lists above, since the vectors are compared by position.
    std::vector<bool> got = {IsSSPanel, IsV2board, IsVNetPanel, IsProxyPanel, IsWhmcs,         IsDj,    IsV2ray,
                             IsTrojan,  IsSS,      IsWebApi,    IsDbApi,      IsProxyProtocol, IsDocker};
    EXPECT_EQ(got, c.want) << c.file;
  }
}

TEST_F(LoadConfigTest, FlagsAreComputedOnce) {
  WriteConfig("type=v2board\nvless_flow=xtls-rprx-direct\n");
  Load();
  EXPECT_EQ(VlessFlow, "xtls-rprx-direct");
  // LoadConfig derives the flags and VlessFlow from the store; a later Set changes the store
  // alone, so code that reads the flags goes on with the values from loading.
  Set("type", "dj");
  Set("vless_flow", "");
  EXPECT_TRUE(IsV2board);
  EXPECT_FALSE(IsDj);
  EXPECT_EQ(VlessFlow, "xtls-rprx-direct");
}

}  // namespace
}  // namespace tarv::config
