// The real binary as a node of the VNetPanel family: a VNetPanel VMess node driven by Debian's `v2ray`, a
// ProxyPanel Trojan node driven by Debian's `trojan`, both against a fake of the node API that records what
// the panel receives; and the combinations the two panels refuse.
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "panel/paneldata/paneldata.h"
#include "support/eventually.h"
#include "support/fake_node_panels.h"
#include "support/fake_ntp.h"
#include "support/loopback_targets.h"
#include "support/process.h"
#include "support/socks5_client.h"
#include "support/temp_dir.h"
#include "support/tls_cert.h"
#include "support/trojan_client.h"
#include "support/trojan_program.h"
#include "support/v2ray_program.h"

namespace tarv {
namespace {

using namespace std::chrono_literals;
using test::Echoes;
using test::Eventually;
using test::kTrojanHeaderIPv4;
using test::Socks5Stream;
using ::testing::HasSubstr;
using ::testing::Not;
namespace bj = boost::json;

constexpr char kKey[] = "vnet-node-key";
// The first id is the one the clients use; the second belongs to a user who never connects and
// must not show up in the traffic reports.
constexpr char kUuidOne[] = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr char kUuidTwo[] = "0e4c6f35-5b4b-4b36-9cf5-2b9f1c2d4a7e";
// How long to wait for the node's reports, and how often to look.
constexpr auto kWait = 15s;
constexpr auto kPoll = 50ms;

// The message part of each standard-logger line (after "<6>yyyy/mm/dd hh:mm:ss ": not a terminal, so each line
// begins with its syslog level).
std::vector<std::string> Messages(const std::string& err) {
  std::vector<std::string> out;
  for (const auto& line : test::Lines(err)) out.push_back(line.size() > 23 ? line.substr(23) : line);
  return out;
}

class NodeApiE2E : public ::testing::Test {
 protected:
  void TearDown() override {
    if (node_) {
      EXPECT_THAT(node_->Stderr(), Not(HasSubstr("panic"))) << node_->Stderr();
      EXPECT_THAT(node_->Stderr(), Not(HasSubstr(kKey)));
      // Setting NODE_API_E2E_SHOW_LOG in the environment prints the node's log for passing tests
      // too.
      if (getenv("NODE_API_E2E_SHOW_LOG")) std::cerr << node_->Stderr();
    }
  }

  std::string WriteConf(const std::string& type, const std::string& serverType, const std::string& url,
                        const std::string& extra = "") {
    cert_ = test::MakeSelfSignedCert(dir_.path());
    return dir_.Write(
        "tarv.conf", "type=" + type + "\nserver_type=" + serverType + "\nwebapi_url=" + url + "\nwebapi_mukey=" + kKey +
                         "\nnode_id=3\ncheck_interval=1\nlisten=127.0.0.1\nallowed_networks=127.0.0.2/31,127.0.0.4/32\n"
                         "cert_file=" +
                         cert_.certFile + "\nkey_file=" + cert_.keyFile + "\n" + extra);
  }

  // The panel must have its node, users and rules before this is called, as the node fetches them
  // at start. The text in started is the log line that shows the server is listening.
  void StartNode(test::FakeNodeApi& panel, const std::string& type, const std::string& serverType,
                 const std::string& started) {
    // vmess_aead=true goes with the alterId of 0 that StartV2ray gives its client, which makes
    // v2ray use the AEAD form of the VMess header. Trojan nodes get the setting as well.
    const std::string conf = WriteConf(type, serverType, panel.BaseUrl(), "vmess_aead=true\n");
    node_ = test::Process::Start({.path = TARV_BINARY,
                                  .args = {"-c", conf, "-b", dir_.Write("blockList", ""), "-d", dir_ / "dns.yml"},
                                  .env = {{"TARV_NTP_SERVERS", "127.0.0.1:" + std::to_string(ntp_.Port())}}});
    ASSERT_TRUE(node_->WaitForStderr(started, 30s)) << node_->Stderr();
  }

  // sendThrough sets the address the client connects from. Linux accepts any 127.x.x.x address as
  // a local source, so two clients on one machine can look like two client IPs to the node.
  uint16_t StartV2ray(const std::string& uuid, const std::string& source = "127.0.0.1") {
    auto client = test::StartV2rayClient(dir_, R"({"protocol":"vmess","sendThrough":")" + source +
                                                   R"(","settings":{"vnext":[{"address":"127.0.0.1","port":)" +
                                                   std::to_string(port_) + R"(,"users":[{"id":")" + uuid +
                                                   R"(","alterId":0,"security":"aes-128-gcm"}]}]},"streamSettings":)" +
                                                   test::V2rayStreamSettings("tcp", false, "/") + "}");
    // Keeps the client running until the fixture is destroyed.
    clients_.push_back(std::move(client.process));
    return client.socks;
  }

  uint16_t StartTrojanClient(const std::string& password) {
    auto client = test::StartTrojanClient(dir_, {.nodePort = port_, .password = password, .alpn = true});
    clients_.push_back(std::move(client.process));
    return client.socks;
  }

  // First in the list so that it is destroyed last, after the processes that use its files.
  test::TempDir dir_;
  test::TestCert cert_;
  test::TcpEchoTarget echo_;
  test::FakeNtpServer ntp_;
  uint16_t port_ = test::FreeTcpPort();
  std::unique_ptr<test::Process> node_;
  std::vector<std::unique_ptr<test::Process>> clients_;
};

TEST_F(NodeApiE2E, VNetPanelVMessNodeServesReportsAndHandsTheClientLimitToUsers) {
  // The number 3 must equal the node_id written by WriteConf, since it is part of the request
  // paths.
  test::FakeNodeApi panel("v2ray", 3, kKey);
  // Plain TCP without TLS here must agree with the client's stream settings and with the "VMess
  // TCP" start line waited for below. The users have no limit of their own, so the node's
  // client_limit is what restricts them.
  panel.SetNode({{"speed_limit", 0},
                 {"client_limit", 1},
                 {"v2_alter_id", 0},
                 {"v2_port", port_},
                 {"v2_net", "tcp"},
                 {"v2_path", ""},
                 {"v2_tls", false},
                 {"pem", ""},
                 {"key", ""}});
  panel.SetUsers({bj::object{{"uid", 1}, {"vmess_uid", kUuidOne}, {"speed_limit", 0}},
                  bj::object{{"uid", 2}, {"vmess_uid", kUuidTwo}, {"speed_limit", 0}}});
  // The id 3 returns as rule_id in the trigger report checked further down.
  panel.SetRules("reject", {bj::object{{"id", 3}, {"type", "domain"}, {"pattern", "blocked.test"}}});
  StartNode(panel, "vnetpanel", "v2ray", "VMess TCP start at 127.0.0.1:" + std::to_string(port_));
  // The first node status goes out before the server starts.
  EXPECT_EQ(panel.Http().Count("POST", panel.Path("nodeStatus")), 1u) << node_->Stderr();

  const uint16_t socks = StartV2ray(kUuidOne);
  const std::string payload(100000, 'v');
  {
    // This connection stays open until the end of the block. It occupies the user's single place,
    // without which the second address would be let in.
    Socks5Stream s(socks, echo_.ip(), echo_.port());
    ASSERT_TRUE(Echoes(s, payload)) << node_->Stderr();
    // A second client IP of the same user is one too many: the node's client_limit of 1 applies to every user.
    const uint16_t other = StartV2ray(kUuidOne, "127.0.0.5");
    Socks5Stream refused(other, echo_.ip(), echo_.port());
    refused.Write("second ip");
    // The SOCKS side may accept the connection before the node has decided, so the refusal shows
    // as the stream ending.
    EXPECT_TRUE(refused.Ended());
    ASSERT_TRUE(panel.Http().WaitFor("POST", panel.Path("nodeOnline"), 10s)) << node_->Stderr();
    EXPECT_EQ(panel.Http().Requests("POST", panel.Path("nodeOnline"))[0].Body, R"([{"uid":1,"ip":"127.0.0.1"}])");
  }
  {  // An audit rule hit: the connection ends and the panel hears of it.
    // The name goes to the proxy unresolved, which lets the domain rule match; the test does not
    // need the name to exist.
    Socks5Stream blocked(socks, "blocked.test", echo_.port());
    blocked.Write("x");
    EXPECT_TRUE(blocked.Ended());
  }
  ASSERT_TRUE(panel.Http().WaitFor("POST", panel.Path("trigger"), 10s)) << node_->Stderr();
  // The whole body is compared, so the user, the rule's id and the fixed reason text must all stay
  // as they are.
  EXPECT_EQ(panel.Http().Requests("POST", panel.Path("trigger"))[0].Body, R"({"uid":1,"rule_id":3,"reason":"无"})");
  // VMess counts its chunk framing too: a little more than the payload.
  ASSERT_TRUE(Eventually(
      [&] {
        const int64_t down = panel.ReportedTraffic()[1].second;
        // For the payload of 100000 bytes the download must be at least 100000 and below 100000 *
        // 101 / 100 = 101000, which leaves less than one percent for framing.
        return down >= int64_t(payload.size()) && down < int64_t(payload.size()) * 101 / 100;
      },
      kWait, kPoll))
      << panel.ReportedTraffic()[1].second;
  EXPECT_EQ(panel.ReportedTraffic().count(2), 0u);

  // Checks every request recorded so far, fetches and reports alike: the key travels in a header
  // and the query stays empty.
  for (const auto& req : panel.Http().Requests()) {
    EXPECT_EQ(req.Header("Key"), kKey) << req.ToString();
    EXPECT_FALSE(req.Header("Timestamp").empty()) << req.ToString();
    EXPECT_EQ(req.Query, "") << req.ToString();
  }
  // Looks at the newest status post and pins its number of fields, so a field added to the report
  // has to be counted here.
  const auto status = bj::parse(panel.Http().Requests("POST", panel.Path("nodeStatus")).back().Body).as_object();
  EXPECT_EQ(status.size(), 5u);

  // A panel that turns bad leaves the running server as it was.
  panel.Http().On("GET", panel.Path("userList"), test::FakePanel::Text("<html>maintenance</html>", 503));
  // The log names the JSON error although the reply also has status 503: what fails the update is
  // the HTML body.
  ASSERT_TRUE(node_->WaitForStderr("update error: json:", 10s)) << node_->Stderr();
  // Opened after the failed update, so it needs both the listener and the user list to have
  // survived.
  Socks5Stream still(socks, echo_.ip(), echo_.port());
  EXPECT_TRUE(Echoes(still, "still served")) << node_->Stderr();
}

TEST_F(NodeApiE2E, ProxyPanelTrojanNodeServesAndReportsTraffic) {
  test::FakeNodeApi panel("trojan", 3, kKey);
  // v2_port is a decoy: a Trojan node has to listen on trojan_port, and taking the other field
  // would make it miss the start line waited for below.
  panel.SetNode({{"client_limit", 0}, {"trojan_port", port_}, {"v2_port", 1}, {"v2_tls", true}});
  panel.SetUsers({bj::object{{"uid", 7}, {"password", "pw-seven"}, {"speed_limit", 0}},
                  bj::object{{"uid", 8}, {"password", "pw-eight"}, {"speed_limit", 0}}});
  StartNode(panel, "proxypanel", "trojan", "Trojan start at 127.0.0.1:" + std::to_string(port_));

  // Uses the second user in the list, so that traffic credited to whoever comes first would be
  // noticed.
  const uint16_t socks = StartTrojanClient("pw-eight");
  const std::string payload = "hello through the proxypanel node";
  {
    Socks5Stream s(socks, echo_.ip(), echo_.port());
    ASSERT_TRUE(Echoes(s, payload)) << node_->Stderr();
  }
  const int64_t n = int64_t(payload.size());
  // Trojan adds no framing to the payload, so the figures are exact: with 33 bytes of text, upload
  // is the header plus 33 and download is 33.
  ASSERT_TRUE(
      Eventually([&] { return panel.ReportedTraffic()[8] == std::make_pair(kTrojanHeaderIPv4 + n, n); }, kWait, kPoll))
      << panel.ReportedTraffic()[8].first << "/" << panel.ReportedTraffic()[8].second;
  EXPECT_EQ(panel.ReportedTraffic().count(7), 0u);
  EXPECT_TRUE(panel.Http().WaitFor("POST", panel.Path("nodeStatus"), 10s, 2));  // at start, then every cycle

  // ProxyPanel's replies must say code 200: a refused users fetch is an update error, and serving goes on.
  panel.Http().On("GET", panel.Path("userList"),
                  test::FakePanel::Json(R"({"code":500,"message":"down","data":[{"uid":7,"password":"pw-seven"}]})"));
  ASSERT_TRUE(node_->WaitForStderr("update error: Get users failed: ", 10s)) << node_->Stderr();
  // The refused reply carried this password in its data, so an error message quoting the reply
  // would leak it into the log.
  EXPECT_THAT(node_->Stderr(), Not(HasSubstr("pw-seven")));
  Socks5Stream still(socks, echo_.ip(), echo_.port());
  EXPECT_TRUE(Echoes(still, "still served")) << node_->Stderr();
}

// One combination of settings that must be refused, with the message expected as the last line of
// the log.
struct Refusal {
  const char* type;
  const char* serverType;
  // Added to the end of the configuration as it stands, so it needs its own line break when not
  // empty.
  const char* extra;
  const char* line;
};

TEST_F(NodeApiE2E, RefusedCombinationsEndWithStatus78BeforeAnyRequest) {
  test::FakeNodeApi panel("ss", 3, kKey);
  // The first two cases fail on the database mode, the last two on the server type, and each pair
  // is tried for both panels.
  for (const Refusal& c : {Refusal{"vnetpanel", "v2ray", "api=db\n", "not support db for vnetpanel"},
                           Refusal{"proxypanel", "trojan", "api=db\n", "not support db for proxypanel"},
                           Refusal{"vnetpanel", "ss", "", "not support type ss yet"},
                           Refusal{"proxypanel", "ss", "", "not support type ss yet"}}) {
    SCOPED_TRACE(std::string(c.type) + " " + c.serverType + " " + c.extra);
    auto r = test::Run({.path = TARV_BINARY,
                        .args = {"-c", WriteConf(c.type, c.serverType, panel.BaseUrl(), c.extra), "-b",
                                 dir_.Write("blockList", ""), "-d", dir_ / "dns.yml"},
                        .env = {{"TARV_NTP_SERVERS", "127.0.0.1:" + std::to_string(ntp_.Port())}}});
    ASSERT_FALSE(r.timedOut) << r.err;
    EXPECT_EQ(r.status.code, 78) << r.err;
    // The message is compared whole and must come last, so nothing may be logged after the
    // refusal.
    EXPECT_EQ(Messages(r.err).back(), c.line) << r.err;
  }
  // Checked once after the loop: the four runs share this panel, and none of them may have
  // contacted it.
  EXPECT_EQ(panel.Http().Requests().size(), 0u);
}

// The first fetch fails: ProxyPanel logs its headline, VNetPanel only the errors, one per fetch.
TEST_F(NodeApiE2E, UnreachablePanelAtStartLogsEachFetchAndExits75) {
  // An empty headline means that none is expected for that panel type.
  for (const auto& [type, headline] : std::vector<std::pair<std::string, std::string>>{
           {"vnetpanel", ""}, {"proxypanel", "Get ProxyPanel node info failed"}}) {
    SCOPED_TRACE(type);
    auto r = test::Run({.path = TARV_BINARY,
                        .args = {"-c", WriteConf(type, "v2ray", "http://127.0.0.1:1"), "-b",
                                 dir_.Write("blockList", ""), "-d", dir_ / "dns.yml"},
                        .env = {{"TARV_NTP_SERVERS", "127.0.0.1:" + std::to_string(ntp_.Port())}}});
    ASSERT_FALSE(r.timedOut) << r.err;
    EXPECT_EQ(r.status.code, 75) << r.err;
    const auto messages = Messages(r.err);
    // Needed before taking the last three messages, which would otherwise reach before the start
    // of the list.
    ASSERT_GE(messages.size(), 3u) << r.err;
    std::vector<std::string> errors(messages.end() - 3, messages.end());
    for (const char* path : {"api/v2ray/v1/node/3", "api/v2ray/v1/userList/3", "api/v2ray/v1/nodeRule/3"}) {
      // The order of the three errors is left open. Finding each path in exactly one of three
      // lines shows that every fetch failed and was logged once.
      EXPECT_EQ(std::count_if(errors.begin(), errors.end(),
                              [&](const std::string& e) { return e.find(path) != std::string::npos; }),
                1)
          << path << "\n"
          << r.err;
    }
    // The message just before the three errors: with four messages that is index 0, and with three
    // there is none, so the text is empty.
    const std::string before = messages.size() > 3 ? messages[messages.size() - 4] : "";
    if (headline.empty()) {
      EXPECT_THAT(before, Not(HasSubstr("node info failed"))) << r.err;
    } else {
      EXPECT_EQ(before, headline) << r.err;
    }
    EXPECT_THAT(r.err, Not(HasSubstr(kKey)));
  }
}

}  // namespace
}  // namespace tarv
