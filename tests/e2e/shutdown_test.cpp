// Stopping and failing the real binary the way a service manager sees it: after SIGTERM the node stops
// accepting, sends the interval's reports once more and exits 0, with every byte counted since the last report
// at the panel (web API) or in its tables (database); start-up failures end with the status that tells a retry
// from a configuration to fix.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "panel/paneldata/paneldata.h"
#include "support/fake_panel.h"
#include "support/loopback_targets.h"
#include "support/mariadb.h"
#include "support/process.h"
#include "support/socks5_client.h"
#include "support/tls_cert.h"
#include "support/trojan_client.h"
#include "support/trojan_program.h"

namespace tarv {
namespace {

using namespace std::chrono_literals;
using test::kTrojanHeaderIPv4;
using test::Socks5Stream;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kUserPassword[] = "pw-one";

std::unique_ptr<test::Process> StartNode(const test::TempDir& dir, const std::string& conf) {
  return test::Process::Start(
      {.path = TARV_BINARY, .args = {"-c", conf, "-b", dir.Write("blockList", ""), "-d", dir / "dns.yml"}});
}

// A fake SSPanel-UIM panel with one Trojan node on `port` and one user.
void ScriptPanel(test::FakePanel& panel, uint16_t port) {
  panel.On("GET", "/mod_mu/nodes/1/info",
           test::FakePanel::Json(fmt::format(R"({{"ret":1,"data":{{"node_speedlimit":0,"traffic_rate":1,)"
                                             R"("type":"trojan","server":"127.0.0.1;port={}"}}}})",
                                             port)));
  boost::json::array users;
  users.push_back({{"id", 1},
                   {"sha224uuid", panel::paneldata::PasswordToTrojanAuthStr(kUserPassword)},
                   {"uuid", ""},
                   {"passwd", kUserPassword},
                   {"u", 0},
                   {"d", 0},
                   {"node_speedlimit", 0},
                   {"node_connector", 0}});
  panel.On("GET", "/mod_mu/users",
           test::FakePanel::Json(boost::json::serialize(boost::json::object{{"ret", 1}, {"data", users}})));
  panel.On("GET", "/mod_mu/func/detect_rules", test::FakePanel::Json(R"({"ret":1,"data":[]})"));
  panel.On("GET", "/mod_mu/func/block_ip", test::FakePanel::Json(R"({"ret":1,"data":[]})"));
  for (const char* path :
       {"/mod_mu/users/traffic", "/mod_mu/users/aliveip", "/mod_mu/users/detectlog", "/mod_mu/nodes/1/info"})
    panel.On("POST", path, test::FakePanel::Json(R"({"ret":1,"data":"ok"})"));
}

std::string WebConf(const test::TempDir& dir, const test::FakePanel& panel, const test::TestCert& cert,
                    const std::string& extra = "", const std::string& name = "tarv.conf") {
  return dir.Write(name, "type=sspanel-uim\nserver_type=trojan\nwebapi_url=" + panel.BaseUrl() +
                             "\nwebapi_mukey=node-key\nnode_id=1\ncheck_interval=30\nlisten=127.0.0.1\nallowed_"
                             "networks=127.0.0.2/31,127.0.0.4/32\n"
                             "default_dns=127.0.0.1\ncert_file=" +
                             cert.certFile + "\nkey_file=" + cert.keyFile + "\n" + extra);
}

// Sums the traffic reports for user 1.
std::pair<int64_t, int64_t> Reported(const test::FakePanel& panel) {
  int64_t u = 0, d = 0;
  for (const auto& r : panel.Requests("POST", "/mod_mu/users/traffic")) {
    const boost::json::value body = boost::json::parse(r.Body);
    for (const auto& row : body.at("data").as_array()) {
      if (row.at("user_id").to_number<int64_t>() != 1) continue;
      u += row.at("u").to_number<int64_t>();
      d += row.at("d").to_number<int64_t>();
    }
  }
  return {u, d};
}

class WebShutdown : public ::testing::Test {
 protected:
  void SetUp() override {
    cert_ = test::MakeSelfSignedCert(dir_.path());
    port_ = test::FreeTcpPort();
    ScriptPanel(panel_, port_);
  }
  void Start(const std::string& extra = "") {
    node_ = StartNode(dir_, WebConf(dir_, panel_, cert_, extra));
    ASSERT_TRUE(node_->WaitForStderr("Trojan start at 127.0.0.1:" + std::to_string(port_), 30s)) << node_->Stderr();
    auto client = test::StartTrojanClient(dir_, {.nodePort = port_, .password = kUserPassword});
    client_ = std::move(client.process);
    socks_ = client.socks;
  }

  test::TempDir dir_;
  test::FakePanel panel_;
  test::TestCert cert_;
  test::TcpEchoTarget echo_{"127.0.0.2"};
  uint16_t port_ = 0;
  uint16_t socks_ = 0;
  std::unique_ptr<test::Process> node_;
  std::unique_ptr<test::Process> client_;
};

// With check_interval 30 no interval report comes before the signal: everything arrives in the final one, the
// bytes of a connection still open at the signal included.
TEST_F(WebShutdown, SigtermSendsEveryCountedByteAndExitsZero) {
  Start();
  const std::string payload(250001, 'p');
  Socks5Stream open(socks_, echo_.ip(), echo_.port());
  ASSERT_TRUE(open.Write(payload));
  ASSERT_EQ(open.ReadN(payload.size()).size(), payload.size());
  std::this_thread::sleep_for(1s);
  ASSERT_EQ(panel_.Count("POST", "/mod_mu/users/traffic"), 0u);

  node_->Signal(SIGTERM);
  const auto status = node_->Wait(15s);
  ASSERT_TRUE(status) << node_->Stderr();
  EXPECT_EQ(status->code, 0) << node_->Stderr();
  const auto [u, d] = Reported(panel_);
  EXPECT_EQ(u, kTrojanHeaderIPv4 + int64_t(payload.size())) << node_->Stderr();
  EXPECT_EQ(d, int64_t(payload.size()));
  // The final cycle's reports, traffic first; the node accepts nobody any more.
  const auto posts = panel_.Requests();
  ASSERT_FALSE(posts.empty());
  EXPECT_EQ(posts.back().Path, "/mod_mu/nodes/1/info");
  EXPECT_FALSE(test::WaitForTcpPort(port_, 200ms));
  EXPECT_THAT(node_->Stderr(), Not(HasSubstr("node-key")));
}

// A panel that does not answer the last report: shutdown_timeout bounds the wait, and a second signal does not
// wait even that long.
TEST_F(WebShutdown, HangingPanelIsWaitedForAtMostTheTimeoutAndASecondSignalEndsAtOnce) {
  panel_.On("POST", "/mod_mu/users/traffic", test::Reply{.Hang = true});
  Start("shutdown_timeout=2\n");
  {
    Socks5Stream s(socks_, echo_.ip(), echo_.port());
    ASSERT_TRUE(s.Write("x"));
    ASSERT_EQ(s.ReadN(1), "x");
  }
  node_->Signal(SIGTERM);
  auto status = node_->Wait(15s);
  ASSERT_TRUE(status) << node_->Stderr();
  EXPECT_EQ(status->code, 0);
  EXPECT_THAT(node_->Stderr(), HasSubstr("final report not finished after 2 s: going on without it"));

  Start("shutdown_timeout=60\n");
  {
    Socks5Stream s(socks_, echo_.ip(), echo_.port());
    ASSERT_TRUE(s.Write("x"));
    ASSERT_EQ(s.ReadN(1), "x");
  }
  const size_t hanging = panel_.Count("POST", "/mod_mu/users/traffic");
  node_->Signal(SIGTERM);
  ASSERT_TRUE(panel_.WaitFor("POST", "/mod_mu/users/traffic", 10s, hanging + 1)) << node_->Stderr();
  node_->Signal(SIGINT);
  status = node_->Wait(10s);
  ASSERT_TRUE(status) << node_->Stderr();
  EXPECT_EQ(status->code, 128 + SIGINT);
}

// Database mode: the final report's rows are written before the process exits.
TEST(DbShutdown, SigtermWritesEveryCountedByteToTheTables) {
  test::MariaDb db;
  db.ExecFile(test::SSPanelSchemaPath());
  test::TempDir dir;
  const uint16_t port = test::FreeTcpPort();
  db.Exec(fmt::format(
      "INSERT INTO ss_node (id, name, type, server, traffic_rate, node_class, node_speedlimit, node_group, "
      "node_bandwidth, node_bandwidth_limit) VALUES (3, 'e2e', 14, '127.0.0.1;port={0}', 1, 0, 0, 0, 0, 0);"
      "INSERT INTO user (id, passwd, uuid, transfer_enable, class, node_group, node_speedlimit, node_connector) "
      "VALUES (7, 's3cret-pass', NULL, 1073741824, 0, 0, 0, 0);",
      port));
  const auto cert = test::MakeSelfSignedCert(dir.path());
  const std::string conf = dir.Write(
      "tarv.conf",
      fmt::format(
          "type=sspanel-uim\napi=db\nserver_type=trojan\nnode_id=3\ndb_host=127.0.0.1\n"
          "db_port={}\ndb_name={}\ndb_user={}\ndb_password={}\ncert_file={}\nkey_file={}\n"
          "listen=127.0.0.1\nallowed_networks=127.0.0.2/31,127.0.0.4/32\ncheck_interval=30\ndefault_dns=127.0.0.1\n",
          db.Port(), db.Database(), db.User(), db.Password(), cert.certFile, cert.keyFile));
  auto node = StartNode(dir, conf);
  ASSERT_TRUE(node->WaitForStderr("Trojan start at 127.0.0.1:" + std::to_string(port), 30s)) << node->Stderr();
  // The name UUID of "7|s3cret-pass": the Trojan password the node derives for a user row without uuid.
  auto client = test::StartTrojanClient(dir, {.nodePort = port, .password = "e5b86c67-e657-3a26-832b-61db9ae63375"});
  const uint16_t socks = client.socks;
  test::TcpEchoTarget echo("127.0.0.2");
  const std::string payload(200003, 'q');
  {
    Socks5Stream s(socks, echo.ip(), echo.port());
    ASSERT_TRUE(s.Write(payload));
    ASSERT_EQ(s.ReadN(payload.size()).size(), payload.size());
  }
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(db.Query("SELECT 1 FROM user_traffic_log").empty());

  node->Signal(SIGTERM);
  const auto status = node->Wait(15s);
  ASSERT_TRUE(status) << node->Stderr();
  EXPECT_EQ(status->code, 0) << node->Stderr();
  const auto rows = db.Query("SELECT SUM(u), SUM(d) FROM user_traffic_log WHERE user_id = 7");
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_TRUE(rows[0][0] && rows[0][1]) << node->Stderr();
  EXPECT_EQ(std::stoll(*rows[0][0]), kTrojanHeaderIPv4 + int64_t(payload.size()));
  EXPECT_EQ(std::stoll(*rows[0][1]), int64_t(payload.size()));
  EXPECT_THAT(node->Stderr(), Not(HasSubstr(db.Password())));
}

// A listening socket that holds a port, the way another program would.
class HeldPort {
 public:
  HeldPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 1) != 0) {
      throw std::runtime_error("cannot hold a port");
    }
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~HeldPort() { ::close(fd_); }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// 75: a retry may succeed; 78: the configuration must change first. Each failure names what to look at.
TEST(StartFailure, ExitStatusTellsRetryFromRefusal) {
  HeldPort held;
  test::FakePanel panel;
  ScriptPanel(panel, held.port());
  test::TempDir dir;
  const auto cert = test::MakeSelfSignedCert(dir.path());
  const struct {
    const char* name;
    std::string conf;
    int status;
    std::string line;
  } cases[] = {
      {"port in use", WebConf(dir, panel, cert, "", "busy.conf"), 75,
       fmt::format("start server failed: listen tcp 127.0.0.1:{}: Address already in use", held.port())},
      {"key file not set", WebConf(dir, panel, {cert.certFile, ""}, "", "nokey.conf"), 78,
       "key_file is empty: cert_file and key_file go together"},
      // Without files a TLS node obtains its certificate first: the panel must tell whether the node uses TLS.
      {"panel unreachable",
       dir.Write("unreachable.conf", "server_type=trojan\nnode_id=1\nwebapi_mukey=k\ncert_domain=node.example\n"
                                     "webapi_url=http://127.0.0.1:" +
                                         std::to_string(test::FreeTcpPort()) + "/\n"),
       75, "apply cert failed: Get \"http://127.0.0.1:"},
      {"server kind unknown", WebConf(dir, panel, cert, "server_type=Trojan\n", "kind.conf"), 78,
       "Unknown server_type: Trojan"},
  };
  for (const auto& c : cases) {
    auto r = test::Run({.path = TARV_BINARY, .args = {"-c", c.conf, "-b", dir / "none", "-d", dir / "none.yml"}});
    EXPECT_FALSE(r.timedOut) << c.name;
    EXPECT_EQ(r.status.code, c.status) << c.name << "\n" << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.line)) << c.name;
  }
}

}  // namespace
}  // namespace tarv
