// The V2board web API client and its conversions, against a fake V2board server API on loopback.
#include "panel/v2board/v2board.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "panel/panel.h"
#include "panel/v2board/v2board_convert.h"
#include "support/fake_v2board.h"
#include "util/config/config.h"

namespace tarv::panel::v2board {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using Outcome = paneldata::ReportOutcome;

// The & would split a query string if it were sent as it is. The request checks below therefore
// expect node-token%261, which is %26 for the & followed by the 1.
constexpr char kToken[] = "node-token&1";
constexpr char kUuid[] = "b831381d-6324-4d53-ad4f-8cda48b30811";

// An ASSERT inside f leaves f alone: the test goes on after the call, with whatever was logged up
// to then.
template <class F>
std::string CaptureLog(F&& f) {
  ::testing::internal::CaptureStderr();
  f();
  return ::testing::internal::GetCapturedStderr();
}

// A configuration as the panel's deepbwork template renders it (trimmed), with two routing rules and a DNS
// list holding each kind of entry.
constexpr char kV2rayConfig[] = R"({
  "log":{"loglevel":"debug"},
  "api":{"services":["HandlerService","StatsService"],"tag":"api"},
  "dns":{"servers":["8.8.8.8",
                    {"address":"1.1.1.1","port":53,"domains":["geosite:netflix",""]},
                    {"address":"9.9.9.9","domains":["domain:a.test"]},
                    {"address":"8.8.4.4","port":5353.7,"domains":[]}]},
  "inbound":{"port":10086,"protocol":"vmess","settings":{"clients":[]},
             "streamSettings":{"network":"ws","security":"tls",
                               "tlsSettings":{"certificates":[{"certificateFile":"/root/.cert/server.crt",
                                                               "keyFile":"/root/.cert/server.key"}]},
                               "wsSettings":{"path":"/v2"}},
             "tag":"proxy"},
  "outbound":{"protocol":"freedom","settings":{}},
  "routing":{"rules":[{"type":"field","inboundTag":"api","outboundTag":"api"},
                      {"type":"field","outboundTag":"block","domain":["geosite:category-ads","domain:example.test"]},
                      {"type":"field","outboundTag":"direct","domain":["geosite:cn"]},
                      {"type":"field","outboundTag":"block","protocols":["bittorrent"]}]}
})";

// Each test starts as a v2ray node with a fake panel of its own. A test for another kind calls
// SetUpKind again, which starts over with new settings and a new fake.
class V2boardClient : public ::testing::Test {
 protected:
  // Replaces the fake, so replies set and requests recorded before the call are gone. It also
  // resets the configuration, so extra settings must be made after it.
  void SetUpKind(const std::string& kind) {
    config::ResetForTest();
    config::IsV2board = true;
    fake_ = std::make_unique<test::FakeV2board>(kind, kToken, 7);
    config::Set("type", "v2board");
    config::Set("server_type", kind);
    config::Set("webapi_url", fake_->BaseUrl().substr(0, fake_->BaseUrl().size() - 1));  // "/" is added
    config::Set("webapi_mukey", kToken);
    config::Set("node_id", "7");
  }
  void SetUp() override { SetUpKind("v2ray"); }
  void TearDown() override { config::ResetForTest(); }

  std::unique_ptr<test::FakeV2board> fake_;
};

TEST_F(V2boardClient, UrlsFollowTheServerKind) {
  const std::string base = fake_->BaseUrl();
  struct Case {
    const char* kind;
    std::string url;
  } cases[] = {{"v2ray", base + "api/v1/server/deepbwork/user"},
               {"trojan", base + "api/v1/server/TrojanTidalab/user"},
               {"ss", base + "api/v1/server/ShadowsocksTidalab/user"},
               {"vless", ""}};
  for (const auto& c : cases) {
    // Just the setting changes while the fake stays a v2ray one; that is enough, because getUrl
    // builds text and sends nothing. A kind without an API path gives an empty URL.
    config::Set("server_type", c.kind);
    EXPECT_EQ(getUrl("user"), c.url) << c.kind;
  }
  // The token is still unescaped at this stage; the escaping shows up in the query that the fake
  // receives.
  EXPECT_EQ(getParams(), (util::network::Values{{"token", {kToken}}, {"node_id", {"7"}}}));
}

TEST_F(V2boardClient, NodeConfigBecomesNodeRulesAndDnsServers) {
  fake_->SetConfig(kV2rayConfig);
  std::string log = CaptureLog([&] {
    auto reply = GetNode();
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_TRUE(reply->RawDnsServers.empty());

    auto node = createNodeByV2board(*reply);
    EXPECT_EQ(node->Port, 10086);
    // The configuration carries no alter id for the node, and -1 says so, as 0 would be a valid
    // value.
    EXPECT_EQ(node->AlterId, -1);
    EXPECT_EQ(node->StreamType, "ws");
    EXPECT_TRUE(node->IsTls);
    EXPECT_EQ(node->Path, "/v2");
    EXPECT_EQ(node->SpeedLimit, 0);
    // The bare address is skipped silently, the one without a port with a line; 5353.7 counts as 5353.
    ASSERT_EQ(node->DnsServers.size(), 2u);
    EXPECT_EQ(node->DnsServers[0].Address, "1.1.1.1");
    EXPECT_EQ(node->DnsServers[0].Port, 53);
    // The list was ["geosite:netflix",""]: the empty entry is dropped.
    EXPECT_THAT(*node->DnsServers[0].Rules, ElementsAre("geosite:netflix"));
    EXPECT_EQ(node->DnsServers[1].Port, 5353);
    // An empty domain list still yields a list object, which is why it can be dereferenced here.
    EXPECT_TRUE(node->DnsServers[1].Rules->empty());

    auto rules = createDetectRuleByV2board(*reply);
    // Of the four routing rules, just the one with the outbound "block" and a "domain" list
    // counts. The "direct" rule has a domain but blocks nothing, and the bittorrent rule has no
    // domains. Its two entries become two rules numbered from 1.
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_EQ(rules[0].Id, 1);
    EXPECT_EQ(rules[0].Rule, "geosite:category-ads");
    EXPECT_EQ(rules[1].Id, 2);
    EXPECT_EQ(rules[1].Rule, "domain:example.test");
    EXPECT_FALSE(rules[1].IsConfig);
  });
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_THAT(log, HasSubstr("parse dns error: port is not a number"));

  auto req = fake_->panel().Requests("GET", fake_->Path("config"));
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(req[0].Query, "local_port=12345&node_id=7&token=node-token%261");
}

// OriginServer serves as the fingerprint of the configuration: equal for two fetches of the same
// text, different once a single value changes.
TEST_F(V2boardClient, SameConfigSameFingerprintAnyChangeAnother) {
  fake_->SetConfig(kV2rayConfig);
  auto first = createNodeByV2board(*GetNode());
  auto again = createNodeByV2board(*GetNode());
  EXPECT_EQ(first->OriginServer, again->OriginServer);
  std::string moved = kV2rayConfig;
  // The search text includes the closing quote, so 4 characters are replaced by 4 and the JSON
  // stays valid; just the path differs.
  moved.replace(moved.find("/v2\""), 4, "/v3\"");
  fake_->SetConfig(moved);
  EXPECT_NE(createNodeByV2board(*GetNode())->OriginServer, first->OriginServer);
}

TEST_F(V2boardClient, TrojanAndShadowsocksNodes) {
  SetUpKind("trojan");
  fake_->SetConfig(R"({"run_type":"server","local_addr":"0.0.0.0","local_port":8443,"remote_addr":"www.v2board.com",
      "remote_port":80,"password":[],"ssl":{"cert":"server.crt","key":"server.key","sni":"a.test"}})");
  auto trojan = GetNode();
  ASSERT_TRUE(trojan) << trojan.error();
  EXPECT_EQ(trojan->RemoteAddr, "www.v2board.com");
  auto node = createNodeByV2board(*trojan);
  EXPECT_EQ(node->Port, 8443);
  EXPECT_TRUE(node->IsTls);
  EXPECT_FALSE(node->OriginServer.empty());

  // The ss kind has no node configuration to fetch. GetNode succeeds without a request, and the
  // node it leads to has port 0 and an empty fingerprint, whereas for v2ray a port of 0 is a
  // failed fetch.
  SetUpKind("ss");
  auto ss = GetNode();
  ASSERT_TRUE(ss);
  // Holds for the ss fetch alone, since SetUpKind has just replaced the fake that saw the Trojan
  // request.
  EXPECT_TRUE(fake_->panel().Requests().empty());  // nothing asked
  auto empty = createNodeByV2board(*ss);
  EXPECT_EQ(empty->Port, 0);
  EXPECT_FALSE(empty->IsTls);
  EXPECT_TRUE(empty->OriginServer.empty());
  EXPECT_TRUE(createDetectRuleByV2board(*ss).empty());
}

TEST_F(V2boardClient, BadNodeRepliesFailWithALineAndNoSecret) {
  struct Case {
    const char* name;
    std::string body;
    // Part of the expected error. Wrongly typed fields are named by their path; a missing and a
    // null inbound both read as port 0 and fail on the port check, as does 70000, which is above
    // 65535.
    const char* error;
  } cases[] = {
      {"not JSON", "<html>oops</html>", "invalid JSON"},
      {"port as text", R"({"inbound":{"port":"10086"}})", "inbound.port: expected integer"},
      {"rules not an array", R"({"routing":{"rules":{"domain":["a"]}}})", "routing.rules: expected array"},
      {"domain of a number", R"({"routing":{"rules":[{"outboundTag":"block","domain":[5]}]}})", "expected string"},
      {"servers not an array", R"({"dns":{"servers":"8.8.8.8"}})", "dns.servers: expected array"},
      {"no inbound", R"({"routing":{"rules":[]}})", "no usable inbound.port: 0"},
      {"null inbound", R"({"inbound":null})", "no usable inbound.port: 0"},
      {"port out of range", R"({"inbound":{"port":70000}})", "no usable inbound.port: 70000"},
  };
  for (const auto& c : cases) {
    fake_->SetConfig(c.body);
    std::string log = CaptureLog([&] {
      auto reply = GetNode();
      ASSERT_FALSE(reply) << c.name;
      EXPECT_THAT(reply.error(), HasSubstr(c.error)) << c.name;
    });
    EXPECT_THAT(log, HasSubstr("Parse node failed: ")) << c.name;
  }
  // A refused token comes back as an error page that would decode as an empty configuration: a failure, and
  // the token never shows.
  config::Set("webapi_mukey", "wrong-token");
  std::string log = CaptureLog([&] {
    auto refused = GetNode();
    ASSERT_FALSE(refused);
    // The status has to decide before the body is looked at.
    EXPECT_THAT(refused.error(), HasSubstr("HTTP status 500"));
  });
  EXPECT_THAT(log, Not(HasSubstr("wrong-token")));
  EXPECT_THAT(log, Not(HasSubstr(kToken)));
}

TEST_F(V2boardClient, UnreachablePanelIsATransportError) {
  // Nothing is expected to listen on port 1 of loopback, so the connection itself fails. The
  // report can't have reached a panel, which makes it kNotSent and not kUnknown.
  config::Set("webapi_url", "http://127.0.0.1:1");
  std::string log = CaptureLog([&] {
    EXPECT_FALSE(GetNode());
    EXPECT_FALSE(GetUsers());
    EXPECT_EQ(SubmitTrafficData({{1, 10, 20}}), Outcome{Outcome::kNotSent});
  });
  EXPECT_THAT(log, HasSubstr("Get node failed: "));
  EXPECT_THAT(log, HasSubstr("Get users failed: "));
  // Looks for the parameter name, not its value: the query string as a whole must stay out of the
  // log.
  EXPECT_THAT(log, Not(HasSubstr("token")));
}

TEST_F(V2boardClient, UsersConvertByServerKind) {
  // The first user carries the credentials of all three kinds, so the test shows that each kind
  // picks its own. The raw string is cut in two to insert kUuid.
  const std::string users = R"([{"id":1,"t":0,"v2ray_user":{"uuid":")" + std::string(kUuid) +
                            R"(","email":"x@v2board.user","alter_id":4,"level":0},
      "trojan_user":{"password":"trojan-pass"},"port":8388,"cipher":"aes-256-gcm","secret":"ss-secret"},
      {"id":2}])";
  for (const char* kind : {"v2ray", "trojan", "ss"}) {
    SetUpKind(kind);
    // Set after SetUpKind, which would wipe both limits. They apply to every user, as the panel's
    // list holds none.
    config::Set("user_speed_limit", "2.5");
    config::Set("user_conn_limit", "-1");
    fake_->SetUsers(users);
    auto reply = GetUsers();
    ASSERT_TRUE(reply) << reply.error();
    auto list = createUsersByV2board(*reply);
    ASSERT_EQ(list.size(), 2u) << kind;
    const auto& u = list[0];
    EXPECT_EQ(u.Id, 1);
    // Taken from v2ray_user whatever the kind, so it's 4 for Trojan and Shadowsocks too.
    EXPECT_EQ(u.AlterId, 4);
    EXPECT_EQ(u.SpeedLimit, 2.5);
    EXPECT_EQ(u.ConnLimit, 0);  // negative: unlimited
    if (std::string(kind) == "v2ray") EXPECT_EQ(u.Uuid, kUuid);
    if (std::string(kind) == "trojan") EXPECT_EQ(u.Uuid, "trojan-pass");
    if (std::string(kind) == "ss") {
      EXPECT_EQ(u.Uuid, "");
      EXPECT_EQ(u.Port, 8388);
      EXPECT_EQ(u.Cipher, "aes-256-gcm");
      EXPECT_EQ(u.Password, "ss-secret");
    }
    // A user with nothing but an id is kept, with empty credentials, and doesn't fail the list.
    EXPECT_EQ(list[1].Id, 2);
    EXPECT_EQ(list[1].Uuid, "");
  }
}

// Without this distinction a broken reply would look like a panel with no users, and a caller
// acting on it could drop all of them.
TEST_F(V2boardClient, UsersReplyWithoutAListIsAFailureAnEmptyListIsNot) {
  struct Case {
    std::string body;
    bool ok;
  } cases[] = {
      {R"({"msg":"ok","data":[]})", true},
      {R"({"msg":"fail"})", false},
      {R"({"msg":"ok","data":null})", false},
      {R"({"msg":"ok","data":{"id":1}})", false},
      {R"({"data":[{"id":"1"}]})", false},
      {R"({"data":[{"id":1,"v2ray_user":{"uuid":")" + std::string(kUuid) + R"(","alter_id":"x"}}]})", false},
  };
  for (const auto& c : cases) {
    // Replaces the whole reply, envelope included, while SetUsers in the test above takes just the
    // list.
    fake_->SetUsersReply(test::FakePanel::Json(c.body));
    std::string log = CaptureLog([&] {
      auto users = GetUsers();
      EXPECT_EQ(bool(users), c.ok) << c.body;
      if (users) EXPECT_TRUE(users->empty());
    });
    if (!c.ok) EXPECT_THAT(log, HasSubstr("Parse users failed: ")) << c.body;
    // The last case fails on alter_id after a valid uuid, so this shows that the parse error
    // doesn't quote the body it failed on.
    EXPECT_THAT(log, Not(HasSubstr(kUuid)));
  }
}

TEST_F(V2boardClient, TrafficGoesOutAsABareArray) {
  // An empty report counts as sent, but no request goes out.
  EXPECT_EQ(SubmitTrafficData({}), Outcome{Outcome::kSent});
  EXPECT_TRUE(fake_->panel().Requests().empty());

  EXPECT_EQ(SubmitTrafficData({{1, 10, 20}, {2, 0, 5}}), Outcome{Outcome::kSent});
  auto req = fake_->panel().Requests("POST", fake_->Path("submit"));
  ASSERT_EQ(req.size(), 1u);
  // The text comparison also fixes the key order and the absence of an object around the array.
  // The user with no upload still sends "u":0.
  EXPECT_EQ(req[0].Body, R"([{"user_id":1,"u":10,"d":20},{"user_id":2,"u":0,"d":5}])");
  EXPECT_EQ(req[0].Header("Content-Type"), "application/json");
  // Unlike the configuration fetch, the report sends no local_port.
  EXPECT_EQ(req[0].Query, "node_id=7&token=node-token%261");
}

TEST_F(V2boardClient, RefusedReportIsNotSentSoItsCountsGoOutAgain) {
  // The panel answers a report it did not take with an error status (bad token, unknown node).
  fake_->FailNextSubmit(test::FakePanel::Json(R"({"message":"token is error"})", 500));
  std::string log = CaptureLog([&] { EXPECT_EQ(SubmitTrafficData({{1, 10, 20}}), Outcome{Outcome::kNotSent}); });
  EXPECT_THAT(log, HasSubstr("statusCode: 500"));
  // The logged URL ends at the path, so the token in the query isn't part of the line.
  EXPECT_THAT(log, HasSubstr("post " + fake_->BaseUrl() + "api/v1/server/deepbwork/submit failed"));
  EXPECT_THAT(log, Not(HasSubstr("node-token")));
  // The fake counted nothing, which matches kNotSent: sending the same counts again bills them
  // once.
  EXPECT_TRUE(fake_->Traffic().empty());

  // A reply that never comes may have been counted: not sent again.
  fake_->FailNextSubmit(test::Reply{.CloseWithoutReply = true});
  // The capture just keeps the expected error line out of the test output; its text isn't checked.
  CaptureLog([&] { EXPECT_EQ(SubmitTrafficData({{1, 10, 20}}), Outcome{Outcome::kUnknown}); });
}

TEST_F(V2boardClient, DispatchHasNoBlockIps) {
  auto ips = panel::GetBlockIps();
  // An error, not an empty list, lets a caller tell "not offered" from "nothing blocked".
  ASSERT_FALSE(ips);
  EXPECT_EQ(ips.error(), "not support v2board right now");
}

}  // namespace
}  // namespace tarv::panel::v2board
