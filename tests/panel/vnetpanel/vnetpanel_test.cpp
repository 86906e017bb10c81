// The node API client of VNetPanel and ProxyPanel against a fake of that API: requests, decoding, the two
// panels' differences, conversions and reports.
#include "panel/vnetpanel/vnetpanel.h"

#include <chrono>
#include <regex>
#include <thread>

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "panel/panel.h"
#include "panel/proxypanel/proxypanel.h"
#include "support/fake_node_panels.h"
#include "util/clock.h"
#include "util/config/config.h"
#include "util/network/http.h"

namespace tarv::panel::vnetpanel {
namespace {

using namespace std::chrono_literals;
using test::FakeNodeApi;
using test::FakePanel;
using test::Reply;
using ::testing::HasSubstr;
using ::testing::Not;
namespace bj = boost::json;

constexpr char kKey[] = "node-key-1";
constexpr char kUuid[] = "b831381d-6324-4d53-ad4f-8cda48b30811";

// Returns what f writes to stderr. A failed ASSERT inside f leaves only f, so the lines after the
// CaptureLog call still run. Captures cannot be nested: googletest aborts when a second one starts
// before the first is read.
template <class F>
std::string CaptureLog(F&& f) {
  ::testing::internal::CaptureStderr();
  f();
  return ::testing::internal::GetCapturedStderr();
}

// Each test gets its own fake API, which exists before SetUp runs, so its address can go into the
// configuration there. The node id and key given to the fake must equal node_id and webapi_mukey,
// because the request paths end in 7 and the Key header is compared with kKey.
class NodeApiClient : public ::testing::TestWithParam<Flavor> {
 protected:
  void SetUp() override {
    config::ResetForTest();
    config::Set("webapi_url", panel_.BaseUrl().substr(0, panel_.BaseUrl().size() - 1));  // "/" is added
    config::Set("webapi_mukey", kKey);
    config::Set("node_id", "7");
    config::Set("server_type", "v2ray");
  }
  // The HTTP limits outlive the fixture object. Without this reset, the 500 ms limit that two
  // tests set would also apply to the tests that run after them.
  void TearDown() override {
    util::network::SetHttpLimits({});
    config::ResetForTest();
  }
  Flavor flavor() const { return GetParam(); }

  FakeNodeApi panel_{"v2ray", 7, kKey};
};

// Runs every TEST_P once for each flavor. The lambda supplies the name suffix, which googletest
// requires to be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Panels, NodeApiClient, ::testing::Values(Flavor::kVNetPanel, Flavor::kProxyPanel),
                         [](const auto& info) {
                           return std::string(info.param == Flavor::kVNetPanel ? "VNetPanel" : "ProxyPanel");
                         });

// The node carries a field named "extra" that the client does not know; the fetch must still
// succeed, so a panel may add fields without breaking the decoder.
TEST_P(NodeApiClient, GettersSendKeyAndTimestampAndDecode) {
  panel_.SetNode({{"speed_limit", 2.5},
                  {"client_limit", 3},
                  {"trojan_port", 443},
                  {"v2_alter_id", 4},
                  {"v2_port", 10086},
                  {"v2_net", "ws"},
                  {"v2_path", "/v2"},
                  {"v2_tls", true},
                  {"pem", "P"},
                  {"key", "K"},
                  {"extra", "ignored"}});
  panel_.SetUsers({bj::object{{"uid", 5}, {"vmess_uid", kUuid}, {"speed_limit", 1.5}, {"password", "pw"}}});
  auto node = FetchNode(flavor());
  ASSERT_TRUE(node) << node.error();
  EXPECT_EQ(node->Data.V2Port, 10086);
  EXPECT_EQ(node->Data.V2Net, "ws");
  EXPECT_TRUE(node->Data.V2Tls);
  auto users = FetchUsers(flavor());
  ASSERT_TRUE(users) << users.error();
  ASSERT_EQ(users->size(), 1u);
  EXPECT_EQ((*users)[0].Uid, 5);
  EXPECT_EQ((*users)[0].VmessUid, kUuid);

  // at(0) throws when no request was recorded, which fails the test instead of reading past the
  // end. The empty query shows that neither key nor timestamp travels in the URL.
  const auto req = panel_.Http().Requests("GET", "/api/v2ray/v1/node/7").at(0);
  EXPECT_EQ(req.Query, "");
  EXPECT_EQ(req.HeaderValues("Key"), std::vector<std::string>{kKey});
  const int64_t stamp = std::stoll(req.Header("Timestamp"));
  // Both values are seconds; the five seconds of slack cover the time between sending the request
  // and this check.
  EXPECT_NEAR(stamp, int64_t(util::UnixNow()), 5);
  EXPECT_EQ(panel_.Http().Count("GET", "/api/v2ray/v1/userList/7"), 1u);
}

// VNetPanel uses every reply that decodes; ProxyPanel wants "code" 200.
TEST_P(NodeApiClient, ReplyCodeCountsForProxyPanelOnly) {
  // The last argument becomes "code" in the reply, while the data stays well formed. The outcome
  // therefore depends on that code alone and not on a decoding error.
  panel_.SetNode({{"v2_port", 1}}, 500);
  panel_.SetUsers({bj::object{{"uid", 1}, {"password", "user-secret"}}}, 500);
  panel_.SetRules("reject", {}, 500);
  std::string log = CaptureLog([&] {
    auto node = FetchNode(flavor());
    auto users = FetchUsers(flavor());
    auto rules = FetchDetectRules(flavor());
    if (flavor() == Flavor::kVNetPanel) {
      EXPECT_TRUE(node && users && rules);
    } else {
      // The error may be read only when the result holds no value, so these checks must stop the
      // lambda rather than carry on.
      ASSERT_FALSE(node);
      EXPECT_THAT(node.error(), HasSubstr("Get node failed: "));
      EXPECT_THAT(node.error(), HasSubstr(R"("code":500)"));
      ASSERT_FALSE(users);
      EXPECT_THAT(users.error(), HasSubstr("Get users failed: "));
      EXPECT_FALSE(rules);
    }
  });
  // A refused rule fetch is also written to the log, whereas the node and user failures are
  // checked through their returned error text.
  if (flavor() == Flavor::kProxyPanel) {
    EXPECT_THAT(log, HasSubstr("Get rules failed: "));
  }
  EXPECT_THAT(log, Not(HasSubstr("user-secret")));
}

// Three ways a user list can be unusable: no JSON at all, a uid sent as a string instead of a
// number, and an object where a list belongs. The logged line names the status or the place of the
// fault, such as data[0].uid. The last two bodies hold a password, which must not be copied into
// the log.
TEST_P(NodeApiClient, BadRepliesFailWithALineThatShowsNoSecret) {
  struct Case {
    const char* name;
    Reply reply;
    const char* logged;
  };
  const std::vector<Case> cases = {
      {"not json", FakePanel::Text("<html>Bad Gateway</html>", 502), "Get users failed: HTTP status 502"},
      {"wrong type", FakePanel::Json(R"({"code":200,"data":[{"uid":"1","password":"user-secret"}]})"), "data[0].uid"},
      {"data not a list", FakePanel::Json(R"({"code":200,"data":{"password":"user-secret"}})"), "Get users failed:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set again in each pass, before the fetch that is to receive it.
    panel_.Http().Once("GET", "/api/v2ray/v1/userList/7", c.reply);
    std::string log = CaptureLog([&] { EXPECT_FALSE(FetchUsers(flavor())); });
    EXPECT_THAT(log, HasSubstr(c.logged));
    EXPECT_THAT(log, Not(HasSubstr("user-secret")));
  }
}

// The limit is 500 ms but the test accepts up to 10 s. That leaves room for a slow machine and
// still catches a client that waits without a deadline.
TEST_P(NodeApiClient, HangingPanelIsCutAtTheDeadline) {
  util::network::SetHttpLimits({.timeout = 500ms});
  Reply hang;
  hang.Hang = true;
  panel_.Http().Once("GET", "/api/v2ray/v1/node/7", hang);
  // A steady clock is used so that a change of the system time cannot distort the measured
  // duration.
  const auto start = std::chrono::steady_clock::now();
  auto node = FetchNode(flavor());
  EXPECT_FALSE(node);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// The same single rule is served under three modes. Only "reject" hands it on; "all" and "allow"
// give an empty list, which counts as success and not as an error, and "allow" also logs that it
// is not supported.
TEST_P(NodeApiClient, RuleModes) {
  const bj::array listed = {bj::object{{"id", 3}, {"type", "domain"}, {"pattern", "example.test"}}};
  struct Case {
    const char* mode;
    size_t rules;
    const char* logged;
  };
  for (const Case& c : {Case{"all", 0, ""}, Case{"reject", 1, ""}, Case{"allow", 0, "not support mode:allow yet.\n"}}) {
    SCOPED_TRACE(c.mode);
    panel_.SetRules(c.mode, listed);
    std::string log = CaptureLog([&] {
      auto rules = FetchDetectRules(flavor());
      ASSERT_TRUE(rules) << rules.error();
      EXPECT_EQ(rules->size(), c.rules);
    });
    // An empty expectation needs its own branch: every string contains the empty string, so
    // HasSubstr would accept any log here.
    if (*c.logged) {
      EXPECT_THAT(log, HasSubstr(c.logged));
    } else {
      EXPECT_EQ(log, "");
    }
  }
}

// Sends one report of each kind and compares the recorded bodies. Traffic entries are user,
// upload, download, so {1, 10, 20} becomes "upload":10 and "download":20. The bodies are compared
// as exact text, which makes key order and the absence of spaces part of the check.
TEST_P(NodeApiClient, ReportsSendTheirBodies) {
  EXPECT_EQ(SubmitUserTraffic(flavor(), {{1, 10, 20}, {2, 0, 5}}),
            paneldata::ReportOutcome{paneldata::ReportOutcome::kSent});
  EXPECT_TRUE(SubmitUserAliveIP(flavor(), {{1, {"1.1.1.1", "2.2.2.2"}}, {4, {"::1"}}}));
  EXPECT_TRUE(SubmitDetectLog(flavor(), {{1, 3}, {1, 4}, {2, 3}}));
  EXPECT_TRUE(SubmitNodeInfo(flavor()));
  // Empty lists send nothing.
  EXPECT_TRUE(SubmitUserTraffic(flavor(), {}));
  EXPECT_TRUE(SubmitUserAliveIP(flavor(), {}));
  EXPECT_TRUE(SubmitDetectLog(flavor(), {}));

  EXPECT_EQ(panel_.Http().Requests("POST", "/api/v2ray/v1/userTraffic/7").at(0).Body,
            R"([{"uid":1,"upload":10,"download":20},{"uid":2,"upload":0,"download":5}])");
  // All addresses of one user go into a single string, joined by commas without a space.
  EXPECT_EQ(panel_.Http().Requests("POST", "/api/v2ray/v1/nodeOnline/7").at(0).Body,
            R"([{"uid":1,"ip":"1.1.1.1,2.2.2.2"},{"uid":4,"ip":"::1"}])");
  // Each rule hit is a POST of its own, so three hits make three requests. The test waits for them
  // and compares without regard to order, so it does not depend on their having arrived when
  // SubmitDetectLog returns.
  ASSERT_TRUE(panel_.Http().WaitFor("POST", "/api/v2ray/v1/trigger/7", 5s, 3));
  std::vector<std::string> hits;
  for (const auto& r : panel_.Http().Requests("POST", "/api/v2ray/v1/trigger/7")) {
    hits.push_back(r.Body);
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.Header("Key"), kKey);
  }
  EXPECT_THAT(hits, ::testing::UnorderedElementsAre(R"({"uid":1,"rule_id":3,"reason":"无"})",
                                                    R"({"uid":1,"rule_id":4,"reason":"无"})",
                                                    R"({"uid":2,"rule_id":3,"reason":"无"})"));
  const auto status = bj::parse(panel_.Http().Requests("POST", "/api/v2ray/v1/nodeStatus/7").at(0).Body).as_object();
  // regex_match must cover the whole string: "12.34%" passes, while "12.3%" or "12.34 %" does not.
  const std::regex percent(R"(\d+\.\d\d%)");
  for (const char* k : {"cpu", "mem", "disk"}) {
    EXPECT_TRUE(std::regex_match(std::string(status.at(k).as_string()), percent)) << k << ": " << status.at(k);
  }
  EXPECT_TRUE(std::regex_match(std::string(status.at("net").as_string()), std::regex(R"(\d+\.\d\dGB↑ \d+\.\d\dGB↓)")))
      << status.at("net");
  // as_int64 throws if the value is not stored as a signed integer, so an uptime sent as a string
  // would fail here too.
  EXPECT_GT(status.at("uptime").as_int64(), 0);
}

// Tells apart a report that was refused, which is kNotSent, from one whose fate is open, which is
// kUnknown. In the logged reply the panel's message is replaced by "***".
TEST_P(NodeApiClient, FailedReportsAreLoggedAndSayWhatBecameOfThem) {
  using Outcome = paneldata::ReportOutcome;
  const std::string url = panel_.BaseUrl() + "api/v2ray/v1/userTraffic/7";
  panel_.Http().Once("POST", "/api/v2ray/v1/userTraffic/7", FakePanel::Json(R"({"code":500,"message":"x"})", 500));
  std::string log = CaptureLog([&] {
    EXPECT_EQ(SubmitUserTraffic(flavor(), {{1, 1, 1}}), Outcome{Outcome::kNotSent});
  });
  const std::string first = flavor() == Flavor::kProxyPanel
                                ? "post " + url + R"( failed: {"code":500,"message":"***"}, <nil>)"
                                : "post " + url + R"( failed: {"code":500,"message":"***"})";
  // The line end belongs to the expected text. Without it, the VNetPanel form would also match a
  // line that carries the ", <nil>" ending of ProxyPanel.
  EXPECT_THAT(log, HasSubstr(first + "\n"));
  EXPECT_THAT(log, HasSubstr("status code: 500\n"));

  // Status 200 with another code: refused, one line.
  panel_.Http().Once("POST", "/api/v2ray/v1/userTraffic/7", FakePanel::Json(R"({"code":400,"message":"bad"})"));
  log = CaptureLog([&] { EXPECT_EQ(SubmitUserTraffic(flavor(), {{1, 1, 1}}), Outcome{Outcome::kNotSent}); });
  EXPECT_THAT(log, HasSubstr("post " + url + R"( failed: {"code":400,"message":"***"})" + "\n"));

  // No answer at all: it may have arrived.
  util::network::SetHttpLimits({.timeout = 500ms});
  Reply hang;
  hang.Hang = true;
  panel_.Http().Once("POST", "/api/v2ray/v1/userTraffic/7", hang);
  // The panel may have counted the traffic before the time ran out, so sending it again could
  // count it twice. The captured log is not checked here.
  CaptureLog([&] { EXPECT_EQ(SubmitUserTraffic(flavor(), {{1, 1, 1}}), Outcome{Outcome::kUnknown}); });
}

// The converters read server_type, so it must be set before each call: with the same reply, v2ray
// takes port 10086 and trojan takes 443. The path is "ws" while the network is "grpc", which shows
// that the path has no say in the stream type.
TEST(NodeApiConvert, NodeForEachServerType) {
  config::ResetForTest();
  NodeResult reply;
  reply.Data = {.SpeedLimit = -1,
                .ClientLimit = 2,
                .TrojanPort = 443,
                .V2AlterId = 0,
                .V2Port = 10086,
                .V2Net = "grpc",
                .V2Path = "ws",
                .V2Tls = true,
                .Pem = "PEM",
                .Key = "PRIVATE KEY TEXT"};
  config::Set("server_type", "v2ray");
  auto v2 = createNodeByVNetPanel(reply);
  EXPECT_EQ(v2->Port, 10086);
  EXPECT_EQ(v2->StreamType, "tcp");  // only "ws" is WebSocket
  // A negative limit from the panel, here -1, becomes 0.
  EXPECT_EQ(v2->SpeedLimit, 0);
  EXPECT_EQ(v2->ConnLimit, 2);
  EXPECT_EQ(v2->AlterId, 0);
  EXPECT_TRUE(v2->IsTls);
  EXPECT_EQ(v2->Path, "ws");
  EXPECT_TRUE(v2->DnsServers.empty());
  EXPECT_THAT(v2->OriginServer, Not(HasSubstr("PRIVATE KEY TEXT")));
  reply.Data.V2Net = "ws";
  EXPECT_EQ(createNodeByVNetPanel(reply)->StreamType, "ws");

  config::Set("server_type", "trojan");
  auto trojan = proxypanel::createNodeByProxyPanel(reply);
  EXPECT_EQ(trojan->Port, 443);
  // Only the certificate changed: still a different node, so the server restarts.
  NodeResult changed = reply;
  changed.Data.Pem = "PEM2";
  EXPECT_NE(createNode(changed)->OriginServer, trojan->OriginServer);
  // Converting the same reply again must give the same text, even through the other panel's
  // function. Otherwise an unchanged node would look changed.
  EXPECT_EQ(createNode(reply)->OriginServer, trojan->OriginServer);
  config::ResetForTest();
}

// For v2ray the user keeps the UUID and gets no password hash; for trojan the UUID stays empty and
// the hash of the password is filled in. The two panels differ in a negative speed limit:
// VNetPanel turns -2 into 0, ProxyPanel leaves it.
TEST(NodeApiConvert, UsersAndRules) {
  config::ResetForTest();
  const UserResult entry{.Uid = 9, .VmessUid = kUuid, .SpeedLimit = -2, .Password = "pw"};
  config::Set("server_type", "v2ray");
  auto v = createUserByVNetPanel(entry);
  EXPECT_EQ(v.Id, 9);
  EXPECT_EQ(v.Uuid, kUuid);
  EXPECT_EQ(v.Sha224Uuid, "");
  EXPECT_EQ(v.AlterId, -1);
  EXPECT_EQ(v.ConnLimit, 0);
  EXPECT_EQ(v.SpeedLimit, 0);
  EXPECT_EQ(proxypanel::createUserByProxyPanel(entry).SpeedLimit, -2);  // taken as it comes: still unlimited
  config::Set("server_type", "trojan");
  auto t = proxypanel::createUserByProxyPanel(entry);
  EXPECT_EQ(t.Uuid, "");
  EXPECT_EQ(t.Sha224Uuid, paneldata::PasswordToTrojanAuthStr("pw"));

  std::vector<rules::DetectRule> rules;
  std::string log = CaptureLog([&] {
    rules = createDetectRuleByVNetPanel(
        {{3, "domain", "example.test"}, {4, "ip", "1.2.3.4"}, {5, "reg", "(^|\\.)ads\\."}, {6, "reg", ""}});
  });
  // Four entries go in and two come out: the "ip" type is logged and dropped, and the "reg" entry
  // with an empty pattern is dropped as well. A "domain" entry gains the "domain:" prefix, while a
  // "reg" pattern is passed on bare.
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0].Id, 3);
  EXPECT_EQ(rules[0].Rule, "domain:example.test");
  EXPECT_FALSE(rules[0].IsConfig);
  EXPECT_EQ(rules[1].Id, 5);
  EXPECT_EQ(rules[1].Rule, "(^|\\.)ads\\.");
  EXPECT_THAT(log, HasSubstr("not support detect type ip yet\n"));
  config::ResetForTest();
}

// The dispatch gives each user the records of its panel; block IPs are not a feature of these panels.
TEST(NodeApiDispatch, BlockIpsAreRefused) {
  config::ResetForTest();
  config::IsVNetPanel = true;
  EXPECT_EQ(panel::GetBlockIps().error(), "not support vnetpanel right now");
  // Cleared before the other flag is set, so that only one panel is chosen at a time. There is no
  // fixture here, so the test resets the configuration itself at both ends.
  config::IsVNetPanel = false;
  config::IsProxyPanel = true;
  config::Set("type", "proxypanel");
  EXPECT_EQ(panel::GetBlockIps().error(), "unknown type: proxypanel");
  config::ResetForTest();
}

}  // namespace
}  // namespace tarv::panel::vnetpanel
