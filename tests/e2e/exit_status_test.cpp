// What an operator gets wrong, through the real binary: a start exits 78 (refused: a service manager must not
// restart it) for what only a changed configuration mends and 75 for what may pass by itself, names the cause
// in the operator's words, and `tarv -test` finds the same cause and fails too.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "support/eventually.h"
#include "support/fake_panel.h"
#include "support/net_clients.h"
#include "support/prom_text.h"
#include "support/mariadb.h"
#include "support/process.h"
#include "support/socks5_client.h"
#include "support/tls_cert.h"

namespace tarv {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

struct Outcome {
  test::RunResult start;
  test::RunResult check;
};

// Runs a start and `-test` on the same configuration. The file is written only when `conf` is given.
Outcome StartAndCheck(const test::TempDir& dir, const std::string& name, const std::optional<std::string>& conf) {
  const std::string path = conf ? dir.Write(name, *conf) : dir / name;
  Outcome o;
  for (bool check : {false, true}) {
    std::vector<std::string> args = {"-c", path, "-b", dir / "blockList", "-d", dir / "dns.yml"};
    if (check) args.insert(args.begin(), "-test");
    auto r = test::Run({.path = TARV_BINARY, .args = args, .unsetEnv = {"type", "node_id", "webapi_url"}}, 30s);
    EXPECT_FALSE(r.timedOut) << name << "\n" << r.err;
    (check ? o.check : o.start) = std::move(r);
  }
  return o;
}

TEST(ExitStatus, EachCauseHasItsStatusAndTestAgrees) {
  test::FakePanel panel;
  panel.On("GET", "/mod_mu/nodes/1/info", test::Reply{.Status = 401, .Body = R"({"ret":0,"data":"key invalid"})"});
  panel.On("GET", "/mod_mu/nodes/2/info", test::Reply{.Status = 403, .Body = "forbidden"});
  panel.On("GET", "/mod_mu/nodes/3/info", test::Reply{.Status = 502, .Body = "bad gateway"});
  test::MariaDb db;
  test::TempDir dir;
  const auto cert = test::MakeSelfSignedCert(dir.path());
  const std::string locked = test::WritePassphraseProtectedKey(cert.keyFile, dir / "locked.key", "secret words");
  const std::string files = "cert_file=" + cert.certFile + "\nkey_file=" + cert.keyFile + "\n";
  // A Trojan node of the panel above, with certificate files (no certificate step) unless a case says otherwise.
  auto web = [&](int node, const std::string& extra) {
    return fmt::format("server_type=trojan\nwebapi_url={}\nwebapi_mukey=the-node-key\nnode_id={}\ncheck_interval=60\n",
                       panel.BaseUrl(), node) +
           extra;
  };
  auto database = [&](const std::string& extra) {
    return fmt::format("api=db\nserver_type=trojan\nnode_id=1\ndb_host=127.0.0.1\ndb_port={}\ndb_user={}\n"
                       "check_interval=60\n",
                       db.Port(), db.User()) +
           files + extra;
  };
  const uint16_t closed = test::FreeTcpPort();
  const struct {
    const char* name;
    std::optional<std::string> conf;  // nullopt: the file does not exist
    int status;
    std::string line;       // in the start's log and in -test's findings
    std::string checkLine;  // in -test's findings when they say it otherwise
  } cases[] = {
      {"no file", std::nullopt, 78, "No such file or directory"},
      {"empty webapi_url", "server_type=trojan\nwebapi_mukey=k\nnode_id=1\n" + files, 78,
       "webapi_url is empty: the panel cannot be reached"},
      {"webapi_url without a scheme", "webapi_url=127.0.0.1:34243\nwebapi_mukey=k\nnode_id=1\n" + files, 78,
       "webapi_url has no scheme: write http://… or https://…"},
      {"wrong key (401)", web(1, files), 78, "the panel refused webapi_mukey for node 1"},
      {"wrong key (403)", web(2, files), 78, "the panel refused webapi_mukey for node 2"},
      // Without files the certificate step asks the panel first: the same refusal, not "apply cert failed" 75.
      {"wrong key before the certificate step", web(1, "cert_domain=node.example\n"), 78,
       "the panel refused webapi_mukey for node 1"},
      {"panel failing (502)", web(3, files), 75, "HTTP status 502"},
      {"panel unreachable", fmt::format("webapi_url=http://127.0.0.1:{}/\nwebapi_mukey=k\nnode_id=1\n", closed) + files,
       75, fmt::format("127.0.0.1:{}", closed)},
      {"unknown type, no certificate files", web(1, "type=sspanel\ncert_domain=node.example\n"), 78,
       "Unknown type: sspanel", "type = \"sspanel\" is not known (one of: sspanel-uim, v2board,"},
      {"api of another name", web(1, files + "api=mysql\n"), 78, "api = \"mysql\" is not known (one of: webapi, db)"},
      {"unknown server_type", web(1, files + "server_type=vmess\n"), 78, "Unknown server_type: vmess",
       "server_type = \"vmess\" is not known (one of: v2ray, trojan, ss)"},
      {"db_port out of range", database(fmt::format("db_name={}\ndb_password={}\ndb_port=99999\n", db.Database(),
                                                    db.Password())),
       78, "db_port = \"99999\" is out of range: a port is 1 to 65535"},
      {"api = db without db_host", "api=db\nserver_type=trojan\nnode_id=1\ndb_name=x\n" + files, 78,
       "db_host is empty: the panel database cannot be reached"},
      {"database password wrong (1045)", database(fmt::format("db_name={}\ndb_password=wrong\n", db.Database())), 78,
       fmt::format("the panel database refused db_user {}: check db_user and db_password", db.User())},
      {"database not granted (1044)", database(fmt::format("db_name=no_such_db\ndb_password={}\n", db.Password())), 78,
       fmt::format("the panel database refused db_user {} access to db_name no_such_db", db.User())},
      {"listen not an address", web(1, files + "listen=127.0.0.l\n"), 78,
       "listen = \"127.0.0.l\" is not an IP address"},
      {"interval with a unit", web(1, files + "check_interval=60s\n"), 78,
       "check_interval = \"60s\" is not a whole number: write digits only, for example 100"},
      {"switch of another word", web(1, files + "proxy_protocol=yes\n"), 78,
       "proxy_protocol = \"yes\" is not a switch: write true or false"},
      {"key with a pass phrase", web(1, "cert_file=" + cert.certFile + "\nkey_file=" + locked + "\n"), 78,
       "key_file " + locked + " is protected by a pass phrase"},
      {"certificate setting missing", web(1, "cert_file=" + cert.certFile + "\n"), 78,
       "key_file is empty: cert_file and key_file go together"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto o = StartAndCheck(dir, std::string("case.conf"), c.conf);
    EXPECT_EQ(o.start.status.code, c.status) << o.start.err;
    EXPECT_THAT(o.start.err, HasSubstr(c.line));
    EXPECT_EQ(o.check.status.code, 1) << o.check.out << o.check.err;
    EXPECT_THAT(o.check.out, HasSubstr(c.checkLine.empty() ? c.line : c.checkLine)) << o.check.out;
    // Never an internal function name, never a secret.
    for (const auto& text : {o.start.err, o.check.out}) {
      EXPECT_THAT(text, Not(HasSubstr("parseSSPanelServer")));
      EXPECT_THAT(text, Not(HasSubstr("the-node-key")));
      EXPECT_THAT(text, Not(HasSubstr(db.Password())));
    }
  }
}

// What starts all the same but must not go unnoticed: an octal number, a file of unknown keys, a certificate
// about to expire. The start logs each as a warning (journald's "<4>", standard error being no terminal here),
// -test prints the same and passes, and log_level = warn leaves out the info lines but not these.
TEST(StartWarnings, OctalUnknownKeysAndExpiringCertificateAreToldAndStillStart) {
  test::TempDir dir;
  const uint16_t port = test::FreeTcpPort();
  const uint16_t metricsPort = test::FreeTcpPort();
  test::FakePanel panel;
  panel.On("GET", "/mod_mu/nodes/1/info",
           test::FakePanel::Json(fmt::format(R"({{"ret":1,"data":{{"node_speedlimit":0,"traffic_rate":1,)"
                                             R"("type":"trojan","server":"127.0.0.1;port={}"}}}})",
                                             port)));
  for (const char* path : {"/mod_mu/users", "/mod_mu/func/detect_rules", "/mod_mu/func/block_ip"})
    panel.On("GET", path, test::FakePanel::Json(R"({"ret":1,"data":[]})"));
  panel.On("POST", "/mod_mu/nodes/1/info", test::FakePanel::Json(R"({"ret":1,"data":"ok"})"));
  const auto soon = test::MakeSelfSignedCert(dir.path(), "localhost", "soon", 3 * 86400 - 60);
  std::string junk;
  for (int i = 0; i < 25; ++i) junk += fmt::format("junk_setting_{} = x\n", i);
  const std::string conf = dir.Write(
      "tarv.conf", fmt::format("server_type=trojan\nwebapi_url={}\nwebapi_mukey=k\nnode_id=01\ncheck_interval=60\n"
                               "listen=127.0.0.1\ncert_file={}\nkey_file={}\nmetrics_listen=127.0.0.1:{}\n"
                               "log_level=warn\n{}",
                               panel.BaseUrl(), soon.certFile, soon.keyFile, metricsPort, junk));
  const std::vector<std::string> warnings = {
      "node_id = \"01\" has a leading 0 and is read as an octal number: 1",
      "5 more unknown keys ignored (25 in all)",
      "cert_file " + soon.certFile + " expires in 2 days (71 hours)",
  };
  const std::vector<std::string> args = {"-c", conf, "-b", dir / "blockList", "-d", dir / "dns.yml"};

  std::vector<std::string> checkArgs = args;
  checkArgs.insert(checkArgs.begin(), "-test");
  const auto check = test::Run({.path = TARV_BINARY, .args = checkArgs});
  EXPECT_EQ(check.status.code, 0) << check.out << check.err;
  for (const auto& w : warnings) EXPECT_THAT(check.out, HasSubstr("warning: " + w)) << check.out;

  auto node = test::Process::Start({.path = TARV_BINARY, .args = args});
  test::HttpReply page;
  ASSERT_TRUE(test::Eventually(
      [&] {
        try {
          page = test::HttpGet(metricsPort, "/metrics");
        } catch (const std::exception&) {
          return false;  // not listening yet
        }
        return page.status == 200;
      },
      30s, 100ms))
      << node->Stderr();
  const auto metrics = test::ParsePromText(page.body);
  ASSERT_TRUE(metrics) << metrics.error();
  const double notAfter = metrics->Get("tarv_certificate_expiry_timestamp_seconds");
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_NEAR(notAfter, now + 3 * 86400 - 60, 120) << page.body;

  const std::string err = node->Stderr();
  const auto lines = test::Lines(err);
  for (const auto& w : warnings) {
    auto line = std::find_if(lines.begin(), lines.end(), [&](const auto& l) { return l.find(w) != std::string::npos; });
    ASSERT_NE(line, lines.end()) << w << "\n" << err;
    EXPECT_TRUE(line->starts_with("<4>")) << *line;
  }
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const auto& l) { return l.find("config warning: unknown key junk_setting_") != std::string::npos; }),
            20);
  // Info lines after the configuration was read are below log_level warn; before it they all show.
  EXPECT_THAT(err, HasSubstr("<6>"));
  EXPECT_THAT(err, Not(HasSubstr("Trojan start at")));
  EXPECT_THAT(err, Not(HasSubstr("\x1b[")));
}

}  // namespace
}  // namespace tarv
