/*
 * Runs the panel's HTTP client against a local fake panel and checks three things: the value
 * returned, the request that arrived and the text written to the log. The fixture points the
 * configuration at the fake, each test registers its replies before it calls a getter or reporter,
 * and the fake records what was sent. Getters either decode a reply or return an error, while
 * reporters also tell whether the panel took the data. Stopping the fake stands for an unreachable
 * panel. Several tests make sure that neither the node key nor user secrets get into logs or
 * errors, and the last one switches to database mode, where no request may arrive at all.
 */
#include "panel/sspanel/sspanel.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <regex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/fake_panel.h"
#include "util/config/config.h"

namespace tarv::panel::sspanel {
namespace {

using test::FakePanel;
using namespace std::chrono_literals;

// The form-encoded query expected on GET and POST alike. The key "mu key&1" was chosen to need
// escaping: its space becomes + and its ampersand %26, since a raw ampersand would end the
// parameter early.
constexpr const char* kQuery = "key=mu+key%261&node_id=7";
constexpr const char* kOkReply = R"({"ret":1,"data":"ok"})";

// Advances by one character after each hit, so overlapping matches count too: "aa" occurs twice in
// "aaa". The tests use it to prove that a line was logged exactly once, which a plain find cannot
// show.
size_t Occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Captures stderr for the whole process, so it must not be nested. Some callers ignore the
// returned text and use it just to keep expected error lines out of the test output.
template <class F>
std::string CaptureLog(F&& f) {
  ::testing::internal::CaptureStderr();
  f();
  return ::testing::internal::GetCapturedStderr();
}

// Each test gets its own fake panel, so registered replies and recorded requests never carry over
// to the next one. The configuration is global and is therefore reset on both sides of a test.
class SSPanelClient : public ::testing::Test {
 protected:
  void SetUp() override {
    config::ResetForTest();
    config::IsSSPanel = true;
    // The base URL ends in a slash, which is cut off here so that the client has to add it;
    // without that, no path below would match.
    config::Set("webapi_url", panel_.BaseUrl().substr(0, panel_.BaseUrl().size() - 1));  // "/" is added
    config::Set("webapi_mukey", "mu key&1");
    config::Set("node_id", "7");
  }
  void TearDown() override { config::ResetForTest(); }

  // The full address as it should appear in logs and errors, that is, without the query that
  // carries the key.
  std::string url(const std::string& path) const { return panel_.BaseUrl() + "mod_mu/" + path; }

  FakePanel panel_;
};

// Covers decoding and the outgoing request together. The replies hold fields that the client has
// no use for, a null and a user with nothing but an id, none of which may make the decode fail.
TEST_F(SSPanelClient, GettersDecodeRepliesAndSendKeyAndNodeId) {
  panel_.On("GET", "/mod_mu/nodes/7/info", FakePanel::Json(R"({"ret":1,"data":{"node_speedlimit":12.5,
      "traffic_rate":1,"server":"203.0.113.5;443;0;ws;tls;path=/v2","type":"vmess","sort":11}})"));
  panel_.On("GET", "/mod_mu/users", FakePanel::Json(R"({"ret":1,"data":[
      {"id":1,"passwd":"p1","uuid":"u-1","sha224uuid":"s1","u":10,"d":20,"node_speedlimit":0.5,
       "node_connector":3,"port":8001,"method":"aes-128-gcm","protocol":"origin","protocol_param":null,
       "obfs":"plain","obfs_param":"","is_multi_user":0},
      {"id":2}]})"));
  panel_.On("GET", "/mod_mu/func/detect_rules",
            FakePanel::Json(R"j({"ret":1,"data":[{"id":4,"regex":"(.*)torrent(.*)","type":1}]})j"));
  panel_.On("GET", "/mod_mu/func/block_ip",
            FakePanel::Json(R"({"ret":1,"data":[{"nodeid":7,"ip":"192.0.2.1"},{"nodeid":0,"ip":"2001:db8::1"}]})"));

  auto node = GetNode();
  ASSERT_TRUE(node) << node.error();
  EXPECT_EQ(node->Ret, 1);
  EXPECT_EQ(node->Data.NodeSpeedlimit, 12.5);
  // The server line is passed on as it came; splitting it at the semicolons is not the getter's
  // job.
  EXPECT_EQ(node->Data.Server, "203.0.113.5;443;0;ws;tls;path=/v2");
  EXPECT_EQ(node->Data.Type, "vmess");

  auto users = GetUsers();
  ASSERT_TRUE(users) << users.error();
  ASSERT_EQ(users->size(), 2u);
  const auto& u = (*users)[0];
  EXPECT_EQ(u.Id, 1);
  EXPECT_EQ(u.Passwd, "p1");
  EXPECT_EQ(u.Uuid, "u-1");
  EXPECT_EQ(u.Sha224Uuid, "s1");
  EXPECT_EQ(u.U, 10);
  EXPECT_EQ(u.D, 20);
  EXPECT_EQ(u.NodeSpeedlimit, 0.5);
  EXPECT_EQ(u.NodeConnector, 3);
  EXPECT_EQ(u.Port, 8001);
  EXPECT_EQ(u.Method, "aes-128-gcm");
  EXPECT_EQ(u.Protocol, "origin");
  EXPECT_EQ(u.ProtocolParam, "");  // null leaves the zero value
  EXPECT_EQ((*users)[1].Id, 2);
  // Fields missing from the reply keep their zero values, just like the null above.
  EXPECT_EQ((*users)[1].Passwd, "");

  auto rules = GetDetectRules();
  ASSERT_TRUE(rules) << rules.error();
  ASSERT_EQ(rules->size(), 1u);
  EXPECT_EQ((*rules)[0].Id, 4);
  EXPECT_EQ((*rules)[0].Regex, "(.*)torrent(.*)");
  EXPECT_EQ((*rules)[0].Type, 1);

  auto ips = GetBlockIps();
  ASSERT_TRUE(ips) << ips.error();
  ASSERT_EQ(ips->size(), 2u);
  EXPECT_EQ((*ips)[1].Ip, "2001:db8::1");
  EXPECT_EQ((*ips)[0].NodeId, 7);

  // Every getter sends the same query, so the node id is in it even when the path already names
  // the node. GET requests have no body.
  for (const char* path :
       {"/mod_mu/nodes/7/info", "/mod_mu/users", "/mod_mu/func/detect_rules", "/mod_mu/func/block_ip"}) {
    auto req = panel_.WaitFor("GET", path, 1s);
    ASSERT_TRUE(req) << path;
    EXPECT_EQ(req->Query, kQuery) << path;
    EXPECT_EQ(req->Header("User-Agent"), util::network::kUserAgent) << path;
    EXPECT_EQ(req->Body, "") << path;
  }
}

// A getter judges a reply only by whether it decodes. Neither "ret":0 nor status 500 turns a
// readable reply into an error, so a caller gets an empty list here and not a failure.
TEST_F(SSPanelClient, GettersAcceptAnyDecodableReply) {
  panel_.On("GET", "/mod_mu/users", FakePanel::Json(R"({"ret":0})", 500));  // no "data": an empty list
  panel_.On("GET", "/mod_mu/func/block_ip", FakePanel::Json(R"({"ret":0,"data":[]})"));
  auto users = GetUsers();
  ASSERT_TRUE(users) << users.error();
  EXPECT_TRUE(users->empty());
  auto ips = GetBlockIps();
  ASSERT_TRUE(ips);
  EXPECT_TRUE(ips->empty());
}

// The line names the decode error and shows the reply's structure with its texts masked (never the body).
TEST_F(SSPanelClient, UndecodableRepliesFailAndAreLoggedOnce) {
  // One undecodable reply, together with the pieces its single log line must contain.
  struct Case {
    std::string path;
    std::string body;
    int status;
    std::string line;   // the log line's start
    std::string error;  // what the decode error says
    std::string shown;  // the excerpt of the reply
    // The getters return different result types, so each is reduced to whether it succeeded.
    std::function<bool()> fetch;
  };
  // Only string values are masked: the text "5" is shown as ***, while the number 1.5 and the
  // field names stay readable. The cases cover a wrong type at the top, inside a list element and
  // inside an object, a fractional id, an empty body, and valid JSON followed by extra text.
  const Case cases[] = {
      {"/mod_mu/users", R"({"ret":0,"data":"Invalid node key"})", 200, "Get users failed: ",
       "data: expected array, got string", R"({"ret":0,"data":"***"})", [] { return bool(GetUsers()); }},
      {"/mod_mu/users", R"({"ret":1,"data":[{"id":"5"}]})", 200, "Get users failed: ", "data[0].id",
       R"({"ret":1,"data":[{"id":"***"}]})", [] { return bool(GetUsers()); }},
      {"/mod_mu/users", R"({"ret":1,"data":[{"id":1.5}]})", 200, "Get users failed: ", "data[0].id",
       R"({"ret":1,"data":[{"id":1.5}]})", [] { return bool(GetUsers()); }},
      {"/mod_mu/users", "", 200, "Get users failed: ", "invalid JSON", "", [] { return bool(GetUsers()); }},
      {"/mod_mu/nodes/7/info", R"({"ret":0,"data":"Node not found"})", 200, "Get node failed: ", "data",
       R"({"ret":0,"data":"***"})", [] { return bool(GetNode()); }},
      {"/mod_mu/nodes/7/info", R"({"ret":1,"data":{"server":1}})", 200, "Get node failed: ", "data.server",
       R"({"ret":1,"data":{"server":1}})", [] { return bool(GetNode()); }},
      {"/mod_mu/func/detect_rules", R"({"ret":1,"data":{}})", 200, "Get rules failed: ", "data",
       R"({"ret":1,"data":{}})", [] { return bool(GetDetectRules()); }},
      {"/mod_mu/func/block_ip", R"({"ret":1,"data":[{"ip":3}]} trailing)", 200, "Get block ips failed: ",
       "invalid JSON", R"({"ret":1,"data":[{"ip":3}]} trailing)", [] { return bool(GetBlockIps()); }},
  };
  for (const auto& c : cases) {
    // Several cases share a path, so the reply registered last has to be the one served.
    panel_.On("GET", c.path, FakePanel::Json(c.body, c.status));
    // Starts as true so that the check below can pass only if the fetch really ran and failed.
    bool ok = true;
    std::string log = CaptureLog([&] { ok = c.fetch(); });
    EXPECT_FALSE(ok) << c.body;
    EXPECT_EQ(Occurrences(log, c.line), 1u) << c.body << "\n" << log;
    EXPECT_NE(log.find(c.error), std::string::npos) << c.body << "\n" << log;
    // The line break closes the expected text, so an excerpt that goes on longer fails. For the
    // empty body the line ends right after "reply: ".
    EXPECT_EQ(Occurrences(log, "; reply: " + c.shown + "\n"), 1u) << c.body << "\n" << log;
  }
}

// A wrong webapi_url typically meets a web server's error page: the status says what happened, and a whole page
// in the log (four fetches at once) would bury it.
TEST_F(SSPanelClient, ErrorStatusIsNamedWithTheStartOfThePageOnce) {
  // 6 + 500 + 7 = 513 characters, well past the 200 that the log may show.
  const std::string page = "<html>" + std::string(500, 'x') + "</html>";
  panel_.On("GET", "/mod_mu/nodes/7/info", FakePanel::Text(page, 404));
  std::string error;
  std::string log = CaptureLog([&] {
    auto node = GetNode();
    ASSERT_FALSE(node);
    error = node.error();
  });
  // Exactly the first 200 characters followed by three dots. The check for 201 characters further
  // down proves that the cut is not later.
  EXPECT_EQ(Occurrences(log, "Get node failed: HTTP status 404: " + page.substr(0, 200) + "...\n"), 1u) << log;
  EXPECT_EQ(Occurrences(log, "<html>"), 1u);
  EXPECT_EQ(log.find(page.substr(0, 201)), std::string::npos);
  // The returned error has the status and the address but no part of the page, so a caller that
  // logs it does not print the page a second time.
  EXPECT_EQ(error, "GET " + url("nodes/7/info") + ": HTTP status 404");
}

// A connection that fails is reported through the result alone and leaves the logging to the
// caller. That differs from a reply that does not decode, which the getter logs itself.
TEST_F(SSPanelClient, GetterTransportErrorIsReturnedWithoutLog) {
  panel_.Stop();
  std::string error;
  std::string log = CaptureLog([&] {
    auto users = GetUsers();
    ASSERT_FALSE(users);
    error = users.error();
  });
  EXPECT_EQ(log, "");
  // rfind with position 0 can match only at the start, so this is a prefix test. The rest of the
  // message depends on the system's network error.
  EXPECT_EQ(error.rfind("Get \"" + url("users") + "\": ", 0), 0u) << error;
  // The key as it looks in the query; finding it would mean that the error shows the full request
  // address.
  EXPECT_EQ(error.find("mu+key"), std::string::npos);
}

// The bodies are compared as text, so the order of the JSON keys is fixed here as well as the
// values.
TEST_F(SSPanelClient, ReportersSendExactBodies) {
  for (const char* path :
       {"/mod_mu/users/traffic", "/mod_mu/users/aliveip", "/mod_mu/users/detectlog", "/mod_mu/nodes/7/info"}) {
    panel_.On("POST", path, FakePanel::Json(R"({"ret":1,"data":"ok"})"));
  }
  EXPECT_TRUE(SubmitUserTraffic({{1, 10, 20}, {2, 0, 5}}));
  // The report is grouped by user, but the panel gets a flat list with one object per IP. User 1
  // has two addresses and therefore appears twice in the body below.
  EXPECT_TRUE(SubmitUserAliveIP({{1, {"198.51.100.1", "198.51.100.2"}}, {3, {"2001:db8::2"}}}));
  EXPECT_TRUE(SubmitDetectLog({{1, 5}, {2, 6}}));
  EXPECT_TRUE(SubmitNodeInfo());

  const std::pair<const char*, const char*> want[] = {
      {"/mod_mu/users/traffic", R"({"data":[{"user_id":1,"u":10,"d":20},{"user_id":2,"u":0,"d":5}]})"},
      {"/mod_mu/users/aliveip", R"({"data":[{"ip":"198.51.100.1","user_id":1},{"ip":"198.51.100.2","user_id":1},)"
                                R"({"ip":"2001:db8::2","user_id":3}]})"},
      {"/mod_mu/users/detectlog", R"({"data":[{"list_id":5,"user_id":1},{"list_id":6,"user_id":2}]})"},
  };
  for (const auto& [path, body] : want) {
    auto req = panel_.WaitFor("POST", path, 1s);
    ASSERT_TRUE(req) << path;
    EXPECT_EQ(req->Body, body);
    EXPECT_EQ(req->Query, kQuery);
    EXPECT_EQ(req->Header("Content-Type"), "application/json");
    EXPECT_EQ(req->Header("User-Agent"), util::network::kUserAgent);
  }
  // Same path as the node getter, told apart by the method. Load and uptime differ from run to
  // run, so only their form is checked: a string of three numbers with two decimals, and an
  // integer.
  auto info = panel_.WaitFor("POST", "/mod_mu/nodes/7/info", 1s);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Query, kQuery);
  EXPECT_TRUE(std::regex_match(info->Body, std::regex(R"(\{"load":"\d+\.\d\d \d+\.\d\d \d+\.\d\d","uptime":\d+\})")))
      << info->Body;
}

TEST_F(SSPanelClient, EmptyListsSendNothing) {
  EXPECT_TRUE(SubmitUserTraffic({}));
  EXPECT_TRUE(SubmitUserAliveIP({}));
  EXPECT_TRUE(SubmitDetectLog({}));
  // Gives a request sent by mistake time to arrive; without the pause, the check below could pass
  // too early.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(panel_.Requests().empty());

  // A list whose entries hold no IPs is not empty: it posts an empty array.
  panel_.On("POST", "/mod_mu/users/aliveip", FakePanel::Json(R"({"ret":1})"));
  EXPECT_TRUE(SubmitUserAliveIP({{1, {}}}));
  auto req = panel_.WaitFor("POST", "/mod_mu/users/aliveip", 1s);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->Body, R"({"data":[]})");
}

// A report can fail because the panel refuses it, because the answer is unreadable, because of an
// HTTP error status or because nobody answers. Each of these has its own log lines and a false
// result.
TEST_F(SSPanelClient, FailedReportsAreLoggedAndReportFalse) {
  struct Case {
    std::string name;
    test::Reply reply;
    std::vector<std::string> lines;  // each expected exactly once
    // Whether postCommon returns an error text next to its false. It does so only when the reply
    // cannot be decoded; a refusal and an error status count as plain answers.
    bool hasError;
  };
  const std::string target = url("users/traffic");
  const std::string html = "<html>oops</html>";
  // Texts inside a JSON reply are masked, while these short non-JSON replies are logged as they
  // are. Only the status 500 case adds a second line with the status code.
  const Case cases[] = {
      {"ret 0", FakePanel::Json(R"({"ret":0})"), {"post " + target + R"( failed: {"ret":0})" + "\n"}, false},
      {"ret 0 with text",
       FakePanel::Json(R"({"ret":0,"data":"bad"})"),
       {"post " + target + R"( failed: {"ret":0,"data":"***"})" + "\n"},
       false},  // texts never logged
      {"undecodable", FakePanel::Text("ok"), {"post " + target + " failed: ok\n"}, true},
      {"status 500",
       FakePanel::Text(html, 500),
       {"post " + target + " failed: " + html + "\n", "status code: 500\n"},
       false},
  };
  std::vector<paneldata::TrafficData> traffic{{1, 1, 1}};
  for (const auto& c : cases) {
    panel_.On("POST", "/mod_mu/users/traffic", c.reply);
    bool ok = true;
    std::string log = CaptureLog([&] { ok = bool(SubmitUserTraffic(traffic)); });
    EXPECT_FALSE(ok) << c.name;
    for (const auto& line : c.lines) EXPECT_EQ(Occurrences(log, line), 1u) << c.name << "\n" << log;
    // A single expected line means that the reply had status 200, and then the status must not be
    // mentioned.
    if (c.lines.size() == 1) EXPECT_EQ(Occurrences(log, "status code:"), 0u) << c.name;
    std::pair<bool, std::optional<std::string>> direct;
    // Sends the same kind of request once more through the inner function, because the reporter's
    // result does not show whether there was an error text.
    CaptureLog([&] { direct = postCommon("users/traffic", boost::json::object{}); });
    EXPECT_FALSE(direct.first);
    EXPECT_EQ(direct.second.has_value(), c.hasError) << c.name;
  }

  panel_.Stop();
  bool ok = true;
  std::string log = CaptureLog([&] { ok = SubmitDetectLog({{1, 2}}); });
  EXPECT_FALSE(ok);
  // Nothing was received, so the place for the reply is empty and the status below is 0.
  EXPECT_EQ(Occurrences(log, "post " + url("users/detectlog") + " failed: \n"), 1u) << log;
  EXPECT_EQ(Occurrences(log, "status code: 0\n"), 1u) << log;
  EXPECT_EQ(log.find("mu+key"), std::string::npos);
}

// Finds a loopback port on which nothing listens. Port 0 in the zeroed address lets the kernel
// pick a free one, getsockname reads it back, and closing the socket gives it up again. A
// connection to it is then refused at once, unless another process takes the port in between.
uint16_t ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A reply that does not decode is logged by its decode error and a short excerpt with every text masked: the
// users reply carries every user's password and Trojan key, and none of it (nor the node key) may reach the log.
TEST_F(SSPanelClient, UndecodableRepliesLogNoSecret) {
  // The node key is listed both raw and query-encoded, since either form would give it away.
  const std::string secrets[] = {"hunter2-password", "5f1d7a84-0b1e-4c3a-9d2e-1a2b3c4d5e6f",
                                 "0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5", "mu key&1", "mu+key"};
  // The closing brace is left out on purpose, so that a case can append a field of the wrong type
  // or end the reply early.
  const std::string user = R"({"id":1,"passwd":"hunter2-password","uuid":"5f1d7a84-0b1e-4c3a-9d2e-1a2b3c4d5e6f",)"
                           R"("sha224uuid":"0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5")";
  const struct {
    const char* path;
    std::string body;
    std::function<bool()> get;
    const char* line;   // the log line's start
    const char* field;  // what the decode error names
  } cases[] = {
      // The wrong type comes after the secrets, so the whole reply is read before the decode fails.
      {"/mod_mu/users", R"({"ret":1,"data":[)" + user + R"(,"port":"8001"}]})", [] { return bool(GetUsers()); },
       "Get users failed: ", "port"},
      {"/mod_mu/users", R"({"ret":1,"data":[)" + user + "}", [] { return bool(GetUsers()); },
       "Get users failed: ", "invalid JSON"},
      {"/mod_mu/nodes/7/info", R"({"ret":1,"data":{"server":"hunter2-password","node_speedlimit":"x"}})",
       [] { return bool(GetNode()); }, "Get node failed: ", "node_speedlimit"},
      {"/mod_mu/func/detect_rules", R"({"ret":1,"data":[{"id":"hunter2-password"}]})",
       [] { return bool(GetDetectRules()); }, "Get rules failed: ", "id"},
      {"/mod_mu/func/block_ip", R"({"ret":1,"data":[{"ip":"hunter2-password","nodeid":"7"}]})",
       [] { return bool(GetBlockIps()); }, "Get block ips failed: ", "nodeid"},
  };
  for (const auto& c : cases) {
    panel_.On("GET", c.path, FakePanel::Json(c.body));
    bool got = true;
    const std::string log = CaptureLog([&] { got = c.get(); });
    EXPECT_FALSE(got) << c.path;
    EXPECT_EQ(Occurrences(log, c.line), 1u) << log;
    EXPECT_NE(log.find(c.field), std::string::npos) << log;
    // Bounds the whole capture, so an excerpt that grew with the length of the reply would fail
    // even if everything in it were masked.
    EXPECT_LT(log.size(), 400u) << log;
    for (const auto& secret : secrets) EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in " << log;
  }

  // A reply to a report is logged the same way, whatever it echoes.
  panel_.On("POST", "/mod_mu/users/traffic", FakePanel::Json(R"({"ret":0,"data":")" + user + R"("})"));
  // The user object is pasted into a JSON string without escaping its quotes, so this reply is not
  // valid JSON. Masking has to hold for broken text as well as for replies that parse.
  const std::string log = CaptureLog([] { SubmitUserTraffic({{1, 1, 1}}); });
  for (const auto& secret : secrets) EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in " << log;
}

// What became of a traffic report decides whether its counts may be sent again: only a report the panel
// certainly did not apply is kNotSent.
TEST_F(SSPanelClient, TrafficReportOutcomeTellsRefusedFromUnanswered) {
  using Outcome = paneldata::ReportOutcome;
  // The limits are shared by the whole process, so they are saved here and put back at the end;
  // otherwise later tests would run with the short timeout.
  auto limits = util::network::GetHttpLimits();
  // 300 ms keeps the hanging case short, and the size limit of 1024 is what the 2000-character
  // reply exceeds.
  util::network::SetHttpLimits({300ms, 1024});
  test::Reply hang;
  hang.Hang = true;
  test::Reply dropped;
  dropped.CloseWithoutReply = true;
  test::Reply cut = FakePanel::Json(R"({"ret":1,"data":"0123456789"})");
  cut.TruncateBody = true;
  // A complete answer other than acceptance gives kNotSent, even if it is an error page. When the
  // answer is missing, cut short or too large, the panel may already have added the counts, so the
  // outcome is kUnknown and sending them again could bill users twice.
  const struct {
    const char* name;
    test::Reply reply;
    Outcome::Kind want;
  } cases[] = {
      {"ret 1", FakePanel::Json(kOkReply), Outcome::kSent},
      {"ret 0", FakePanel::Json(R"({"ret":0})"), Outcome::kNotSent},
      {"status 500", FakePanel::Text("oops", 500), Outcome::kNotSent},
      {"not JSON", FakePanel::Text("<html>"), Outcome::kNotSent},
      {"no answer", hang, Outcome::kUnknown},
      {"dropped", dropped, Outcome::kUnknown},
      {"cut short", cut, Outcome::kUnknown},
      {"too large", FakePanel::Json(R"({"ret":1,"data":")" + std::string(2000, 'x') + R"("})"), Outcome::kUnknown},
  };
  for (const auto& c : cases) {
    panel_.On("POST", "/mod_mu/users/traffic", c.reply);
    Outcome got;
    CaptureLog([&] { got = SubmitUserTraffic({{1, 1, 1}}); });
    EXPECT_EQ(got.kind, c.want) << c.name;
  }
  panel_.Stop();
  Outcome got;
  const std::string log = CaptureLog([&] { got = SubmitUserTraffic({{1, 1, 1}}); });
  // With the panel gone no connection is made, so the request cannot have been applied and the
  // counts may go again. That is the difference from the dropped connection above, where the
  // request did reach the panel.
  EXPECT_EQ(got.kind, Outcome::kNotSent) << "panel gone";
  EXPECT_NE(log.find("post error:"), std::string::npos) << log;
  util::network::SetHttpLimits(limits);
}

// The web address from the fixture stays configured and the fake keeps running, so a call that
// went to the wrong place would be recorded. The failures show that the calls did reach the
// database side.
TEST_F(SSPanelClient, DatabaseModeNeverTouchesTheWebApi) {
  config::Set("api", "db");
  config::IsDbApi = true;
  config::Set("db_host", "127.0.0.1");
  // A refused port makes each call fail quickly instead of waiting for a timeout.
  config::Set("db_port", std::to_string(ClosedPort()));  // no database: every twin fails
  CaptureLog([] {
    EXPECT_FALSE(GetNode());
    EXPECT_FALSE(GetUsers());
    EXPECT_FALSE(GetDetectRules());
    EXPECT_FALSE(GetBlockIps());
    EXPECT_FALSE(SubmitNodeInfo());
    EXPECT_FALSE(SubmitUserTraffic({{1, 1, 1}}));
    EXPECT_FALSE(SubmitUserAliveIP({{1, {"192.0.2.1"}}}));
    EXPECT_FALSE(SubmitDetectLog({{1, 1}}));
    EXPECT_TRUE(SubmitUserTraffic({}));  // empty lists stop before the hand-off
  });
  // Leaves time for a stray request to show up before the list is checked.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(panel_.Requests().empty());
}

}  // namespace
}  // namespace tarv::panel::sspanel
