// Configuration findings: what `tarv -test` prints and a normal start logs. Each case loads a real file through
// LoadConfig, the way the program reads it.
#include "util/config/check.h"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "support/process.h"
#include "support/tls_cert.h"
#include "util/config/config.h"

namespace tarv::config {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The settings every case starts from: a node that would start, with no findings.
constexpr char kGood[] =
    "type = sspanel-uim\nserver_type = v2ray\nwebapi_url = https://panel.example/\nwebapi_mukey = mu-key-secret\n"
    "node_id = 4\ncheck_interval = 60\n";

class Findings : public ::testing::Test {
 protected:
  void TearDown() override { ResetForTest(); }

  std::vector<Finding> Load(const std::string& extra) {
    ResetForTest();
    ConfigFilePath = dir_.Write("tarv.conf", kGood + extra);
    auto loaded = LoadConfig();
    EXPECT_TRUE(loaded) << loaded.error();
    return ConfigFindings();
  }
  static std::string Text(const std::vector<Finding>& findings) {
    std::string out;
    for (const auto& f : findings) out += (f.fatal ? "error: " : "warning: ") + f.text + "\n";
    return out;
  }

  test::TempDir dir_;
};

TEST_F(Findings, GoodConfigurationHasNone) {
  EXPECT_EQ(Text(Load("")), "");
  // Written zeros are values, not parse failures.
  EXPECT_EQ(Text(Load("trojan_remote_port = 0x0\nnode_speed_limit = 0.0\nuser_speed_limit = 0\nwhmcs_rate = 0e3\n")), "");
  EXPECT_EQ(Text(Load("metrics_listen = 127.0.0.1:9464\n")), "");
  EXPECT_EQ(Text(Load("metrics_listen = 192.0.2.1:9464\nmetrics_allow_remote = true\n")), "");
  EXPECT_EQ(Text(Load("refused_networks = 10.0.0.0/8, fc00::/7\nallowed_networks = 10.1.0.0/16\n")), "");
}

TEST_F(Findings, EachMistakeIsOneLine) {
  const struct {
    const char* line;
    const char* want;  // the whole finding, "error: " or "warning: " first
  } cases[] = {
      {"note_id = 3", "warning: unknown key note_id: ignored; did you mean node_id?"},
      {"Check_Intervall = 30", "warning: unknown key check_intervall: ignored; did you mean check_interval?"},
      {"completely_unrelated_setting = 1", "warning: unknown key completely_unrelated_setting: ignored"},
      {"DNS_CF_Kye = k", "warning: dns_cf_kye is not a DNS-provider variable: ignored; did you mean dns_cf_key?"},
      // A value that does not read as its type refuses the start instead of reading as 0 or off.
      {"node_id = abc", "error: node_id = \"abc\" is not a whole number: write digits only, for example 1"},
      {"check_interval = 60s",
       "error: check_interval = \"60s\" is not a whole number: write digits only, for example 100"},
      {"node_id = 012", "warning: node_id = \"012\" has a leading 0 and is read as an octal number: 10"},
      {"node_id = 08",
       "error: node_id = \"08\" is not a whole number: write digits only, for example 1 (a leading 0 makes it "
       "octal)"},
      {"db_port = 99999", "error: db_port = \"99999\" is out of range: a port is 1 to 65535"},
      {"v2ray_fallback_port = -1", "error: v2ray_fallback_port = \"-1\" is out of range: a port is 0 to 65535"},
      {"auth_timeout = soon", "error: auth_timeout = \"soon\" is not a whole number: write digits only, for example 30"},
      {"panel_timeout = -5",
       "warning: panel_timeout = \"-5\" is not a positive number of seconds: the default 30 is used"},
      {"node_speed_limit = 10M",
       "error: node_speed_limit = \"10M\" is not a number: write a decimal number, for example 1.5"},
      {"xtls = True", "error: xtls = \"True\" is not a switch: write true or false"},
      {"listen = 127.0.0.l", "error: listen = \"127.0.0.l\" is not an IP address"},
      {"webapi_url = 127.0.0.1:34243", "error: webapi_url has no scheme: write http://… or https://…"},
      {"api = DB", "error: api = \"DB\" is not known: values are case-sensitive; did you mean \"db\"?"},
      {"type = SSPanel-UIM",
       "error: type = \"SSPanel-UIM\" is not known: values are case-sensitive; did you mean \"sspanel-uim\"?"},
      {"server_type = vmess", "error: server_type = \"vmess\" is not known (one of: v2ray, trojan, ss)"},
      {"log_level = verbose", "warning: log_level = \"verbose\" is not known (one of: debug, info, warn, error)"},
      {"webapi_url =", "error: webapi_url is empty: the panel cannot be reached"},
      {"webapi_mukey =", "error: webapi_mukey is empty: the panel will refuse this node"},
      {"node_id = 0", "error: node_id = \"0\": set this node's id in the panel"},
      {"check_interval = 5", "warning: check_interval = 5: below 10 seconds the panel is asked very often"},
      {"check_interval = 0",
       "warning: check_interval = 0: below 10 seconds the panel is asked very often (below 1 the node pauses 1 "
       "second)"},
      {"metrics_listen = 9464",
       "error: metrics_listen \"9464\": want an IP address and a port, for example 127.0.0.1:9464"},
      {"metrics_listen = 0.0.0.0:9464",
       "error: metrics_listen 0.0.0.0:9464 is not a loopback address: other hosts could read the users' traffic; "
       "set metrics_allow_remote = true to allow it"},
      {"metrics_allow_remote = yes", "error: metrics_allow_remote = \"yes\" is not a switch: write true or false"},
      {"refused_networks = 10.0.0.0/8, 10.0.0.1/8",
       "error: refused_networks: \"10.0.0.1/8\": address bits set beyond the prefix length"},
      {"allowed_networks = lan", "error: allowed_networks: \"lan\": not an IP address block"},
  };
  for (const auto& c : cases) {
    const std::string got = Text(Load(std::string(c.line) + "\n"));
    EXPECT_THAT(got, HasSubstr(std::string(c.want) + "\n")) << c.line << "\n" << got;
  }
  // A misspelt key reads as 0 for the real one: both findings come together.
  ResetForTest();
  ConfigFilePath = dir_.Write("tarv.conf", "webapi_url = https://panel.example/\nwebapi_mukey = k\nnote_id = 3\n");
  ASSERT_TRUE(LoadConfig());
  const std::string both = Text(ConfigFindings());
  EXPECT_THAT(both, HasSubstr("did you mean node_id?"));
  EXPECT_THAT(both, HasSubstr("error: node_id = \"0\""));
}

// Junk in the file: twenty unknown keys are named, the rest counted on one line.
TEST_F(Findings, UnknownKeysAreNamedTwentyTimesThenCounted) {
  std::string junk;
  for (int i = 0; i < 500; ++i) junk += fmt::format("junk_{:03} = x\n", i);
  const auto lines = test::Lines(Text(Load(junk)));
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const auto& l) { return l.starts_with("warning: unknown key"); }),
            20);
  EXPECT_THAT(lines, testing::Contains("warning: 480 more unknown keys ignored (500 in all)"));
}

// The database mode needs a host and a name instead of the web address; no secret is ever named.
TEST_F(Findings, DatabaseModeAndSecrets) {
  const std::string got =
      Text(Load("api = db\nwebapi_url =\nwebapi_mukey =\ndb_pasword = hunter2-secret\ndb_password = s3cret-pw\n"));
  EXPECT_THAT(got, HasSubstr("error: db_host is empty: the panel database cannot be reached\n"));
  EXPECT_THAT(got, HasSubstr("error: db_name is empty: the panel database cannot be reached\n"));
  EXPECT_THAT(got, HasSubstr("unknown key db_pasword: ignored; did you mean db_password?\n"));
  EXPECT_THAT(got, Not(HasSubstr("webapi")));
  for (const char* secret : {"hunter2-secret", "s3cret-pw", "mu-key-secret"}) EXPECT_THAT(got, Not(HasSubstr(secret)));
}

TEST(EditDistance, Table) {
  const struct {
    const char* a;
    const char* b;
    size_t want;
  } cases[] = {{"", "", 0},
               {"node_id", "node_id", 0},
               {"note_id", "node_id", 1},
               {"", "abc", 3},
               {"check_intervall", "check_interval", 1},
               {"kitten", "sitting", 3}};
  for (const auto& c : cases) {
    EXPECT_EQ(EditDistance(c.a, c.b), c.want) << c.a << " " << c.b;
    EXPECT_EQ(EditDistance(c.b, c.a), c.want) << c.b << " " << c.a;
  }
}

// A copy of `cert` whose validity ended an hour ago, signed again with its key.
std::string ExpiredCopy(const test::TempDir& dir, const test::TestCert& cert) {
  FILE* cf = std::fopen(cert.certFile.c_str(), "r");
  X509* x = PEM_read_X509(cf, nullptr, nullptr, nullptr);
  std::fclose(cf);
  FILE* kf = std::fopen(cert.keyFile.c_str(), "r");
  EVP_PKEY* key = PEM_read_PrivateKey(kf, nullptr, nullptr, nullptr);
  std::fclose(kf);
  X509_gmtime_adj(X509_getm_notBefore(x), -7200);
  X509_gmtime_adj(X509_getm_notAfter(x), -3600);
  X509_sign(x, key, EVP_sha256());
  const std::string path = dir / "expired.crt";
  FILE* out = std::fopen(path.c_str(), "w");
  PEM_write_X509(out, x);
  std::fclose(out);
  X509_free(x);
  EVP_PKEY_free(key);
  return path;
}

TEST(CertFindings, FilesArePresentReadableMatchingAndCurrent) {
  test::TempDir dir;
  const auto cert = test::MakeSelfSignedCert(dir.path(), "localhost", "one");
  const auto other = test::MakeSelfSignedCert(dir.path(), "localhost", "two");
  const std::string expired = ExpiredCopy(dir, cert);
  const auto soon = test::MakeSelfSignedCert(dir.path(), "localhost", "soon", 3 * 86400 - 60);
  const std::string locked = test::WritePassphraseProtectedKey(cert.keyFile, dir / "locked.key", "pass phrase");
  const std::string notPem = dir.Write("not.pem", "hello\n");
  const struct {
    const char* name;
    std::string settings;
    std::string want;  // "" for no finding
  } cases[] = {
      {"good pair", "cert_file=" + cert.certFile + "\nkey_file=" + cert.keyFile, ""},
      {"missing cert", "cert_file=" + dir / "none.crt" + "\nkey_file=" + cert.keyFile,
       "error: cert_file " + dir / "none.crt" + ": No such file or directory"},
      {"key of another certificate", "cert_file=" + cert.certFile + "\nkey_file=" + other.keyFile,
       "error: key_file " + other.keyFile + " does not belong to the certificate in " + cert.certFile},
      {"not a certificate", "cert_file=" + notPem + "\nkey_file=" + cert.keyFile,
       "error: cert_file " + notPem + ": no PEM certificate in it"},
      {"not a key", "cert_file=" + cert.certFile + "\nkey_file=" + notPem,
       "error: key_file " + notPem + ": no unencrypted PEM private key in it"},
      // Served all the same, and said: the start logs the same line.
      {"expired", "cert_file=" + expired + "\nkey_file=" + cert.keyFile,
       "warning: cert_file " + expired + " has expired: clients refuse it until it is renewed"},
      {"expires within a week", "cert_file=" + soon.certFile + "\nkey_file=" + soon.keyFile,
       "warning: cert_file " + soon.certFile + " expires in 2 days (71 hours)"},
      {"key with a pass phrase", "cert_file=" + cert.certFile + "\nkey_file=" + locked,
       "error: key_file " + locked + " is protected by a pass phrase: the node cannot ask for it; store the key "
       "without one"},
      {"only one set", "cert_file=" + cert.certFile, "error: key_file is empty: cert_file and key_file go together"},
      {"trojan without any", "server_type=trojan",
       "error: cert_file and key_file are empty and no cert_domain is set: a trojan server needs TLS"},
      {"trojan with a domain to obtain one for", "server_type=trojan\ncert_domain=node.example", ""},
  };
  for (const auto& c : cases) {
    ResetForTest();
    ConfigFilePath = dir.Write("tarv.conf", c.settings + "\n");
    ASSERT_TRUE(LoadConfig());
    std::string got;
    for (const auto& f : CertFindings()) got += (f.fatal ? "error: " : "warning: ") + f.text + "\n";
    EXPECT_EQ(got, c.want.empty() ? "" : c.want + "\n") << c.name;
    // Nothing of the key's content is ever shown.
    EXPECT_THAT(got, Not(HasSubstr("PRIVATE KEY"))) << c.name;
  }
  ResetForTest();
}

}  // namespace
}  // namespace tarv::config
