// The DJ panel client against a fake of its sub_server API: the configuration document, traffic by e-mail and
// the status report.
#include "panel/dj/dj.h"

#include <chrono>

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_node_panels.h"
#include "util/config/config.h"
#include "util/network/http.h"

namespace tarv::panel::dj {
namespace {

using namespace std::chrono_literals;
using test::FakePanel;
using test::Reply;
using ::testing::HasSubstr;
using Outcome = paneldata::ReportOutcome;
namespace bj = boost::json;

// The space and the ampersand make form encoding visible: sent raw, the ampersand would end the
// field and cut the secret short.
constexpr char kSecret[] = "dj secret&1";
// The first four bytes of MD5 of each address, big-endian.
constexpr uint32_t kIdA = 0xb418773a;  // a@example.com
// All three ids have their top bit set, so a conversion through a signed 32-bit type would turn
// them negative.
constexpr uint32_t kIdB = 0xd3d7ebb9;  // b@example.com
constexpr uint32_t kIdC = 0x95c07625;  // c@example.com

// The first inbound is a decoy with another port and protocol, which shows that the second one is
// read. The last routing rule holds addresses instead of domains and must add no detection rule.
constexpr char kDocument[] = R"({
  "log": {"loglevel": "warning"},
  "inbounds": [
    {"port": 10085, "protocol": "dokodemo-door", "settings": {"address": "127.0.0.1"}},
    {"port": 443, "protocol": "vmess", "settings": {"clients": [
      {"id": "b831381d-6324-4d53-ad4f-8cda48b30811", "email": "a@example.com", "alterId": 0, "level": 0},
      {"id": "0e4c6f35-5b4b-4b36-9cf5-2b9f1c2d4a7e", "email": "b@example.com", "alterId": 4},
      {"id": "11111111-2222-3333-4444-555555555555", "email": "c@example.com", "alterId": 16}]},
     "streamSettings": {"network": "ws"}}],
  "routing": {"rules": [
    {"type": "field", "domain": ["regexp:(^|\\.)ads\\.", "domain:tracker.test"], "outboundTag": "block"},
    {"type": "field", "domain": ["keyword:torrent", "full:a.test", "bare"], "outboundTag": "block"},
    {"type": "field", "ip": ["geoip:private"], "outboundTag": "block"}]}
})";

// Returns what f writes to stderr. GoogleTest allows one stderr capture at a time, so calls must
// not be nested. A failed ASSERT inside f leaves only f, and the caller goes on.
template <class F>
std::string CaptureLog(F&& f) {
  ::testing::internal::CaptureStderr();
  f();
  return ::testing::internal::GetCapturedStderr();
}

// The settings and the map from user id to e-mail are shared by the whole process, so both are
// reset before and after each test. Otherwise ids learned in one test could be resolved in the
// next.
class DjClient : public ::testing::Test {
 protected:
  void SetUp() override {
    config::ResetForTest();
    ResetEmailsForTest();
    config::Set("webapi_url", panel_.BaseUrl());
    config::Set("webapi_mukey", kSecret);
    // The document carries no limits, so both come from the settings: 2 reaches each user as it
    // is, while -1 becomes 0.
    config::Set("user_speed_limit", "2");
    config::Set("user_conn_limit", "-1");
  }
  void TearDown() override {
    util::network::SetHttpLimits({});
    config::ResetForTest();
    ResetEmailsForTest();
  }

  // Built before SetUp runs, so its base URL is ready for the settings. It gets the same secret
  // that the client is told to send.
  test::FakeDjPanel panel_{kSecret};
};

TEST_F(DjClient, GetNodeBuildsNodeUsersAndRulesFromTheSecondInbound) {
  panel_.SetConfig(kDocument);
  auto got = GetNode();
  ASSERT_TRUE(got) << got.error();
  const auto& node = *got->node;
  EXPECT_EQ(node.Port, 443);
  // The count is kept per user here (0, 4 and 16 in the document), so the node itself holds -1.
  EXPECT_EQ(node.AlterId, -1);
  EXPECT_EQ(node.StreamType, "ws");
  // The stream settings name just the network, so TLS and the path /ws are values the client fills
  // in.
  EXPECT_TRUE(node.IsTls);
  EXPECT_EQ(node.Path, "/ws");
  EXPECT_EQ(node.OriginServer, "");

  ASSERT_EQ(got->users.size(), 3u);
  const std::vector<std::pair<uint32_t, int64_t>> want = {{kIdA, 0}, {kIdB, 4}, {kIdC, 16}};
  for (size_t i = 0; i < want.size(); ++i) {
    // For the first user 0xb418773a must arrive as 3021502266; sign extension would give a
    // negative id.
    EXPECT_EQ(got->users[i].Id, int64_t(want[i].first)) << i;  // no sign extension
    EXPECT_EQ(got->users[i].AlterId, want[i].second) << i;
    EXPECT_EQ(got->users[i].SpeedLimit, 2) << i;
    EXPECT_EQ(got->users[i].ConnLimit, 0) << i;  // negative: unlimited
  }
  EXPECT_EQ(got->users[1].Uuid, "0e4c6f35-5b4b-4b36-9cf5-2b9f1c2d4a7e");

  std::vector<std::string> rules;
  // The domain lists of both rules are joined in document order, two entries and then three, with
  // the prefixes left in place. The bare entry stays without one.
  for (const auto& r : got->rules) {
    EXPECT_EQ(r.Id, 0);
    EXPECT_FALSE(r.IsConfig);
    rules.push_back(r.Rule);
  }
  EXPECT_EQ(rules, (std::vector<std::string>{"regexp:(^|\\.)ads\\.", "domain:tracker.test", "keyword:torrent",
                                             "full:a.test", "bare"}));

  const auto req = panel_.Http().Requests("POST", "/sub_server/get_config").at(0);
  // Form encoding turns the space into a plus and the ampersand into %26. The secret travels in
  // the body, and the query stays empty.
  EXPECT_EQ(req.Body, "secret=dj+secret%261");
  EXPECT_EQ(req.Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(req.Query, "");
}

// The good fetch comes first to fill the e-mail map. Each bad reply must then return an error
// without clearing it, which the Submit at the end proves.
TEST_F(DjClient, DocumentsTheNodeCannotServeFailTheFetchAndKeepTheMap) {
  panel_.SetConfig(kDocument);
  ASSERT_TRUE(GetNode());
  struct Case {
    const char* name;
    Reply reply;
    const char* error;
  };
  // The same HTML fails in two places: with status 200 in the JSON parser, with 502 already on the
  // status. A port given as the string "443" is refused rather than converted, and the error names
  // its position in the document.
  const std::vector<Case> cases = {
      {"one inbound", FakePanel::Json(R"({"inbounds":[{"port":1}]})"), "the document has 1"},
      {"no inbounds", FakePanel::Json(R"({"routing":{}})"), "the document has 0"},
      {"other protocol", FakePanel::Json(R"({"inbounds":[{},{"port":1,"protocol":"shadowsocks"}]})"),
       "inbound protocol shadowsocks is not served"},
      {"not json", FakePanel::Text("<html>oops</html>", 200), "json:"},
      {"error page", FakePanel::Text("<html>oops</html>", 502), "get_config: HTTP status 502"},
      {"wrong type", FakePanel::Json(R"({"inbounds":[{},{"port":"443"}]})"), "inbounds[1].port"},
      {"clients not a list", FakePanel::Json(R"({"inbounds":[{},{"settings":{"clients":{}}}]})"), "clients"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    panel_.Http().Once("POST", "/sub_server/get_config", c.reply);
    auto got = GetNode();
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error(), HasSubstr(c.error));
  }
  // The users of the last good document still get their traffic reported.
  Submit({{int64_t(kIdB), 1, 2}});
  EXPECT_THAT(panel_.Forms("submit_traffic").at(0).at("email_traffic"),
              ::testing::ElementsAre(R"({"b@example.com":{"upload":1,"download":2}})"));
}

// One client without an address must not fail the whole fetch: it is logged by its index, and the
// other one is kept. This inbound names no protocol and is still accepted, unlike the shadowsocks
// one above.
TEST_F(DjClient, UsersWithoutEmailAreSkipped) {
  panel_.SetConfig(R"({"inbounds":[{},{"port":1,"settings":{"clients":[{"id":"x","email":""},
                      {"id":"y","email":"a@example.com"}]}}]})");
  std::vector<paneldata::User> users;
  std::string log = CaptureLog([&] {
    auto got = GetNode();
    ASSERT_TRUE(got) << got.error();
    users = got->users;
  });
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0].Uuid, "y");
  EXPECT_THAT(log, HasSubstr("dj client 0 has no email: skipped"));
}

// The first Submit runs before any fetch, so it must work with an empty e-mail map and still post
// an empty object.
TEST_F(DjClient, SubmitSendsTrafficByEmailAndLeavesUnknownIdsOut) {
  Submit({});  // an interval without traffic still reports
  panel_.SetConfig(kDocument);
  ASSERT_TRUE(GetNode());
  // 12345 belongs to no address in the document and is dropped without changing the outcome. The
  // third user is sent although its upload is 0.
  EXPECT_EQ(Submit({{int64_t(kIdA), 10, 20}, {12345, 1, 1}, {int64_t(kIdC), 0, 7}}), Outcome{Outcome::kSent});
  const auto forms = panel_.Forms("submit_traffic");
  ASSERT_EQ(forms.size(), 2u);
  EXPECT_THAT(forms[0].at("email_traffic"), ::testing::ElementsAre("{}"));
  EXPECT_THAT(forms[0].at("secret"), ::testing::ElementsAre(kSecret));
  EXPECT_THAT(forms[1].at("email_traffic"),
              ::testing::ElementsAre(
                  R"({"a@example.com":{"upload":10,"download":20},"c@example.com":{"upload":0,"download":7}})"));
}

// A reply of 500 and a connection that fails must both give kNotSent, because the caller decides
// from the outcome whether the same traffic is to be sent again.
TEST_F(DjClient, RefusedOrUnsentTrafficCanBeSentAgain) {
  panel_.Http().Once("POST", "/sub_server/submit_traffic", FakePanel::Text("busy", 500));
  std::string log = CaptureLog([&] { EXPECT_EQ(Submit({}), Outcome{Outcome::kNotSent}); });
  EXPECT_THAT(log, HasSubstr("submit traffic failed: HTTP status 500"));
  // Port 1 on loopback is expected to have no listener, so the connection itself fails and there
  // is no HTTP status to report.
  config::Set("webapi_url", "http://127.0.0.1:1/");
  log = CaptureLog([&] { EXPECT_EQ(Submit({}), Outcome{Outcome::kNotSent}); });
  EXPECT_THAT(log, HasSubstr("submit traffic failed:"));
}

// The fields get different values so that a swapped pair, such as sent and received, shows in the
// text. The comparison is exact, so key order and number format count too.
TEST_F(DjClient, SubmitInfoPostsTheStatusWithSortedKeys) {
  Status s;
  s.UpTime = 99;
  s.CPUPercent = 12.5;
  s.MemUsed = 1;
  s.MemTotal = 2;
  s.SwapUsed = 3;
  s.SwapTotal = 4;
  s.DiskUsed = 5;
  s.DiskTotal = 6;
  s.Load1 = 0.5;
  s.Load5 = 0.25;
  s.Load15 = 0;
  s.NetUp = 7;
  s.NetDown = 8;
  s.NetSent = 9;
  s.NetRecv = 10;
  s.TcpCount = 11;
  s.UdpCount = 12;
  EXPECT_TRUE(SubmitInfo(s));
  const auto form = panel_.Forms("submit_info").at(0);
  EXPECT_THAT(form.at("secret"), ::testing::ElementsAre(kSecret));
  // Doubles come out in exponent form: 12.5 is 1.25E1, and a load of 0 is 0E0 while integers stay
  // plain. The v2 code is not taken from Status.
  EXPECT_THAT(form.at("status"),
              ::testing::ElementsAre(
                  R"({"cpu":{"percent":1.25E1},"disk":{"total":6,"used":5},"loads":[5E-1,2.5E-1,0E0],)"
                  R"("memory":{"total":2,"used":1},"net_io":{"down":8,"up":7},"net_traffic":{"recv":10,"sent":9},)"
                  R"("swap":{"total":4,"used":3},"tcp_count":11,"udp_count":12,"uptime":99,"v2":{"code":0}})"));

  // A refused status report returns false and logs the code. The text <nil> is part of the
  // expected line.
  panel_.Http().Once("POST", "/sub_server/submit_info", FakePanel::Text("no", 403));
  std::string log = CaptureLog([&] { EXPECT_FALSE(SubmitInfo(s)); });
  EXPECT_THAT(log, HasSubstr("submit status failed: <nil> statusCode: 403\n"));
}

// The MD5 of empty input starts with d4 1d 8c d9, so even an empty address has an id; leaving such
// users out is up to GetNode.
TEST(DjEmailToId, FirstFourDigestBytesBigEndian) {
  EXPECT_EQ(emailToId("a@example.com"), kIdA);
  EXPECT_EQ(emailToId(""), 0xd41d8cd9u);
}

}  // namespace
}  // namespace tarv::panel::dj
