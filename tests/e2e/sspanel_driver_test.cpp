// The real binary with the SSPanel-UIM driver: side files at start-up and a panel that cannot be reached.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/process.h"
#include "support/tls_cert.h"

namespace tarv {
namespace {

using ::testing::HasSubstr;

// The message part of each standard-logger line (after "<6>yyyy/mm/dd hh:mm:ss ": not a terminal, so each line
// begins with its syslog level).
std::vector<std::string> Messages(const std::string& err) {
  std::vector<std::string> out;
  for (const auto& line : test::Lines(err)) out.push_back(line.size() > 23 ? line.substr(23) : line);
  return out;
}

TEST(SSPanelDriver, UnreachablePanelAtStartLogsHeadlineAndEachFetchThenExits75) {
  test::TempDir dir;
  const auto cert = test::MakeSelfSignedCert(dir.path());
  const std::string conf = dir.Write("tarv.conf",
                                     "type=sspanel-uim\n"
                                     "server_type=trojan\n"
                                     "webapi_url=http://127.0.0.1:1/\n"  // nothing listens on port 1
                                     "webapi_mukey=secret\n"
                                     "node_id=3\n"
                                     // Configured files keep the certificate step from asking the panel first.
                                     "cert_file=" + cert.certFile + "\nkey_file=" + cert.keyFile + "\n");
  const std::string blockList = dir.Write("blockList", "keyword:bittorrent\n\n# comment\ndomain:example.com # ads\n");
  const std::string dns = dir.Write("dns.yml", "8.8.8.8: [domain:example.org]\ndns.example.org: [full:a.com]\n");
  auto r = test::Run({.path = TARV_BINARY, .args = {"-c", conf, "-b", blockList, "-d", dns}});
  ASSERT_FALSE(r.timedOut) << r.err;
  EXPECT_EQ(r.status.code, 75) << r.err;  // may pass by itself: a service manager retries

  const auto messages = Messages(r.err);
  const std::vector<std::string> sideFiles = {"Load blockList success, rule num: 2",
                                              "dns ip dns.example.org is invalid", "Load dns config file success: 1",
                                              "Is Docker: false"};
  auto it = std::search(messages.begin(), messages.end(), sideFiles.begin(), sideFiles.end());
  EXPECT_NE(it, messages.end()) << r.err;

  auto headline = std::find(messages.begin(), messages.end(), "Get SSPanel node info failed");
  ASSERT_NE(headline, messages.end()) << r.err;
  // Then one line per failed fetch, and nothing else.
  std::vector<std::string> errors(headline + 1, messages.end());
  ASSERT_EQ(errors.size(), 4u) << r.err;
  for (const char* path : {"mod_mu/nodes/3/info", "mod_mu/users", "mod_mu/func/detect_rules", "mod_mu/func/block_ip"}) {
    EXPECT_EQ(std::count_if(errors.begin(), errors.end(),
                            [&](const std::string& e) { return e.find(path) != std::string::npos; }),
              1)
        << path << "\n"
        << r.err;
  }
  EXPECT_THAT(r.err, ::testing::Not(HasSubstr("secret")));  // the key never reaches the log
}

TEST(SSPanelDriver, MissingSideFilesDoNotStopStartUp) {
  test::TempDir dir;
  // A VMess node with force_close_ssl needs no certificate, so start-up goes on to the type.
  const std::string conf = dir.Write("tarv.conf", "type=none\nforce_close_ssl=true\n");
  auto r = test::Run({.path = TARV_BINARY, .args = {"-c", conf, "-b", dir / "blockList", "-d", dir / "dns.yml"}});
  EXPECT_EQ(r.status.code, 78);  // the unknown type, not the side files
  EXPECT_THAT(r.err,
              HasSubstr("Load block list file failed: open " + (dir / "blockList") + ": No such file or directory\n"));
  EXPECT_THAT(r.err, HasSubstr("Load dns config failed: open " + (dir / "dns.yml") + ": No such file or directory\n"));
  EXPECT_THAT(r.err, HasSubstr("Unknown type: none"));
}

}  // namespace
}  // namespace tarv
