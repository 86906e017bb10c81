#include "starter/driver.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_panel.h"
#include "util/config/config.h"
#include "util/network/http.h"

namespace tarv::starter {
namespace {

using namespace std::chrono_literals;
using test::FakePanel;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;
using Clock = std::chrono::steady_clock;

// Every server operation of every scripted server, in the order they happened.
class EventLog {
 public:
  void Add(std::string event) {
    std::lock_guard lock(mu_);
    events_.push_back({std::move(event), Clock::now()});
    cv_.notify_all();
  }
  std::vector<std::string> Events() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& e : events_) out.push_back(e.first);
    return out;
  }
  // Waits for the n-th event that begins with `prefix`; its time, or nullopt at the deadline.
  std::optional<Clock::time_point> WaitFor(const std::string& prefix, std::chrono::milliseconds timeout,
                                           size_t n = 1) const {
    std::unique_lock lock(mu_);
    std::optional<Clock::time_point> at;
    cv_.wait_for(lock, timeout, [&] {
      size_t seen = 0;
      for (const auto& e : events_) {
        if (e.first.starts_with(prefix) && ++seen == n) {
          at = e.second;
          return true;
        }
      }
      return false;
    });
    return at;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::pair<std::string, Clock::time_point>> events_;
};

// A server kind that records what the driver does with it and reports one row of each kind per interval.
class ScriptedServer : public server::Server {
 public:
  ScriptedServer(int index, EventLog& log, server::StartError startError)
      : index_(index), log_(log), startError_(std::move(startError)) {}

  std::vector<paneldata::AliveIpData> GetAliveIPDatas() override {
    log_.Add(tag("alive"));
    return {{.UserId = 1, .Ips = {"192.0.2.7"}}};
  }
  std::vector<paneldata::DetectData> GetDetectDatas() override {
    log_.Add(tag("detects"));
    return {{.UserId = 1, .DetectId = 4}};
  }
  std::vector<paneldata::TrafficData> GetTrafficDatas() override {
    log_.Add(tag("traffic"));
    return {{.UserId = 1, .U = 10, .D = 20}};
  }
  server::StartResult StartServer() override {
    log_.Add(tag("start"));
    if (!startError_.empty()) return server::StartResult(boost::system::in_place_error, startError_);
    return {};
  }
  void StopServer() override { log_.Add(tag("stop")); }
  void UpdateBlockIP(const server::IpList& ips) override {
    log_.Add(tag("ips") + (ips ? fmt::format(" {}", fmt::join(*ips, ",")) : " absent"));
  }
  void UpdateDetectRules(const server::RuleList& rules) override {
    std::vector<int64_t> ids;
    if (rules) {
      for (const auto& r : *rules) ids.push_back(r.Id);
    }
    log_.Add(tag("rules") + (rules ? fmt::format(" {}", fmt::join(ids, ",")) : " absent"));
  }
  bool UpdateNode(server::NodePtr node) override {
    log_.Add(tag("node") + " " + (node ? node->OriginServer : "null"));
    if (!node) return false;
    const bool changed = !node_ || node_->OriginServer != node->OriginServer;
    if (!node_) node_ = node;
    return changed;
  }
  void UpdateUsers(const server::UserList& users) override {
    std::vector<int64_t> ids;
    if (users) {
      for (const auto& u : *users) ids.push_back(u.Id);
    }
    log_.Add(tag("users") + (users ? fmt::format(" {}", fmt::join(ids, ",")) : " absent"));
  }

 private:
  std::string tag(std::string_view op) const { return fmt::format("{}#{}", op, index_); }

  int index_;
  EventLog& log_;
  server::StartError startError_;
  server::NodePtr node_;
};

constexpr const char* kNode1 = R"({"ret":1,"data":{"node_speedlimit":0,"server":"203.0.113.5;port=443","sort":14}})";
constexpr const char* kNode2 = R"({"ret":1,"data":{"node_speedlimit":0,"server":"203.0.113.5;port=8443","sort":14}})";
constexpr const char* kUsers1 = R"({"ret":1,"data":[{"id":1,"passwd":"p1"},{"id":2,"passwd":"p2"}]})";
constexpr const char* kUsers2 = R"({"ret":1,"data":[{"id":3,"passwd":"p3"}]})";
constexpr const char* kRules = R"({"ret":1,"data":[{"id":4,"regex":"torrent","type":1}]})";
constexpr const char* kIps = R"({"ret":1,"data":[{"nodeid":7,"ip":"192.0.2.1"}]})";
constexpr const char* kOk = R"({"ret":1,"data":"ok"})";

const char* const kNodePath = "/mod_mu/nodes/7/info";

class DriverTest : public testing::Test {
 protected:
  void SetUp() override {
    config::ResetForTest();
    config::IsSSPanel = true;
    config::IsTrojan = true;
    config::Set("type", "sspanel-uim");
    config::Set("server_type", "trojan");
    config::Set("webapi_url", panel_.BaseUrl());
    config::Set("webapi_mukey", "key");
    config::Set("node_id", "7");
    config::Set("check_interval", "1");
    panel_.On("GET", kNodePath, FakePanel::Json(kNode1));
    panel_.On("GET", "/mod_mu/users", FakePanel::Json(kUsers1));
    panel_.On("GET", "/mod_mu/func/detect_rules", FakePanel::Json(kRules));
    panel_.On("GET", "/mod_mu/func/block_ip", FakePanel::Json(kIps));
    for (const char* path : {kNodePath, "/mod_mu/users/traffic", "/mod_mu/users/aliveip", "/mod_mu/users/detectlog"})
      panel_.On("POST", path, FakePanel::Json(kOk));
  }
  void TearDown() override {
    loop_ = {};  // stops and joins the driver
    if (capturing_) CapturedStderr();
    config::ResetForTest();
  }

  void CaptureStderr() {
    testing::internal::CaptureStderr();
    capturing_ = true;
  }
  std::string CapturedStderr() {
    capturing_ = false;
    return testing::internal::GetCapturedStderr();
  }

  // Serves `n`-th request replies from `replies` (the last one repeats).
  static FakePanel::Handler InTurn(std::vector<test::Reply> replies) {
    auto count = std::make_shared<std::atomic<size_t>>(0);
    return [count, replies = std::move(replies)](const test::RecordedRequest&) {
      const size_t n = count->fetch_add(1);
      return replies[std::min(n, replies.size() - 1)];
    };
  }

  DriverHooks Hooks() {
    DriverHooks hooks;
    hooks.createServer = [this](server::NodePtr node) -> server::ServerPtr {
      const int index = ++created_;
      log_.Add(fmt::format("create#{}", index));
      auto it = startErrors_.find(index);
      auto server =
          std::make_shared<ScriptedServer>(index, log_, it == startErrors_.end() ? server::StartError() : it->second);
      server->UpdateNode(std::move(node));
      return server;
    };
    hooks.exitProcess = [this](int status) { log_.Add(fmt::format("exit {}", status)); };
    return hooks;
  }

  // Runs SSPanel's loop on a thread of its own until the test ends.
  void StartLoop() {
    loop_ = std::jthread([this](std::stop_token stop) {
      DriverHooks hooks = Hooks();
      hooks.stop = stop;
      const int status = RunDriver(SSPanelOps(), std::move(hooks));
      log_.Add(fmt::format("returned {}", status));
    });
  }

  // The events of one server, without its number.
  std::vector<std::string> EventsOf(int index) const {
    const std::string suffix = fmt::format("#{}", index);
    std::vector<std::string> out;
    for (auto& e : log_.Events()) {
      const size_t at = e.find(suffix);
      if (at != std::string::npos) out.push_back(e.substr(0, at) + e.substr(at + suffix.size()));
    }
    return out;
  }

  FakePanel panel_;
  EventLog log_;
  std::atomic<int> created_{0};
  std::map<int, server::StartError> startErrors_;
  std::jthread loop_;
  bool capturing_ = false;
};

TEST_F(DriverTest, StartsFedServerAndReportsOneIntervalLaterInOrder) {
  CaptureStderr();
  StartLoop();
  const auto started = log_.WaitFor("start#1", 5s);
  ASSERT_TRUE(started);
  // The node status went out once before the server was created.
  EXPECT_EQ(panel_.Count("POST", kNodePath), 1u);
  EXPECT_THAT(EventsOf(1),
              ElementsAre("create", "node 203.0.113.5;port=443", "users 1,2", "rules 4", "ips 192.0.2.1", "start"));

  const auto traffic = panel_.WaitFor("POST", "/mod_mu/users/traffic", 5s);
  const auto reported = Clock::now();
  ASSERT_TRUE(traffic);
  EXPECT_GE(reported - *started, 900ms);
  EXPECT_LT(reported - *started, 2500ms);
  EXPECT_EQ(traffic->Body, R"({"data":[{"user_id":1,"u":10,"d":20}]})");

  // One cycle: collect in order, report in order, fetch, apply in place (same node).
  ASSERT_TRUE(log_.WaitFor("ips#1", 5s, 2));
  ASSERT_TRUE(panel_.WaitFor("POST", kNodePath, 5s, 2));
  loop_ = {};
  std::vector<std::string> posts;
  for (const auto& r : panel_.Requests()) {
    if (r.Method == "POST") posts.push_back(r.Path);
  }
  ASSERT_GE(posts.size(), 5u);
  EXPECT_THAT(
      std::vector<std::string>(posts.begin(), posts.begin() + 5),
      ElementsAre(kNodePath, "/mod_mu/users/traffic", "/mod_mu/users/detectlog", "/mod_mu/users/aliveip", kNodePath));
  const auto events = EventsOf(1);
  ASSERT_GE(events.size(), 13u);
  EXPECT_THAT(
      std::vector<std::string>(events.begin() + 6, events.begin() + 13),
      ElementsAre("traffic", "alive", "detects", "node 203.0.113.5;port=443", "users 1,2", "rules 4", "ips 192.0.2.1"));
  EXPECT_EQ(created_, 1);
  EXPECT_THAT(CapturedStderr(), Not(HasSubstr("error")));
}

TEST_F(DriverTest, FailingUsersFetchAppliesNothingThatCycle) {
  // Cycle 1: the users fetch fails while the node changed; cycle 2 succeeds and applies the change.
  panel_.On("GET", kNodePath, InTurn({FakePanel::Json(kNode1), FakePanel::Json(kNode2)}));
  panel_.On("GET", "/mod_mu/users",
            InTurn({FakePanel::Json(kUsers1), FakePanel::Text("not json"), FakePanel::Json(kUsers2)}));
  CaptureStderr();
  StartLoop();
  ASSERT_TRUE(log_.WaitFor("start#2", 8s));
  loop_ = {};
  const std::string err = CapturedStderr();

  // Cycle 1 left server 1 as it was: collected, then nothing until cycle 2's UpdateNode.
  EXPECT_THAT(EventsOf(1),
              ElementsAre("create", "node 203.0.113.5;port=443", "users 1,2", "rules 4", "ips 192.0.2.1", "start",  //
                          "traffic", "alive", "detects",         // cycle 1
                          "traffic", "alive", "detects",         // cycle 2
                          "node 203.0.113.5;port=8443", "stop",  //
                          "traffic", "alive", "detects",         // its final report
                          "traffic", "alive", "detects"));       // drained at the stop: nothing left, dropped
  EXPECT_THAT(err, HasSubstr("update error: "));
  // Two cycles, server 1's final report, and server 2's when the test stopped the loop.
  EXPECT_EQ(panel_.Count("POST", "/mod_mu/users/traffic"), 4u);
}

TEST_F(DriverTest, ChangedServerStringRestartsWithThatCyclesLists) {
  panel_.On("GET", kNodePath, InTurn({FakePanel::Json(kNode1), FakePanel::Json(kNode2)}));
  panel_.On("GET", "/mod_mu/users", InTurn({FakePanel::Json(kUsers1), FakePanel::Json(kUsers2)}));
  panel_.On("GET", "/mod_mu/func/block_ip", InTurn({FakePanel::Json(kIps), FakePanel::Json(R"({"ret":1,"data":[]})")}));
  StartLoop();
  ASSERT_TRUE(log_.WaitFor("start#2", 5s));
  // Let server 2 live through one more cycle: same node now, so it is updated in place.
  ASSERT_TRUE(log_.WaitFor("traffic#2", 5s));
  ASSERT_TRUE(log_.WaitFor("ips#2", 5s, 2));
  loop_ = {};

  const auto events = log_.Events();
  const auto at = [&](const std::string& e) { return std::find(events.begin(), events.end(), e) - events.begin(); };
  EXPECT_LT(at("stop#1"), at("create#2"));  // never two servers at once
  const auto second = EventsOf(2);
  ASSERT_GE(second.size(), 9u);
  EXPECT_THAT(std::vector<std::string>(second.begin(), second.begin() + 6),
              ElementsAre("create", "node 203.0.113.5;port=8443", "users 3", "rules 4", "ips ", "start"));
  EXPECT_THAT(std::vector<std::string>(second.begin() + 6, second.begin() + 9),
              ElementsAre("traffic", "alive", "detects"));
  EXPECT_EQ(created_, 2);
}

TEST_F(DriverTest, FailedRestartExitsWith255) {
  panel_.On("GET", kNodePath, InTurn({FakePanel::Json(kNode1), FakePanel::Json(kNode2)}));
  startErrors_[2] = "listen tcp :8443: bind: address already in use";
  CaptureStderr();
  StartLoop();
  ASSERT_TRUE(log_.WaitFor("exit 255", 5s));
  ASSERT_TRUE(log_.WaitFor("returned", 5s));
  EXPECT_THAT(CapturedStderr(), HasSubstr("restart server error: listen tcp :8443: bind: address already in use\n"));
}

// The exit status tells a service manager whether a retry can help.
TEST_F(DriverTest, FirstStartFailureOrNoServerEndsTheDriverWithItsStatus) {
  const struct {
    server::StartError error;
    int status;
  } cases[] = {
      {server::StartError("Cert File /etc/tarv/x.crt Not Exist!!!", true), 78},
      {server::StartError("listen tcp 127.0.0.1:443: Address already in use"), 75},
  };
  int run = 0;
  for (const auto& c : cases) {
    startErrors_[++run] = c.error;  // the run-th server created
    CaptureStderr();
    StartLoop();
    ASSERT_TRUE(log_.WaitFor("returned", 5s, run)) << c.error;
    EXPECT_THAT(CapturedStderr(), HasSubstr("start server failed: " + c.error + "\n"));
    EXPECT_EQ(log_.Events().back(), fmt::format("returned {}", c.status)) << c.error;
    loop_ = {};
  }

  // A factory that gives no server (an unknown server_type): the driver returns after the initial status report.
  const size_t reportsBefore = panel_.Count("POST", kNodePath);
  loop_ = std::jthread([this] {
    DriverHooks hooks = Hooks();
    hooks.createServer = [](server::NodePtr) { return server::ServerPtr(); };
    log_.Add(fmt::format("returned again {}", RunDriver(SSPanelOps(), hooks)));
  });
  ASSERT_TRUE(log_.WaitFor("returned again 78", 5s));
  EXPECT_EQ(panel_.Count("POST", kNodePath), reportsBefore + 1);
}

TEST_F(DriverTest, UnreachablePanelAtStartLogsHeadlineAndEachError) {
  panel_.Stop();
  CaptureStderr();
  StartLoop();
  ASSERT_TRUE(log_.WaitFor("returned 75", 10s));  // may pass by itself: worth a restart
  const std::string err = CapturedStderr();
  EXPECT_EQ(created_, 0);
  const size_t headline = err.find("Get SSPanel node info failed\n");
  ASSERT_NE(headline, std::string::npos) << err;
  // One line per failed fetch after the headline.
  size_t lines = 0;
  for (size_t at = err.find('\n', headline); at != std::string::npos && at + 1 < err.size();
       at = err.find('\n', at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 4u) << err;
  for (const char* path : {"nodes/7/info", "mod_mu/users", "func/detect_rules", "func/block_ip"})
    EXPECT_THAT(err, HasSubstr(path));
}

TEST_F(DriverTest, IntervalIsReadEveryCycleAndBelowOnePausesOneSecond) {
  config::Set("check_interval", "0");  // would flood the panel without a pause
  CaptureStderr();
  const auto begin = Clock::now();
  StartLoop();
  ASSERT_TRUE(panel_.WaitFor("POST", "/mod_mu/users/traffic", 5s, 2));
  EXPECT_GE(Clock::now() - begin, 1900ms);

  // Read again before every pause.
  config::Set("check_interval", "-5");
  ASSERT_TRUE(panel_.WaitFor("POST", "/mod_mu/users/traffic", 5s, 3));
  loop_ = {};
  const std::string err = CapturedStderr();
  const std::string warning = "check_interval 0 is below 1: pausing 1 second between cycles\n";
  EXPECT_THAT(err, HasSubstr(warning));
  EXPECT_EQ(err.find(warning), err.rfind(warning));  // once
  EXPECT_THAT(err, Not(HasSubstr("check_interval -5")));
}

// A stop: no more connections, then what was counted since the last report goes out, traffic first.
TEST_F(DriverTest, StopSendsTheLastReportsAfterTheServerStopped) {
  config::Set("check_interval", "100");
  StartLoop();
  ASSERT_TRUE(log_.WaitFor("start#1", 5s));
  loop_.request_stop();
  ASSERT_TRUE(log_.WaitFor("returned 0", 5s));
  EXPECT_THAT(EventsOf(1), ElementsAre("create", "node 203.0.113.5;port=443", "users 1,2", "rules 4", "ips 192.0.2.1",
                                       "start", "stop", "traffic", "alive", "detects"));
  std::vector<std::string> posts;
  for (const auto& r : panel_.Requests()) {
    if (r.Method == "POST") posts.push_back(r.Path);
  }
  EXPECT_THAT(posts, ElementsAre(kNodePath, "/mod_mu/users/traffic", "/mod_mu/users/detectlog", "/mod_mu/users/aliveip",
                                 kNodePath));
  EXPECT_EQ(panel_.Requests("POST", "/mod_mu/users/traffic").at(0).Body, R"({"data":[{"user_id":1,"u":10,"d":20}]})");
}

// A panel that never answers does not hold the stop beyond shutdown_timeout.
TEST_F(DriverTest, StopWaitsForTheLastReportsAtMostShutdownTimeout) {
  config::Set("check_interval", "100");
  config::Set("shutdown_timeout", "1");
  panel_.On("POST", "/mod_mu/users/traffic", test::Reply{.Hang = true});
  CaptureStderr();
  StartLoop();
  ASSERT_TRUE(log_.WaitFor("start#1", 5s));
  const auto stopAt = std::chrono::steady_clock::now();
  loop_.request_stop();
  ASSERT_TRUE(log_.WaitFor("returned 0", 8s));
  EXPECT_LT(std::chrono::steady_clock::now() - stopAt, 3s);
  const std::string err = CapturedStderr();
  EXPECT_THAT(err, HasSubstr("final report not finished after 1 s: going on without it"));
  // The report was cut at the deadline and had ended before the driver returned: no thread of it is left to
  // outlive what it uses.
  EXPECT_THAT(err, HasSubstr("traffic report got no answer, not sent again lest it be counted twice"));
}

// The bodies of the traffic reports received so far.
std::vector<std::string> TrafficBodies(const FakePanel& panel) {
  std::vector<std::string> out;
  for (const auto& r : panel.Requests("POST", "/mod_mu/users/traffic")) out.push_back(r.Body);
  return out;
}

std::string TrafficBody(int64_t u, int64_t d) {
  return fmt::format(R"({{"data":[{{"user_id":1,"u":{},"d":{}}}]}})", u, d);
}

// A panel that refuses reports for three intervals loses no byte: the next report that arrives carries them.
TEST_F(DriverTest, RefusedTrafficReportsAreCarriedIntoTheNextOne) {
  config::Set("check_interval", "0");
  panel_.On("POST", "/mod_mu/users/traffic",
            InTurn({FakePanel::Text("oops", 500), FakePanel::Text("<html>not json</html>"),
                    FakePanel::Json(R"({"ret":0})"), FakePanel::Json(kOk)}));
  CaptureStderr();
  StartLoop();
  ASSERT_TRUE(panel_.WaitFor("POST", "/mod_mu/users/traffic", 10s, 5));
  loop_ = {};
  CapturedStderr();
  const auto bodies = TrafficBodies(panel_);
  ASSERT_GE(bodies.size(), 5u);
  EXPECT_THAT(std::vector<std::string>(bodies.begin(), bodies.begin() + 5),
              ElementsAre(TrafficBody(10, 20), TrafficBody(20, 40), TrafficBody(30, 60), TrafficBody(40, 80),
                          TrafficBody(10, 20)));
}

// A report that went out and got no answer may have been applied: it is not sent again, and what it carried is
// logged as lost.
TEST_F(DriverTest, UnansweredTrafficReportIsNeverSentAgainAndItsLossIsLogged) {
  config::Set("check_interval", "0");
  const auto limits = util::network::GetHttpLimits();
  util::network::SetHttpLimits({300ms, limits.maxReplyBytes});
  test::Reply hang;
  hang.Hang = true;
  panel_.On("POST", "/mod_mu/users/traffic", InTurn({hang, FakePanel::Json(kOk)}));
  CaptureStderr();
  StartLoop();
  ASSERT_TRUE(panel_.WaitFor("POST", "/mod_mu/users/traffic", 10s, 3));
  loop_ = {};
  const std::string err = CapturedStderr();
  util::network::SetHttpLimits(limits);
  const auto bodies = TrafficBodies(panel_);
  ASSERT_GE(bodies.size(), 3u);
  EXPECT_THAT(std::vector<std::string>(bodies.begin(), bodies.begin() + 3),
              ElementsAre(TrafficBody(10, 20), TrafficBody(10, 20), TrafficBody(10, 20)));
  EXPECT_THAT(err, HasSubstr("no whole reply within 300 ms"));
  EXPECT_THAT(err, HasSubstr("30 bytes of 1 users lost"));
}

TEST(TrafficCarry, KeepsOnlyWhatCertainlyDidNotArriveAndAddsItByUser) {
  using Outcome = paneldata::ReportOutcome;
  TrafficCarry carry;
  carry.Settle({{1, 5, 6}, {2, 7, 8}}, Outcome{Outcome::kNotSent});
  std::vector<paneldata::TrafficData> next{{2, 1, 1}, {3, 2, 2}};  // user 1 has gone since
  carry.AddInto(next);
  ASSERT_EQ(next.size(), 3u);
  EXPECT_EQ(next[0].UserId, 2);
  EXPECT_EQ(next[0].U, 8);
  EXPECT_EQ(next[0].D, 9);
  EXPECT_EQ(next[1].UserId, 3);
  EXPECT_EQ(next[2].UserId, 1);
  EXPECT_EQ(next[2].U, 5);
  EXPECT_TRUE(carry.Empty());

  for (auto kind : {Outcome::kSent, Outcome::kUnknown}) {
    testing::internal::CaptureStderr();
    carry.Settle(next, Outcome{kind});
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(carry.Empty());
    EXPECT_EQ(err.find("lost") != std::string::npos, kind == Outcome::kUnknown) << err;
  }
}

// Panels that bring everything in one reply fill all three slots from it, or fail once; the node's client limit
// reaches every user where the panel asks for it.
TEST(Refresh, OneFetchForAllAndTheNodesClientLimit) {
  auto node = std::make_shared<paneldata::Node>();
  node->ConnLimit = 3;
  std::vector<paneldata::User> users(2);
  users[0].ConnLimit = 1;
  std::vector<rules::DetectRule> rules(1);

  PanelOps all;
  all.getAll = [&]() -> util::TextResult<NodeBundle> { return NodeBundle{node, users, rules}; };
  Refreshed got = Refresh(all);
  EXPECT_TRUE(got.errors.empty());
  EXPECT_EQ(got.node, node);
  ASSERT_TRUE(got.users && got.rules);
  EXPECT_EQ((*got.users)[0].ConnLimit, 1);
  EXPECT_EQ(got.rules->size(), 1u);

  all.getAll = [] { return util::TextResult<NodeBundle>(boost::system::in_place_error, "down"); };
  got = Refresh(all);
  EXPECT_THAT(got.errors, ElementsAre("down"));
  EXPECT_FALSE(got.node);
  EXPECT_FALSE(got.users);

  PanelOps apart;
  apart.getNode = [&] { return util::TextResult<std::shared_ptr<paneldata::Node>>(node); };
  apart.getUsers = [&] { return util::TextResult<std::vector<paneldata::User>>(users); };
  apart.nodeConnLimitForUsers = true;
  got = Refresh(apart);
  ASSERT_TRUE(got.users);
  for (const auto& u : *got.users) EXPECT_EQ(u.ConnLimit, 3);
}

// The answers no retry changes, in the operator's words; everything else may pass.
TEST(PanelRefusal, NamesWhatToFix) {
  config::ResetForTest();
  config::Set("node_id", "7");
  config::Set("db_user", "node");
  config::Set("db_name", "panel");
  const struct {
    std::string error;
    std::optional<std::string> want;
  } cases[] = {
      {"GET http://p/mod_mu/nodes/7/info: HTTP status 401", "the panel refused webapi_mukey for node 7"},
      {"GET http://p/api/v1/server/UniProxy/config: HTTP status 403", "the panel refused webapi_mukey for node 7"},
      {"Error 1045 (28000): Access denied for user '***'@'h' (using password: YES) (MySQL server h:3306)",
       "the panel database refused db_user node: check db_user and db_password"},
      {"Error 1044 (42000): Access denied for user '***'@'h' to database 'panel'",
       "the panel database refused db_user node access to db_name panel"},
      {"Error 1049 (42000): Unknown database 'panel'", "the panel database has no database db_name panel"},
      {"GET http://p/mod_mu/nodes/7/info: HTTP status 500", std::nullopt},
      {"Get \"http://p/\": dial tcp: connection refused", std::nullopt},
      {"Error 2003 (HY000): Can't connect to server on 'h' (111)", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(PanelRefusal({"other failure", c.error}), c.want) << c.error;
  config::ResetForTest();
}

}  // namespace
}  // namespace tarv::starter
