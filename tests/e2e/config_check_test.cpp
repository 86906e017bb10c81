// `tarv -test` on the real binary: one finding per line, exit 0 when the node would start and 1 otherwise,
// no server started, no report sent, no secret printed.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_node_panels.h"
#include "support/fake_panel.h"
#include "support/mariadb.h"
#include "support/process.h"
#include "support/socks5_client.h"
#include "support/tls_cert.h"

namespace tarv {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

test::RunResult Check(const test::TempDir& dir, const std::string& conf) {
  auto r = test::Run(
      {.path = TARV_BINARY,
       .args = {"-test", "-c", dir.Write("tarv.conf", conf), "-b", dir / "blockList", "-d", dir / "dns.yml"}});
  EXPECT_FALSE(r.timedOut) << r.err;
  return r;
}

TEST(ConfigCheck, NodeThatWouldStartPassesWithoutStartingOrReporting) {
  test::FakePanel panel;
  const uint16_t port = test::FreeTcpPort();
  panel.On("GET", "/mod_mu/nodes/1/info",
           test::FakePanel::Json(fmt::format(R"({{"ret":1,"data":{{"node_speedlimit":0,"traffic_rate":1,)"
                                             R"("server":"127.0.0.1;port={}"}}}})",
                                             port)));
  test::TempDir dir;
  const auto cert = test::MakeSelfSignedCert(dir.path());
  auto r = Check(dir, "server_type=trojan\nwebapi_url=" + panel.BaseUrl() +
                          "\nwebapi_mukey=node-key-secret\n"
                          "node_id=1\ncheck_interval=60\nlisten=127.0.0.1\ncert_file=" +
                          cert.certFile + "\nkey_file=" + cert.keyFile + "\n");
  EXPECT_EQ(r.status.code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "ok: the panel answers for node 1\nconfiguration check passed: the node would start\n");
  // Only the node record was read: no status, no traffic, no server.
  for (const auto& req : panel.Requests()) EXPECT_EQ(req.Method, "GET") << req.ToString();
  EXPECT_FALSE(test::WaitForTcpPort(port, std::chrono::milliseconds(100)));
  EXPECT_THAT(r.out + r.err, Not(HasSubstr("node-key-secret")));
}

// The bad input an operator brings: a value to reconsider, a certificate that is not there, a panel that
// does not answer. Each is its own line; nothing crashes; the key never shows.
TEST(ConfigCheck, EachProblemOnItsOwnLineAndExitOne) {
  test::TempDir dir;
  const uint16_t closed = test::FreeTcpPort();
  auto r = Check(dir, fmt::format("server_type=trojan\nwebapi_url=http://127.0.0.1:{}/\nwebapi_mukey=node-key-secret\n"
                                  "node_id=1\ncheck_interval=5\ncert_file={}\nkey_file={}\nnote_id=2\n",
                                  closed, dir / "node.crt", dir / "node.key"));
  EXPECT_EQ(r.status.code, 1) << r.out << r.err;
  const auto lines = test::Lines(r.out);
  EXPECT_THAT(lines, ::testing::Contains("warning: check_interval = 5: below 10 seconds the panel is asked very often"));
  EXPECT_THAT(lines, ::testing::Contains("warning: unknown key note_id: ignored; did you mean node_id?"));
  EXPECT_THAT(lines,
              ::testing::Contains(fmt::format("error: cert_file {}: No such file or directory", dir / "node.crt")));
  EXPECT_THAT(lines, ::testing::Contains(::testing::StartsWith(fmt::format(
                         "error: panel: no node 1 from it: Get \"http://127.0.0.1:{}/mod_mu/nodes/1/info", closed))));
  EXPECT_EQ(lines.back(), "configuration check failed: the node would not start");
  EXPECT_THAT(r.out + r.err, Not(HasSubstr("node-key-secret")));
}

// The other web panels: each is asked the way its driver asks it, and what its driver refuses is an error.
TEST(ConfigCheck, OtherPanelKindsAreAskedOrRefusedLikeTheirDrivers) {
  test::FakeNodeApi nodeApi("v2ray", 4, "node-key-secret");
  nodeApi.SetNode({{"v2_port", 10086}});
  test::FakeDjPanel dj("node-key-secret");
  dj.SetConfig(R"({"inbounds":[{},{"port":443,"protocol":"vmess"}]})");
  struct Case {
    std::string conf;
    int status;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"type=vnetpanel\nnode_id=4\nwebapi_url=" + nodeApi.BaseUrl(), 0, "ok: the panel answers for node 4"},
      {"type=proxypanel\nnode_id=4\nwebapi_url=" + nodeApi.BaseUrl(), 0, "ok: the panel answers for node 4"},
      {"type=proxypanel\nnode_id=4\napi=db\nwebapi_url=" + nodeApi.BaseUrl(), 1,
       "error: not support db for proxypanel"},
      {"type=vnetpanel\nnode_id=4\nserver_type=ss\nwebapi_url=" + nodeApi.BaseUrl(), 1,
       "error: not support type ss yet"},
      {"type=dj\nwebapi_url=" + dj.BaseUrl(), 0, "ok: the panel answers with the node's configuration"},
  };
  test::TempDir dir;
  const auto cert = test::MakeSelfSignedCert(dir.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conf);
    auto r = Check(dir, c.conf + "\nwebapi_mukey=node-key-secret\ncheck_interval=60\ncert_file=" + cert.certFile +
                            "\nkey_file=" + cert.keyFile + "\n");
    EXPECT_EQ(r.status.code, c.status) << r.out << r.err;
    EXPECT_THAT(test::Lines(r.out), ::testing::Contains(c.line)) << r.out;
    EXPECT_THAT(r.out + r.err, Not(HasSubstr("node-key-secret")));
  }
  // Nothing but reads.
  for (const auto& req : nodeApi.Http().Requests()) EXPECT_EQ(req.Method, "GET") << req.ToString();
  EXPECT_EQ(dj.Http().Count("POST", "/sub_server/submit_info"), 0u);
}

// Database mode: a wrong password is named as a login failure at host:port, never as a missing node, and the
// password is not printed.
TEST(ConfigCheck, DatabaseLoginFailureNamesTheServerNotAMissingNode) {
  test::MariaDb db;
  test::TempDir dir;
  auto r = Check(dir, fmt::format("api=db\nserver_type=ss\nnode_id=3\ndb_host=127.0.0.1\ndb_port={}\ndb_name={}\n"
                                  "db_user={}\ndb_password=wrong-password-secret\ncheck_interval=60\n",
                                  db.Port(), db.Database(), db.User()));
  EXPECT_EQ(r.status.code, 1) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr(fmt::format("error: panel database: no node 3 from it: Error 1045")));
  EXPECT_THAT(r.out, HasSubstr(fmt::format("(MySQL server 127.0.0.1:{})", db.Port())));
  EXPECT_THAT(r.out + r.err, Not(HasSubstr("not exist")));
  EXPECT_THAT(r.out + r.err, Not(HasSubstr("wrong-password-secret")));
}

}  // namespace
}  // namespace tarv
