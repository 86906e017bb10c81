// Certificate step: the acme.sh command it builds, the host-name check, reading expiry times, and the start-up
// decisions, with the stand-in acme.sh recording each run.
#include "certs/certs.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/acme_standin.h"
#include "support/fake_panel.h"
#include "support/process.h"
#include "support/tls_cert.h"
#include "util/config/config.h"

namespace tarv::certs {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

// In seconds, the unit of the validity argument of MakeSelfSignedCert, so 10 * kDay - 3600 is a
// certificate with 9 days and 23 hours left.
constexpr long kDay = 24 * 3600;
const std::string& kStandIn = test::kAcmeStandIn;

// GoogleTest allows a single capture of standard error at a time, so f must not call CaptureStderr
// itself, and it has to return normally because the capture ends only with the last call.
template <typename F>
std::string CaptureStderr(F&& f) {
  ::testing::internal::CaptureStderr();
  f();
  return ::testing::internal::GetCapturedStderr();
}

// ---- host names ----

TEST(CertDomain, OnlyHostNamesPass) {
  // Upper case, single labels, dotted numbers and one leading "*." all pass. The last name starts
  // with a label of exactly 63 characters, the longest that DNS allows.
  for (const char* good : {"example.com", "a.example", "node-1.Example.ORG", "x", "*.example.com", "1.2.3.4",
                           "a123456789012345678901234567890123456789012345678901234567890bc.example"})
    EXPECT_TRUE(IsValidHostName(good)) << good;
  // Labels must not be empty, start or end with a hyphen, or hold anything but ASCII letters,
  // digits and hyphens. A star is accepted only as the whole first label with a name after it,
  // which rules out both "*." and "a.*.example". The last name has a first label longer than 63
  // characters.
  for (const char* bad :
       {"", "a.example;touch /tmp/x", "$(id)", "`id`", "a b.example", "-d.example", "a-.example", "a..example",
        ".example", "example.", "*.", "a.*.example", "../../etc/x", "a/b", "a\nb", "--force", "a_b.example",
        "ü.example", "a1234567890123456789012345678901234567890123456789012345678901bcd.example"})
    EXPECT_FALSE(IsValidHostName(bad)) << bad;
  EXPECT_TRUE(IsValidHostName(std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                              std::string(61, 'd')));  // 253 characters
  // Three labels of 63, three dots and a label of 62 make 254 characters. No single label is too
  // long, so only the limit on the whole name can refuse this one.
  EXPECT_FALSE(IsValidHostName(std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                               std::string(62, 'd')));
}

// ---- the command ----

class AcmeCommandTest : public ::testing::Test {
 protected:
  // BuildAcmeCommand takes the domain and both file paths from the process-wide configuration. The
  // paths are set by hand here because StartApplyCert, which otherwise chooses them, is not run in
  // these tests.
  void SetUp() override {
    config::ResetForTest();
    config::Set("cert_domain", "node.example");
    config::SetCert("/etc/tarv/node.example.crt", "/etc/tarv/node.example.key");
  }
  void TearDown() override { config::ResetForTest(); }
};

// Compares whole vectors, so the order of the options is fixed too: action, domain, the two files,
// the optional key length, the mode, and --force last. With cert_mode and acme_sh_path left unset,
// the mode is --standalone and the program is the one in head.
TEST_F(AcmeCommandTest, ArgumentVectors) {
  const std::vector<std::string> head = {"/root/.acme.sh/acme.sh"};
  struct Case {
    // renew selects --renew instead of --issue, and force only appends --force; the two are
    // independent of each other.
    bool renew, force;
    std::string keyLength;
    std::vector<std::string> tail;
  } cases[] = {
      {false,
       true,
       "",
       {"--issue", "-d", "node.example", "--fullchain-file", "/etc/tarv/node.example.crt", "--key-file",
        "/etc/tarv/node.example.key", "--standalone", "--force"}},
      {true,
       false,
       "",
       {"--renew", "-d", "node.example", "--fullchain-file", "/etc/tarv/node.example.crt", "--key-file",
        "/etc/tarv/node.example.key", "--standalone"}},
      {true,
       true,
       "ec-384",
       {"--renew", "-d", "node.example", "--fullchain-file", "/etc/tarv/node.example.crt", "--key-file",
        "/etc/tarv/node.example.key", "--keylength", "ec-384", "--standalone", "--force"}},
  };
  for (const auto& c : cases) {
    // Set in each pass, even to "", so that the ec-384 of one case could not leak into another. An
    // empty value leaves --keylength out altogether.
    config::Set("cert_key_length", c.keyLength);
    auto cmd = BuildAcmeCommand(c.renew, c.force, {"PATH=/usr/bin"});
    ASSERT_TRUE(cmd) << cmd.error();
    std::vector<std::string> want = head;
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(cmd->argv, want);
    // Outside dns mode the environment handed in comes back unchanged.
    EXPECT_THAT(cmd->env, ElementsAre("PATH=/usr/bin"));
  }
}

TEST_F(AcmeCommandTest, ProgramComesFromTheSetting) {
  config::Set("acme_sh_path", "/opt/acme/acme.sh");
  auto cmd = BuildAcmeCommand(false, true, {});
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->argv.front(), "/opt/acme/acme.sh");
}

// The comparison is exact and case-sensitive: "EC-256" is refused just like the plain numbers.
// Refusing here means that no command exists to be run with an unsupported key length.
TEST_F(AcmeCommandTest, KeyLengthOtherThanEc) {
  for (const char* k : {"2048", "4096", "ec-521", "EC-256"}) {
    config::Set("cert_key_length", k);
    auto cmd = BuildAcmeCommand(false, true, {});
    ASSERT_FALSE(cmd) << k;
    EXPECT_EQ(cmd.error(), "cert_key_length only support ec-256 or ec-384 for now");
  }
}

// In dns mode each setting whose name starts with DNS_ becomes a variable for acme.sh with that
// prefix cut off, so DNS_CF_Key arrives as CF_Key. The setting dns_provider is not one of them,
// since the prefix is matched in upper case.
TEST_F(AcmeCommandTest, DnsModePassesProviderVariables) {
  config::Set("cert_mode", "dns");
  config::Set("dns_provider", "dns_cf");
  config::Set("DNS_CF_Key", "secret-key");
  config::Set("DNS_CF_Email", "me@node.example");
  // The inherited environment is a parameter, so the clash on CF_Key can be staged without
  // changing the environment of the test process.
  auto cmd = BuildAcmeCommand(false, true, {"PATH=/usr/bin", "CF_Key=inherited", "HOME=/root"});
  ASSERT_TRUE(cmd) << cmd.error();
  // The mode and its provider take the place of --standalone, right before --force, so the last
  // three arguments are enough to check.
  EXPECT_THAT(std::vector<std::string>(cmd->argv.end() - 3, cmd->argv.end()),
              ElementsAre("--dns", "dns_cf", "--force"));
  EXPECT_THAT(cmd->argv, Not(::testing::Contains("--standalone")));
  // The configured value replaces an inherited one; the rest of the environment is kept.
  EXPECT_THAT(cmd->env, ::testing::UnorderedElementsAre("PATH=/usr/bin", "HOME=/root", "CF_Key=secret-key",
                                                        "CF_Email=me@node.example"));
}

// Only configured DNS_ settings count. A CF_Key that is merely inherited does not satisfy the
// check, even though the child process would have seen it.
TEST_F(AcmeCommandTest, DnsModeWithoutProviderVariable) {
  config::Set("cert_mode", "dns");
  config::Set("dns_provider", "dns_cf");
  auto cmd = BuildAcmeCommand(false, true, {"CF_Key=only-inherited"});
  ASSERT_FALSE(cmd);
  EXPECT_EQ(cmd.error(), "can not find \"DNS_XXX\" in config, please configure it");
}

// ---- expiry ----

TEST(CertExpiry, ReadsNotAfterOfTheFirstBlock) {
  // The certificate is made before now is read and its times have whole seconds, so the remaining
  // time comes out slightly under 9 days; 5 seconds of tolerance cover that.
  test::TempDir dir;
  auto cert = test::MakeSelfSignedCert(dir.path(), "node.example", "node", 9 * kDay);
  const auto now = std::chrono::system_clock::now();
  auto expiry = GetCertExpiryTime(cert.certFile);
  ASSERT_TRUE(expiry);
  EXPECT_NEAR(std::chrono::duration<double>(*expiry - now).count(), 9.0 * kDay, 5);

  // A chain: the leaf's time counts, not a later one's.
  auto longer = test::MakeSelfSignedCert(dir.path(), "ca.example", "ca", 400 * kDay);
  std::ifstream a(cert.certFile), b(longer.certFile);
  std::stringstream chain;
  chain << a.rdbuf() << b.rdbuf();
  auto chained = GetCertExpiryTime(dir.Write("chain.crt", chain.str()));
  ASSERT_TRUE(chained);
  // Both calls read the same leaf, so the times must be equal without any tolerance. Taking the
  // last or the latest block would be off by 391 days.
  EXPECT_EQ(*chained, *expiry);
}

TEST(CertExpiry, UnreadableFiles) {
  test::TempDir dir;
  auto cert = test::MakeSelfSignedCert(dir.path(), "node.example");
  std::ifstream k(cert.keyFile), c(cert.certFile);
  // A good certificate follows the key in this file, yet the file counts as invalid: the reader
  // looks at the first PEM block and does not search on for a certificate.
  std::stringstream keyFirst;
  keyFirst << k.rdbuf() << c.rdbuf();
  // A missing file is reported differently from one that is present but cannot be parsed. The last
  // case has proper certificate markers around a body that is no certificate, so the markers alone
  // are not enough.
  struct Case {
    std::string path, line;
  } cases[] = {
      {dir / "missing.crt", "cert file not exist: " + (dir / "missing.crt")},
      {dir.Write("empty.crt", ""), "cert file invalid: " + (dir / "empty.crt")},
      {dir.Write("junk.crt", "not a certificate\n"), "cert file invalid: " + (dir / "junk.crt")},
      {dir.Write("keyfirst.crt", keyFirst.str()), "cert file invalid: " + (dir / "keyfirst.crt")},
      {dir.Write("bad.crt", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"),
       "cert file invalid: " + (dir / "bad.crt")},
  };
  for (const auto& c : cases) {
    std::optional<std::chrono::system_clock::time_point> got;
    // The result leaves through a captured variable because CaptureStderr returns the log. A
    // failure must give both an empty result and a line naming the file.
    std::string log = CaptureStderr([&] { got = GetCertExpiryTime(c.path); });
    EXPECT_FALSE(got) << c.path;
    EXPECT_THAT(log, HasSubstr(c.line + "\n")) << c.path;
  }
}

// The text is always in UTC, whatever the time zone of the machine, and each field is padded to a
// fixed width, as in "06-01" for the first of June.
TEST(CertExpiry, TimeFormat) {
  using namespace std::chrono;
  EXPECT_EQ(FormatExpiryTime(sys_days{2024y / 6 / 1} + 12h), "2024-06-01 12:00:00 +0000 UTC");
  EXPECT_EQ(FormatExpiryTime(sys_days{2031y / 12 / 31} + 23h + 59min + 58s), "2031-12-31 23:59:58 +0000 UTC");
}

// ---- the start-up step ----

class StartApplyCertTest : public ::testing::Test {
 protected:
  // Also called again by the tests that loop over cases, to get back to a clean configuration. It
  // does not empty certs_ or the records, so those tests have to deal with leftover files and
  // earlier runs themselves.
  void SetUp() override {
    config::ResetForTest();
    // The flags and the text settings are set side by side so that both forms name the same panel
    // and server type.
    config::IsSSPanel = true;
    config::IsTrojan = true;
    config::Set("type", "sspanel-uim");
    config::Set("server_type", "trojan");
    config::Set("webapi_url", panel_.BaseUrl());
    config::Set("node_id", "1");
    config::Set("cert_domain", "node.example");
    config::Set("acme_sh_path", kStandIn);
    SetTls(true);
    // Returns false without an error when the directory is already there, which is what lets SetUp
    // run more than once in a test.
    std::filesystem::create_directory(records_);
    setenv("STANDIN_RECORD_DIR", records_.c_str(), 1);
    setenv("TARV_CERT_DIR", certs_.path().c_str(), 1);
  }
  // The variables belong to the whole process and would otherwise carry over into later tests;
  // STANDIN_EXIT is set by one test only but is cleared here in any case.
  void TearDown() override {
    unsetenv("STANDIN_RECORD_DIR");
    unsetenv("TARV_CERT_DIR");
    unsetenv("STANDIN_EXIT");
    config::ResetForTest();
  }

  // Passing false replaces the Trojan answer with a v2ray node that does not mention TLS and
  // switches the flags to match. Passing true does not switch them back; the flags for Trojan come
  // from SetUp.
  void SetTls(bool tls) {
    panel_.On("GET", "/mod_mu/nodes/1/info",
              test::FakePanel::Json(std::string(R"({"ret":1,"data":{"node_speedlimit":0,"type":"trojan",)") +
                                    R"("server":"127.0.0.1;port=443|host=node.example"}})"));
    if (!tls) {
      config::IsTrojan = false;
      config::IsV2ray = true;
      config::Set("server_type", "v2ray");
      panel_.On("GET", "/mod_mu/nodes/1/info",
                test::FakePanel::Json(R"({"ret":1,"data":{"node_speedlimit":0,"server":"127.0.0.1;443;2;tcp;;"}})"));
    }
  }

  // Runs the step; returns its error text ("" on success) and keeps its log in log_.
  std::string Run() {
    // Stays empty unless the step fails, so "" can stand for success. log_ is overwritten by each
    // run and therefore never mixes the output of two cases.
    std::string error;
    log_ = CaptureStderr([&] {
      auto r = StartApplyCert();
      if (!r) error = r.error();
    });
    return error;
  }

 public:
  // The argument vectors of the stand-in's runs so far.
  std::vector<std::vector<std::string>> Runs() const { return test::StandInRuns(records_); }

  // The step names both files after cert_domain. These helpers are public because the lambdas in
  // Refusals reach them through a StartApplyCertTest reference, and a derived test class may not
  // use protected members that way.
  std::string CertFile() const { return certs_ / "node.example.crt"; }
  std::string KeyFile() const { return certs_ / "node.example.key"; }
  // A negative value makes a certificate that has already expired.
  void MakeCert(long validSeconds) {
    test::MakeSelfSignedCert(certs_.path(), "node.example", "node.example", validSeconds);
  }

  test::FakePanel panel_;
  test::TempDir certs_;
  test::TempDir scratch_;
  // Built from scratch_, so it must stay declared after it: members are initialized in the order
  // of declaration.
  std::string records_ = scratch_ / "records";
  std::string log_;
};

// Two configured paths are taken as they stand. Nothing here creates the files, and the step still
// succeeds before it asks the panel for the node.
TEST_F(StartApplyCertTest, ConfiguredFilesRunNothing) {
  config::SetCert("/srv/a.crt", "/srv/a.key");
  EXPECT_EQ(Run(), "");
  EXPECT_THAT(log_, HasSubstr("already config cert_file and key_file\n"));
  EXPECT_EQ(panel_.Count("GET", "/mod_mu/nodes/1/info"), 0u);
  EXPECT_TRUE(Runs().empty());
}

// The zero count shows that force_close_ssl is looked at before the node is fetched; in the next
// test the same node without that setting costs one request.
TEST_F(StartApplyCertTest, VMessWithForceCloseSslDoesNothing) {
  SetTls(false);
  config::Set("force_close_ssl", "true");
  EXPECT_EQ(Run(), "");
  EXPECT_EQ(log_, "");
  EXPECT_EQ(panel_.Count("GET", "/mod_mu/nodes/1/info"), 0u);
  EXPECT_EQ(config::GetString("cert_file"), "");
}

// Here the decision needs the node's own data, hence exactly one request. The paths stay unset, so
// later code does not take a certificate for granted.
TEST_F(StartApplyCertTest, NodeWithoutTlsNeedsNoCertificate) {
  SetTls(false);
  EXPECT_EQ(Run(), "");
  EXPECT_EQ(panel_.Count("GET", "/mod_mu/nodes/1/info"), 1u);
  EXPECT_TRUE(Runs().empty());
  EXPECT_EQ(config::GetString("cert_file"), "");
}

TEST_F(StartApplyCertTest, NodeFetchFailure) {
  panel_.On("GET", "/mod_mu/nodes/1/info", test::FakePanel::Json(R"({"ret":0,"data":"no such node"})"));
  // The wording of the error is left open; what matters is that the caller and the log get the
  // same text.
  const std::string error = Run();
  EXPECT_NE(error, "");
  EXPECT_THAT(log_, HasSubstr("get node failed: " + error + "\n"));
  EXPECT_TRUE(Runs().empty());
}

TEST_F(StartApplyCertTest, NeitherFileIssuesWithForce) {
  EXPECT_EQ(Run(), "");
  // The chosen paths are written back to the configuration, which is how the rest of the program
  // learns where the certificate is.
  EXPECT_EQ(config::GetString("cert_file"), CertFile());
  EXPECT_EQ(config::GetString("key_file"), KeyFile());
  ASSERT_EQ(Runs().size(), 1u);
  EXPECT_THAT(Runs()[0],
              ElementsAreArray({kStandIn, std::string("--issue"), std::string("-d"), std::string("node.example"),
                                std::string("--fullchain-file"), CertFile(), std::string("--key-file"), KeyFile(),
                                std::string("--standalone"), std::string("--force")}));
  for (const char* line :
       {"start apply certificate, it make take up to 60 seconds.", "cert domain: node.example", "start force renew",
        "start apply certificate, please waiting...", "stand-in acme.sh run 1", "apply certificate success"})
    EXPECT_THAT(log_, HasSubstr(std::string(line) + "\n"));
  EXPECT_THAT(log_, HasSubstr("cert file: " + CertFile() + "\n"));
  EXPECT_THAT(log_, HasSubstr("key file: " + KeyFile() + "\n"));
}

// The remaining time is cut to whole days and a renewal starts below 10. With 10 days and an hour
// left it is 10 and nothing runs; with an hour less than 10 days it is 9 and acme.sh runs. The cut
// goes towards zero, so an expiry a day and a minute ago gives -1, not -2. The extra 60 seconds
// keep the time the test itself takes from changing the day.
TEST_F(StartApplyCertTest, ExpiryDecidesWhetherToRenew) {
  struct Case {
    long validSeconds;
    int days;
    bool runs;
  } cases[] = {{11 * kDay + 60, 11, false}, {10 * kDay + 3600, 10, false}, {10 * kDay - 3600, 9, true},
               {9 * kDay + 60, 9, true},    {9 * kDay - 60, 8, true},      {-kDay - 60, -1, true}};
  // Runs are counted across the cases because the records directory outlives the repeated SetUp.
  size_t runs = 0;
  for (const auto& c : cases) {
    SetUp();  // the step stores the paths it chose; each case starts without them
    MakeCert(c.validSeconds);
    EXPECT_EQ(Run(), "") << c.validSeconds;
    EXPECT_THAT(log_, ::testing::ContainsRegex(
                          "cert expiry time is [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} \\+0000 UTC, "
                          "remain " +
                          std::to_string(c.days) + " days\n"))
        << c.validSeconds;
    // An expiring certificate is renewed without force, so this line must be missing even in the
    // cases that do run the program.
    EXPECT_THAT(log_, Not(HasSubstr("start force renew")));
    if (c.runs) ++runs;
    ASSERT_EQ(Runs().size(), runs) << c.validSeconds;
    if (c.runs) {
      // argv[0] is the program itself, which puts the action at index 1.
      const auto argv = Runs().back();
      EXPECT_EQ(argv[1], "--renew");
      EXPECT_THAT(argv, Not(::testing::Contains("--force")));
    }
  }
}

TEST_F(StartApplyCertTest, Refusals) {
  // A file of this test's own: a shared name such as /tmp/x may be made by anything else on the machine.
  const std::string injected = "a.example;touch " + (scratch_ / "injected");
  struct Case {
    std::string name;
    std::function<void(StartApplyCertTest&)> arrange;
    std::string error;
  } cases[] = {
      {"no domain", [](auto&) { config::Set("cert_domain", ""); }, "please configure cert_domain"},
      {"shell metacharacters", [&](auto&) { config::Set("cert_domain", injected); },
       "cert_domain is not a valid host name: " + injected},
      {"command substitution", [](auto&) { config::Set("cert_domain", "$(id)"); },
       "cert_domain is not a valid host name: $(id)"},
      {"path", [](auto&) { config::Set("cert_domain", "../../tmp/x"); },
       "cert_domain is not a valid host name: ../../tmp/x"},
      {"mode", [](auto&) { config::Set("cert_mode", "tls"); },
       "please configure cert_mode, must be one of: http, dns, not tls"},
      {"dns without provider", [](auto&) { config::Set("cert_mode", "dns"); }, "please configure dns_provider"},
      {"dns without variable",
       [](auto&) {
         config::Set("cert_mode", "dns");
         config::Set("dns_provider", "dns_cf");
       },
       "can not find \"DNS_XXX\" in config, please configure it"},
      {"key length", [](auto&) { config::Set("cert_key_length", "2048"); },
       "cert_key_length only support ec-256 or ec-384 for now"},
      {"only the certificate",
       [](auto& t) {
         t.MakeCert(30 * kDay);
         std::filesystem::remove(t.KeyFile());
       },
       "key_file not exist: " + KeyFile()},
      {"only the key",
       [](auto& t) {
         t.MakeCert(30 * kDay);
         std::filesystem::remove(t.CertFile());
       },
       "cert_file not exist: " + CertFile()},
      {"unreadable certificate",
       [](auto& t) {
         t.MakeCert(30 * kDay);
         std::ofstream(t.CertFile()) << "junk\n";
       },
       "get cert expiry time failed"},
  };
  for (const auto& c : cases) {
    SetUp();
    c.arrange(*this);
    EXPECT_EQ(Run(), c.error) << c.name;
    EXPECT_TRUE(Runs().empty()) << c.name;
    std::filesystem::remove(CertFile());
    std::filesystem::remove(KeyFile());
  }
  EXPECT_FALSE(std::filesystem::exists(scratch_ / "injected"));
}

TEST_F(StartApplyCertTest, AcmeFailureIsAnError) {
  config::Set("cert_key_length", "ec-256");
  setenv("STANDIN_EXIT", "3", 1);
  EXPECT_EQ(Run(), "exit status 3");
  ASSERT_EQ(Runs().size(), 1u);
  EXPECT_THAT(log_, HasSubstr("exec \"" + kStandIn + " --issue -d node.example --fullchain-file " + CertFile() +
                              " --key-file " + KeyFile() + " --keylength ec-256 --standalone --force\" failed\n"));
  EXPECT_THAT(log_, Not(HasSubstr("apply certificate success")));
}

TEST_F(StartApplyCertTest, MissingProgram) {
  config::Set("acme_sh_path", scratch_ / "no-acme.sh");
  const std::string error = Run();
  // Only the program's name is checked, as the rest of the text may depend on the system.
  EXPECT_THAT(error, HasSubstr("no-acme.sh"));
  EXPECT_THAT(log_, HasSubstr("exec \"" + (scratch_ / "no-acme.sh") + " --issue"));
}

TEST_F(StartApplyCertTest, DnsModeChildEnvironment) {
  config::Set("cert_mode", "dns");
  config::Set("dns_provider", "dns_cf");
  config::Set("DNS_CF_Key", "k-123");
  config::Set("DNS_CF_Email", "me@node.example");
  EXPECT_EQ(Run(), "");
  ASSERT_EQ(Runs().size(), 1u);
  // Only the presence of the mode and the provider matters here; their order is covered by
  // DnsModePassesProviderVariables.
  EXPECT_THAT(Runs()[0], ::testing::IsSupersetOf({std::string("--dns"), std::string("dns_cf")}));
  // Runs are numbered from 1 here, unlike the vector that Runs returns.
  auto env = test::StandInEnv(records_, 1);
  EXPECT_THAT(env, ::testing::Contains("CF_Key=k-123"));
  EXPECT_THAT(env, ::testing::Contains("CF_Email=me@node.example"));
  EXPECT_THAT(env, ::testing::Contains("STANDIN_RECORD_DIR=" + records_));  // the rest of the environment is inherited
  EXPECT_THAT(log_, Not(HasSubstr("k-123")));                               // provider keys stay out of the log
}

TEST_F(StartApplyCertTest, OutputReachesTheLogInPiecesOfAtMost1024Bytes) {
  // A program that writes 3000 bytes without a newline, then a short line on standard error.
  const std::string program = scratch_.Write("noisy.sh",
                                             "#!/bin/sh\nhead -c 3000 /dev/zero | tr '\\0' x\n"
                                             "echo 'on stderr' >&2\n");
  // The script is executed directly, so it needs the execute permission for its owner.
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  config::Set("acme_sh_path", program);
  EXPECT_EQ(Run(), "");
  size_t xs = 0;
  for (const auto& line : test::Lines(log_)) {
    // Finds the second space of the line: a prefix of date and time holds one space inside and one
    // after it, and the message starts behind the latter.
    const size_t at = line.find(' ', line.find(' ') + 1) + 1;  // after the date and time
    const std::string message = line.substr(at);
    // True for a message made up of x alone. An empty message passes as well but adds 0 to the
    // sum.
    if (message.find_first_not_of('x') == std::string::npos) {
      EXPECT_LE(message.size(), 1024u);
      xs += message.size();
    }
  }
  // 3000 bytes need at least three pieces, such as 1024, 1024 and 952. Where the cuts fall depends
  // on how the pipe is read, so only the upper limit and the sum are checked, which shows that
  // nothing is lost or repeated.
  EXPECT_EQ(xs, 3000u);
  // Standard error goes to the same log. The leading space shows that this text starts a message
  // of its own and is not glued to the x characters.
  EXPECT_THAT(log_, HasSubstr(" on stderr\n"));
}

}  // namespace
}  // namespace tarv::certs
