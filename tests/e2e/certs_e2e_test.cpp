// The real binary's certificate step against a real ACME exchange: `pebble` (a test certificate authority, with
// `pebble-challtestsrv` answering its DNS look-ups with 127.0.0.1) on loopback, and the stand-in acme.sh of the
// tests, which records how it was run and obtains the certificate with `lego` answering the HTTP challenge. The
// node then serves the certificate to the Debian `trojan` client, which trusts only pebble's root.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "panel/paneldata/paneldata.h"
#include "support/acme_standin.h"
#include "support/fake_panel.h"
#include "support/loopback_targets.h"
#include "support/process.h"
#include "support/socks5_client.h"
#include "support/tls_cert.h"
#include "support/trojan_program.h"

namespace tarv {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// Certificate lifetimes are given in seconds, so the tests write them as whole days times this,
// plus a margin where the day count has to come out exactly.
constexpr long kDay = 24 * 3600;
constexpr char kDomain[] = "node.tarv.test";
const std::string& kStandIn = test::kAcmeStandIn;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// pebble and its DNS, started once for every test here.
class Authority {
 public:
  // The order matters: the ports are picked first because both command lines and the JSON need
  // them, the DNS server runs before pebble is pointed at it, and the root is fetched only once
  // pebble answers. A failure throws, so no test gets a half-started authority.
  Authority() {
    auto tlsCert = test::MakeSelfSignedCert(dir_.path(), "localhost", "pebble");
    listenerCert_ = tlsCert.certFile;
    const uint16_t dns = test::FreePort();  // the DNS server answers on UDP and TCP
    acmePort_ = test::FreeTcpPort();
    const uint16_t management = test::FreeTcpPort();
    httpPort_ = test::FreeTcpPort();
    dnsServer_ = test::Process::Start(
        {.path = "pebble-challtestsrv",
         .args = {"-dns01", "127.0.0.1:" + std::to_string(dns), "-http01", "", "-https01", "", "-tlsalpn01", "",
                  "-management", "127.0.0.1:" + std::to_string(test::FreeTcpPort()), "-defaultIPv4", "127.0.0.1",
                  "-defaultIPv6", ""}});
    // The httpPort written here is where pebble connects to validate an HTTP challenge, so it has
    // to be the port that StandInEnv() gives to lego. The tlsPort only has to be free, as no test
    // uses the TLS challenge.
    const std::string config =
        dir_.Write("pebble.json", R"({"pebble":{"listenAddress":"127.0.0.1:)" + std::to_string(acmePort_) +
                                      R"(","managementListenAddress":"127.0.0.1:)" + std::to_string(management) +
                                      R"(","certificate":")" + tlsCert.certFile + R"(","privateKey":")" +
                                      tlsCert.keyFile + R"(","httpPort":)" + std::to_string(httpPort_) +
                                      R"(,"tlsPort":)" + std::to_string(test::FreeTcpPort()) +
                                      R"(,"ocspResponderURL":"","externalAccountBindingRequired":false}})");
    // No random wait before validating, and no nonce refused for practice.
    pebble_ = test::Process::Start({.path = "pebble",
                                    .args = {"-config", config, "-dnsserver", "127.0.0.1:" + std::to_string(dns)},
                                    .env = {{"PEBBLE_VA_NOSLEEP", "1"}, {"PEBBLE_WFE_NONCEREJECT", "0"}}});
    // The ready line is accepted on either output stream. The look at stderr is short because the
    // 30 seconds spent on stdout have already given pebble its time to start.
    if (!pebble_->WaitForStdout("ACME directory available", 30s) &&
        !pebble_->WaitForStderr("ACME directory available", 1s))
      throw std::runtime_error("pebble did not start: " + pebble_->Stdout() + pebble_->Stderr());
    // The root is made afresh at every start of pebble.
    auto root = test::Run({.path = "curl",
                           .args = {"-sf", "--cacert", listenerCert_, "-o", dir_ / "root.pem",
                                    "https://127.0.0.1:" + std::to_string(management) + "/roots/0"}});
    // With -f, curl exits non-zero on an HTTP error, so an error page is not mistaken for the root
    // certificate.
    if (root.status.code != 0) throw std::runtime_error("pebble root: " + root.err);
    rootFile_ = dir_ / "root.pem";
  }

  // What the stand-in needs to reach pebble through lego.
  std::map<std::string, std::string> StandInEnv() const {
    // LEGO_CA_CERTIFICATES makes lego accept the HTTPS certificate of pebble's own listener. That
    // one is self-signed and separate from the root in RootFile(), which signs what pebble issues.
    return {{"STANDIN_ACME_SERVER", "https://127.0.0.1:" + std::to_string(acmePort_) + "/dir"},
            {"STANDIN_HTTP_ADDR", "127.0.0.1:" + std::to_string(httpPort_)},
            {"LEGO_CA_CERTIFICATES", listenerCert_}};
  }
  const std::string& RootFile() const { return rootFile_; }

 private:
  // Declared before the two processes and so destroyed after them: pebble's configuration,
  // certificate and key lie in this directory.
  test::TempDir dir_;
  std::string listenerCert_;
  std::string rootFile_;
  uint16_t acmePort_ = 0;
  uint16_t httpPort_ = 0;
  std::unique_ptr<test::Process> dnsServer_;
  std::unique_ptr<test::Process> pebble_;
};

class CertsNode : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { authority_ = new Authority(); }
  static void TearDownTestSuite() {
    delete authority_;
    authority_ = nullptr;
  }

  void SetUp() override {
    std::filesystem::create_directory(records_);
    port_ = test::FreeTcpPort();
    panel_.On("GET", "/mod_mu/nodes/1/info",
              test::FakePanel::Json(R"({"ret":1,"data":{"node_speedlimit":0,"traffic_rate":1,"type":"trojan",)"
                                    R"("server":"127.0.0.1;port=)" +
                                    std::to_string(port_) + "|host=" + kDomain + R"("}})"));
    panel_.On("GET", "/mod_mu/users",
              test::FakePanel::Json(R"({"ret":1,"data":[{"id":1,"uuid":"","passwd":"pw-one","u":0,"d":0,)"
                                    R"("node_speedlimit":0,"node_connector":0,"sha224uuid":")" +
                                    panel::paneldata::PasswordToTrojanAuthStr("pw-one") + R"("}]})"));
    panel_.On("GET", "/mod_mu/func/detect_rules", test::FakePanel::Json(R"({"ret":1,"data":[]})"));
    panel_.On("GET", "/mod_mu/func/block_ip", test::FakePanel::Json(R"({"ret":1,"data":[]})"));
    for (const char* path :
         {"/mod_mu/users/traffic", "/mod_mu/users/aliveip", "/mod_mu/users/detectlog", "/mod_mu/nodes/1/info"})
      panel_.On("POST", path, test::FakePanel::Json(R"({"ret":1,"data":"ok"})"));
    settings_ = {{"type", "sspanel-uim"},
                 {"server_type", "trojan"},
                 {"webapi_url", panel_.BaseUrl()},
                 {"webapi_mukey", "node-key"},
                 {"node_id", "1"},
                 {"check_interval", "600"},
                 {"listen", "127.0.0.1"},
                 {"allowed_networks", "127.0.0.2/31,127.0.0.4/32"},  // the target
                 {"cert_domain", kDomain},
                 {"acme_sh_path", kStandIn},
                 {"trojan_remote_addr", fallback_.ip()},
                 {"trojan_remote_port", std::to_string(fallback_.port())}};
    env_ = authority_->StandInEnv();
    env_["STANDIN_RECORD_DIR"] = records_;
    env_["TARV_CERT_DIR"] = certs_.path();
  }

  // The configuration is written anew on each call, so a test can change settings_ and start
  // another node. As settings_ is a map, a key appears once in the file, with its latest value.
  std::unique_ptr<test::Process> StartNode() {
    std::string conf;
    for (const auto& [k, v] : settings_) conf += k + "=" + v + "\n";
    return test::Process::Start(
        {.path = TARV_BINARY,
         .args = {"-c", dir_.Write("tarv.conf", conf), "-b", dir_.Write("blockList", ""), "-d", dir_ / "dns.yml"},
         .env = env_});
  }

  // Runs a node that must refuse at the certificate step: "apply cert failed: <error>" and exit status 78, as a
  // setting must change before a start can work.
  void ExpectRefusal(const std::string& error) {
    auto node = StartNode();
    auto status = node->Wait(60s);
    ASSERT_TRUE(status) << node->Stderr();
    EXPECT_EQ(status->code, 78);
    EXPECT_THAT(node->Stderr(), HasSubstr(" apply cert failed: " + error + "\n"));
    EXPECT_THAT(node->Stderr(), Not(HasSubstr("Trojan start")));
    EXPECT_EQ(panel_.Count("GET", "/mod_mu/users"), 0u);
  }

  std::string Started() const { return "Trojan start at 127.0.0.1:" + std::to_string(port_); }

  std::vector<std::vector<std::string>> Runs() const { return test::StandInRuns(records_); }

  // These are the names the node itself uses inside TARV_CERT_DIR. MakeCert() writes the same two
  // names, which is how a test plants a certificate for the node to find.
  std::string CertFile() const { return certs_ / (std::string(kDomain) + ".crt"); }
  std::string KeyFile() const { return certs_ / (std::string(kDomain) + ".key"); }
  // Replaces an existing pair. The result is self-signed, so the trojan client, which trusts
  // pebble's root, would reject it; a successful client request therefore proves that an issued
  // certificate is being served.
  void MakeCert(long validSeconds) { test::MakeSelfSignedCert(certs_.path(), kDomain, kDomain, validSeconds); }

  // A request through the Debian `trojan` client, which verifies the node's certificate against pebble's root
  // and the name: true when the fallback target's reply comes back (the TLS handshake succeeded).
  bool TrojanClientGetsThrough() {
    // The client object stays in scope until the reply has been read, because it owns the running
    // trojan process behind the SOCKS port.
    auto client = test::StartTrojanClient(
        dir_,
        {.nodePort = port_, .password = "pw-one", .caFile = authority_->RootFile(), .sni = kDomain, .alpn = true});
    const uint16_t socks = client.socks;
    test::Socks5Stream s(socks, fallback_.ip(), fallback_.port());
    if (!s.Write("GET / HTTP/1.1\r\n\r\n")) return false;
    // The subtracted 1 drops the terminating null of the literal, which is not sent. A reply that
    // is cut short compares unequal and gives false.
    return s.ReadN(sizeof test::HttpReplyTarget::kReply - 1) == test::HttpReplyTarget::kReply;
  }

  static Authority* authority_;
  test::TempDir dir_;
  test::TempDir certs_;
  // Its initializer uses dir_, so dir_ has to stay declared above it.
  std::string records_ = dir_ / "records";
  test::HttpReplyTarget fallback_;
  test::FakePanel panel_;
  uint16_t port_ = 0;
  std::map<std::string, std::string> settings_;
  std::map<std::string, std::string> env_;
};

Authority* CertsNode::authority_ = nullptr;

// With no files at all the node issues rather than renews, and does so with --force.
TEST_F(CertsNode, NeitherFileIssuesThroughAcmeAndServesTheCertificate) {
  auto node = StartNode();
  // The wait is 90 seconds where a full ACME exchange has to finish before the node starts, and 30
  // where none is expected.
  ASSERT_TRUE(node->WaitForStderr(Started(), 90s)) << node->Stderr();
  const auto runs = Runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0], (std::vector<std::string>{kStandIn, "--issue", "-d", kDomain, "--fullchain-file", CertFile(),
                                               "--key-file", KeyFile(), "--standalone", "--force"}));
  // The third line is lego's own output. Finding it in the node's stderr shows both that the HTTP
  // challenge was answered and that the output of the child process reaches the node's log.
  for (const char* line : {" start force renew\n", " apply certificate success\n", " Served key authentication\n"})
    EXPECT_THAT(node->Stderr(), HasSubstr(line));
  EXPECT_THAT(ReadFile(CertFile()), HasSubstr("-----BEGIN CERTIFICATE-----"));
  EXPECT_TRUE(TrojanClientGetsThrough()) << node->Stderr();
}

// Together the tests bracket the renewal rule: 11 days left runs nothing, 9 days renews without
// --force, and 4 days renews with it.
TEST_F(CertsNode, NineDaysLeftRenewsWithoutForce) {
  // The extra 600 seconds absorb the time until the node looks: 9 * 86400 + 600 = 778200 seconds
  // still counts as 9 whole days a minute later, while exactly 9 days would already have dropped
  // to 8.
  MakeCert(9 * kDay + 600);
  const std::string before = ReadFile(CertFile());
  auto node = StartNode();
  ASSERT_TRUE(node->WaitForStderr(Started(), 90s)) << node->Stderr();
  EXPECT_THAT(node->Stderr(), HasSubstr(", remain 9 days\n"));
  const auto runs = Runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0], (std::vector<std::string>{kStandIn, "--renew", "-d", kDomain, "--fullchain-file", CertFile(),
                                               "--key-file", KeyFile(), "--standalone"}));
  EXPECT_NE(ReadFile(CertFile()), before);
  EXPECT_TRUE(TrojanClientGetsThrough()) << node->Stderr();
}

TEST_F(CertsNode, ElevenDaysLeftRunsNothing) {
  MakeCert(11 * kDay + 600);
  auto node = StartNode();
  ASSERT_TRUE(node->WaitForStderr(Started(), 30s)) << node->Stderr();
  EXPECT_THAT(node->Stderr(),
              ::testing::ContainsRegex(" cert expiry time is [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                                       "\\+0000 UTC, remain 11 days\n"));
  EXPECT_TRUE(Runs().empty());
}

TEST_F(CertsNode, ConfiguredFilesAndForceCloseSslRunNothing) {
  {
    // This pair lies in dir_, not in certs_, so the node can only find it through the two
    // settings.
    auto own = test::MakeSelfSignedCert(dir_.path(), "localhost", "own");
    settings_["cert_file"] = own.certFile;
    settings_["key_file"] = own.keyFile;
    auto node = StartNode();
    ASSERT_TRUE(node->WaitForStderr(Started(), 30s)) << node->Stderr();
    EXPECT_THAT(node->Stderr(), HasSubstr(" already config cert_file and key_file\n"));
    EXPECT_EQ(panel_.Count("GET", "/mod_mu/nodes/1/info"), 1u);  // the driver's fetch only
  }
  {
    // The configured files are taken out again so that force_close_ssl alone has to keep the node
    // from the certificate step; certs_ is still empty at this point.
    settings_.erase("cert_file");
    settings_.erase("key_file");
    settings_["server_type"] = "v2ray";
    settings_["force_close_ssl"] = "true";
    auto node = StartNode();
    ASSERT_TRUE(panel_.WaitFor("GET", "/mod_mu/users", 30s)) << node->Stderr();
    EXPECT_THAT(node->Stderr(), Not(HasSubstr("apply")));
    EXPECT_THAT(node->Stderr(), Not(HasSubstr("already config")));
  }
  EXPECT_TRUE(Runs().empty());
}

TEST_F(CertsNode, Refusals) {
  // Each case lists only what differs from the fixture's settings, and the complete text expected
  // after "apply cert failed: ".
  struct Case {
    std::string name;
    std::map<std::string, std::string> settings;
    int makeFiles;  // 0 none, 1 certificate only, 2 key only
    std::string error;
  } cases[] = {
      {"only the certificate", {}, 1, "key_file not exist: " + KeyFile()},
      {"only the key", {}, 2, "cert_file not exist: " + CertFile()},
      {"key length", {{"cert_key_length", "2048"}}, 0, "cert_key_length only support ec-256 or ec-384 for now"},
      {"dns without a provider variable",
       {{"cert_mode", "dns"}, {"dns_provider", "dns_cf"}},
       0,
       "can not find \"DNS_XXX\" in config, please configure it"},
      {"shell command in the domain",
       {{"cert_domain", "a.example;touch " + (dir_ / "x")}},
       0,
       "cert_domain is not a valid host name: a.example;touch " + (dir_ / "x")},
      {"command substitution", {{"cert_domain", "$(id)"}}, 0, "cert_domain is not a valid host name: $(id)"},
  };
  // Each case starts from this copy, so one case's overrides do not leak into the next.
  const auto base = settings_;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings_ = base;
    for (const auto& [k, v] : c.settings) settings_[k] = v;
    if (c.makeFiles) {
      MakeCert(30 * kDay);
      // MakeCert() always writes both files, so a lone file is made by deleting the other: 1
      // removes the key, 2 the certificate.
      std::filesystem::remove(c.makeFiles == 1 ? KeyFile() : CertFile());
    }
    ExpectRefusal(c.error);
    // Removing a file that is not there is no error. Without this clean-up, a leftover file would
    // send the cases that expect none down the wrong branch.
    std::filesystem::remove(CertFile());
    std::filesystem::remove(KeyFile());
  }
  EXPECT_TRUE(Runs().empty());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "x"));
}

TEST_F(CertsNode, DnsModeHandsProviderVariablesToAcme) {
  settings_["cert_mode"] = "dns";
  settings_["dns_provider"] = "dns_cf";
  // One provider variable comes from the environment and the other from the configuration file, to
  // cover both sources. Each reaches acme.sh without its DNS_ prefix, so DNS_CF_Key arrives as
  // CF_Key.
  env_["DNS_CF_Key"] = "cf-secret-123";
  settings_["DNS_CF_Email"] = "admin@tarv.test";
  auto node = StartNode();
  ASSERT_TRUE(node->WaitForStderr(Started(), 90s)) << node->Stderr();
  ASSERT_EQ(Runs().size(), 1u);
  EXPECT_THAT(Runs()[0], ::testing::IsSupersetOf({std::string("--dns"), std::string("dns_cf")}));
  // Runs are numbered from 1 here, so this is the environment of the run at Runs()[0].
  const auto env = test::StandInEnv(records_, 1);
  EXPECT_THAT(env, Contains("CF_Key=cf-secret-123"));
  EXPECT_THAT(env, Contains("CF_Email=admin@tarv.test"));
  EXPECT_THAT(node->Stderr(), Not(HasSubstr("cf-secret-123")));
}

TEST_F(CertsNode, DailyCheckRenewsAndEndsWith231) {
  MakeCert(11 * kDay + 600);
  // Shortens the time between certificate checks to one second so that the test need not wait a
  // day. The checks made while 11 days remain find nothing to do.
  env_["TARV_CERT_CHECK_SECONDS"] = "1";
  auto node = StartNode();
  ASSERT_TRUE(node->WaitForStderr(Started(), 30s)) << node->Stderr();
  EXPECT_TRUE(Runs().empty());
  // Time passes: the certificate now has 4 days left, which the next check finds.
  MakeCert(4 * kDay);
  // The node is not told of the new files; its periodic check reads them from disk, renews, and
  // then ends the process by itself. Status 231 sets this apart from the 75 of a refused
  // certificate step.
  auto status = node->Wait(90s);
  ASSERT_TRUE(status) << node->Stderr();
  EXPECT_EQ(status->code, 231);
  const auto runs = Runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0], (std::vector<std::string>{kStandIn, "--renew", "-d", kDomain, "--fullchain-file", CertFile(),
                                               "--key-file", KeyFile(), "--standalone", "--force"}));
  EXPECT_THAT(node->Stderr(), HasSubstr(" apply certificate success\n"));
  // The file has to hold a certificate once the node has ended, as the next start will read it.
  EXPECT_THAT(ReadFile(CertFile()), HasSubstr("-----BEGIN CERTIFICATE-----"));
}

}  // namespace
}  // namespace tarv
