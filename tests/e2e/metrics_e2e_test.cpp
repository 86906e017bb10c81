// The real binary with its metrics endpoint on: a Trojan node of a (fake) SSPanel-UIM panel, driven by Debian's
// `trojan` client, scraped while traffic flows; and the start refusing an address it may not serve metrics on.
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <boost/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "panel/paneldata/paneldata.h"
#include "support/eventually.h"
#include "support/fake_panel.h"
#include "support/loopback_targets.h"
#include "support/net_clients.h"
#include "support/process.h"
#include "support/prom_text.h"
#include "support/socks5_client.h"
#include "support/sspanel_node.h"
#include "support/trojan_client.h"
#include "support/trojan_program.h"

namespace tarv {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr auto kWait = 15s;
constexpr auto kPoll = 50ms;

// Fixes the wait and the polling step for this file, so callers pass just the condition.
bool Eventually(const std::function<bool()>& pred) { return test::Eventually(pred, kWait, kPoll); }

// Builds the name of one user's series as the page prints it: for user 1,
// tarv_user_online_ips{user_id="1"}. Quotes and label name must match the page's text.
std::string Series(const std::string& name, int64_t user) {
  return name + "{user_id=\"" + std::to_string(user) + "\"}";
}

// Adds a metrics port, an echo target and Trojan clients to the SSPanel node fixture, from which
// the panel, the node, its port and the directory are inherited.
class MetricsNode : public test::SSPanelNodeTest {
 protected:
  void SetUp() override {
    metricsPort_ = test::FreeTcpPort();
    // The panel must be scripted before RunNode, because the node asks for its settings and users
    // at start. User 1 carries the traffic below and user 2 stays idle as a control.
    ScriptPanel({{"type", "trojan"}, {"server", "127.0.0.1;port=" + std::to_string(port_) + "|host=node.test"}},
                {test::SSPanelUser::Trojan(1, "pw-one"), test::SSPanelUser::Trojan(2, "pw-two")});
    RunNode("trojan", "metrics_listen=127.0.0.1:" + std::to_string(metricsPort_) + "\n",
            "Trojan start at 127.0.0.1:" + std::to_string(port_));
    // A fatal failure inside RunNode ends just that helper, so this check keeps the lines below
    // from using a node that did not start.
    if (HasFatalFailure()) return;
    EXPECT_THAT(node_->Stderr(),
                HasSubstr("metrics at http://127.0.0.1:" + std::to_string(metricsPort_) + "/metrics\n"));
  }

  // One scrape, held to the format; fails the test on a broken page.
  test::PromPage Scrape() {
    // EXPECT is used throughout because ASSERT cannot return from a function with a result. A page
    // that does not parse is recorded as a failure and comes back empty, so the caller goes on to
    // its own checks.
    auto reply = test::HttpGet(metricsPort_, "/metrics");
    EXPECT_EQ(reply.status, 200);
    auto page = test::ParsePromText(reply.body);
    EXPECT_TRUE(page) << page.error() << "\n" << reply.body;
    // Kept for failure messages and for searching the raw text, which the parsed page does not
    // replace.
    lastBody_ = reply.body;
    return page ? *page : test::PromPage{};
  }

  // The password decides which panel user the traffic belongs to, or that it belongs to none. The
  // process is stored so that it keeps running after the call.
  uint16_t StartTrojanClient(const std::string& password) {
    auto client = test::StartTrojanClient(dir_, {.nodePort = port_, .password = password, .alpn = true});
    clients_.push_back(std::move(client.process));
    return client.socks;
  }

  test::TcpEchoTarget echo_;
  uint16_t metricsPort_ = 0;
  std::string lastBody_;
  std::vector<std::unique_ptr<test::Process>> clients_;
};

TEST_F(MetricsNode, CountersMoveWithTheTrafficAndSurviveTheReports) {
  const uint16_t socks = StartTrojanClient("pw-one");
  // Taken before any connection is made through the client, so it serves as the baseline with no
  // connection open.
  test::PromPage before = Scrape();
  // The labels are compared as one text, so a change of the version or of the label order has to
  // be made here as well.
  EXPECT_EQ(before.Get("tarv_info{version=\"2.0.6\",panel=\"sspanel-uim\",server_type=\"trojan\",protocol=\"trojan\"}"),
            1);
  EXPECT_EQ(before.Get("tarv_connections_open"), 0);
  EXPECT_EQ(before.types["tarv_user_upload_bytes_total"], "counter");

  int64_t moved = 0;
  {
    test::Socks5Stream s(socks, echo_.ip(), echo_.port());
    double lastUp = before.Get(Series("tarv_user_upload_bytes_total", 1));
    double lastDown = before.Get(Series("tarv_user_download_bytes_total", 1));
    // Each round moves bytes, lets a report (every second) take the panel's counters, and scrapes mid-connection.
    for (int round = 1; round <= 3; ++round) {
      // The rounds send 100000, 200000 and 300000 bytes, 600000 in all, each with a different
      // letter so that a stale echo cannot pass for the new one.
      const std::string chunk(100000 * round, char('a' + round));
      ASSERT_TRUE(s.Write(chunk));
      // Once the whole echo is back, the bytes have gone through the node in both directions and
      // may be expected in the counters.
      ASSERT_EQ(s.ReadN(chunk.size()), chunk);
      moved += int64_t(chunk.size());
      // Counted after the echo, so the wait below ends with a report that arrives later than this
      // round's bytes.
      const size_t reports = panel_.Count("POST", "/mod_mu/users/traffic");
      ASSERT_TRUE(panel_.WaitFor("POST", "/mod_mu/users/traffic", 10s, reports + 1));
      test::PromPage during = Scrape();
      // Not an equality, because the first round also counts the Trojan request header as upload.
      EXPECT_GE(during.Get(Series("tarv_user_upload_bytes_total", 1)), lastUp + double(chunk.size())) << lastBody_;
      EXPECT_GE(during.Get(Series("tarv_user_download_bytes_total", 1)), lastDown + double(chunk.size()));
      EXPECT_EQ(during.Get(Series("tarv_user_online_ips", 1)), 1);
      EXPECT_GE(during.Get("tarv_connections_open"), 1);
      EXPECT_EQ(during.Get(Series("tarv_user_upload_bytes_total", 2)), 0);
      lastUp = during.Get(Series("tarv_user_upload_bytes_total", 1));
      lastDown = during.Get(Series("tarv_user_download_bytes_total", 1));
    }
  }
  // Closed: the totals are exactly what moved, and exactly what the panel was told in all its reports.
  ASSERT_TRUE(Eventually([&] {
    // The reports are summed per user: upload is one Trojan header plus 600000 bytes, download
    // 600000. The header counts once since there was a single connection.
    auto reported = panel_.ReportedTraffic();
    return reported[1] == std::make_pair(test::kTrojanHeaderIPv4 + moved, moved);
  })) << panel_.ReportedTraffic()[1].first;
  test::PromPage after = Scrape();
  EXPECT_EQ(after.Get(Series("tarv_user_upload_bytes_total", 1)), double(test::kTrojanHeaderIPv4 + moved));
  EXPECT_EQ(after.Get(Series("tarv_user_download_bytes_total", 1)), double(moved));
  // Polled with fresh scrapes, as the address may stay listed for a while after the connection has
  // closed.
  EXPECT_TRUE(Eventually([&] { return Scrape().Get(Series("tarv_user_online_ips", 1)) == 0; }));
  EXPECT_GE(after.Get("tarv_connections_accepted_total"), 1);
  EXPECT_EQ(after.Get("tarv_auth_failures_total"), 0);
  // Users appear by panel id only.
  EXPECT_THAT(lastBody_, Not(HasSubstr("pw-one")));
  // The string the client sends in place of the password is a credential too, so it must not show
  // either.
  EXPECT_THAT(lastBody_, Not(HasSubstr(panel::paneldata::PasswordToTrojanAuthStr("pw-one"))));
}

// The client speaks correct Trojan with a password no user has. The node is expected to hand the
// connection to the fallback web server instead of closing it.
TEST_F(MetricsNode, UnknownCredentialCountsAsAuthFailureAndFallback) {
  const uint16_t socks = StartTrojanClient("not-a-user");
  test::Socks5Stream s(socks, echo_.ip(), echo_.port());
  ASSERT_TRUE(s.Write("GET / HTTP/1.1\r\n\r\n"));
  // The answer is the fallback's fixed reply; had the node served the request, the echo target
  // would have sent the GET line back. The size drops the terminating null character.
  EXPECT_EQ(s.ReadN(sizeof test::HttpReplyTarget::kReply - 1), test::HttpReplyTarget::kReply);
  test::PromPage page = Scrape();
  EXPECT_EQ(page.Get("tarv_auth_failures_total"), 1);
  EXPECT_EQ(page.Get("tarv_fallback_handoffs_total"), 1);
  // A client's wrong password must not be mixed up with trouble at the panel.
  EXPECT_EQ(page.Get("tarv_panel_fetch_failures_total"), 0);
  EXPECT_EQ(page.Get("tarv_panel_report_failures_total"), 0);
}

TEST_F(MetricsNode, PanelFailuresAreCounted) {
  // Replaces the replies of a node already running, so the failures come from its regular cycles:
  // one fetch gets a 502 page and the status post gets a 500.
  panel_.On("GET", "/mod_mu/func/block_ip", test::FakePanel::Json("<html>down</html>", 502));
  panel_.On("POST", "/mod_mu/nodes/1/info", test::FakePanel::Json(R"({"ret":0})", 500));
  EXPECT_TRUE(Eventually([&] {
    auto page = Scrape();
    // Both conditions are read from one scrape, which works because counters do not go back down
    // between polls.
    return page.Get("tarv_panel_fetch_failures_total") >= 1 && page.Get("tarv_panel_report_failures_total") >= 1;
  })) << lastBody_;
}

double UnixNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

TEST_F(MetricsNode, ProcessFiguresAndTheLastSuccessfulSyncAndReport) {
  const double started = UnixNow();
  const size_t reports = panel_.Count("POST", "/mod_mu/nodes/1/info");
  ASSERT_TRUE(panel_.WaitFor("POST", "/mod_mu/nodes/1/info", 10s, reports + 1));
  test::PromPage page = Scrape();
  const double now = UnixNow();
  EXPECT_EQ(page.types["process_cpu_seconds_total"], "counter");
  EXPECT_GE(page.Get("process_cpu_seconds_total"), 0);
  EXPECT_GT(page.Get("process_resident_memory_bytes"), 1 << 20);
  EXPECT_GT(page.Get("process_open_fds"), 3);
  EXPECT_GE(page.Get("process_max_fds"), page.Get("process_open_fds"));
  // The node started within this test's set-up (30 s at most) and the clock tick's precision.
  EXPECT_GT(page.Get("process_start_time_seconds"), started - 35) << lastBody_;
  EXPECT_LE(page.Get("process_start_time_seconds"), now + 1);
  for (const char* name :
       {"tarv_last_successful_sync_timestamp_seconds", "tarv_last_successful_report_timestamp_seconds"}) {
    EXPECT_EQ(page.types[name], "gauge") << name;
    EXPECT_GE(page.Get(name), page.Get("process_start_time_seconds") - 1) << name;
    EXPECT_LE(page.Get(name), now + 1) << name;
  }
  // A panel that answers no more: the times stand still while the failures grow.
  panel_.On("GET", "/mod_mu/users", test::FakePanel::Json("<html>down</html>", 502));
  panel_.On("POST", "/mod_mu/users/traffic", test::FakePanel::Json(R"({"ret":0})", 500));
  panel_.On("POST", "/mod_mu/nodes/1/info", test::FakePanel::Json(R"({"ret":0})", 500));
  ASSERT_TRUE(Eventually([&] {
    return Scrape().Get("tarv_panel_fetch_failures_total") >= 1 && Scrape().Get("tarv_panel_report_failures_total") >= 1;
  }));
  const test::PromPage failing = Scrape();
  std::this_thread::sleep_for(2500ms);  // two more cycles, both failing
  const test::PromPage later = Scrape();
  EXPECT_EQ(later.Get("tarv_last_successful_sync_timestamp_seconds"),
            failing.Get("tarv_last_successful_sync_timestamp_seconds"));
  EXPECT_GT(later.Get("tarv_panel_fetch_failures_total"), failing.Get("tarv_panel_fetch_failures_total"));
  EXPECT_LE(later.Get("tarv_last_successful_sync_timestamp_seconds"), UnixNow() - 2);
}

// The series a PromQL expression reads: names outside strings, label matchers and ranges that are neither
// functions, keywords nor Grafana variables; and the labels it groups by.
struct ExprNames {
  std::set<std::string> series, groupLabels;
};
ExprNames NamesIn(std::string expr) {
  ExprNames out;
  expr = std::regex_replace(expr, std::regex(R"("(\\.|[^"\\])*")"), " ");
  expr = std::regex_replace(expr, std::regex(R"(\{[^}]*\}|\[[^\]]*\])"), " ");
  static const std::regex group(R"(\b(by|without|on|ignoring|group_left|group_right)\s*\(([^)]*)\))");
  for (std::sregex_iterator it(expr.begin(), expr.end(), group), end; it != end; ++it) {
    std::stringstream labels((*it)[2].str());
    for (std::string l; std::getline(labels, l, ',');) {
      l = std::regex_replace(l, std::regex(R"(^\s+|\s+$)"), "");
      if (!l.empty()) out.groupLabels.insert(l);
    }
  }
  expr = std::regex_replace(expr, group, " ");
  expr = std::regex_replace(expr, std::regex(R"(\b[0-9]+(\.[0-9]+)?([eE][-+]?[0-9]+)?\b)"), " ");
  static const std::set<std::string> keywords = {"by", "without", "on", "ignoring", "group_left", "group_right",
                                                 "offset", "bool", "and", "or", "unless"};
  static const std::regex name(R"((\$?)([A-Za-z_:][A-Za-z0-9_:]*)\s*(\(?))");
  for (std::sregex_iterator it(expr.begin(), expr.end(), name), end; it != end; ++it) {
    const auto& m = *it;
    if (m[1].length() || m[3].length() || keywords.contains(m[2].str())) continue;
    out.series.insert(m[2].str());
  }
  return out;
}

TEST(DashboardExpressions, NamesAreFoundPastStringsMatchersAndFunctions) {
  auto n = NamesIn(R"(topk(10, sum by (instance, user_id) (rate(a_total{x="b c",y=~"$v"}[$__rate_interval]) + )"
                   R"(rate(b_total[5m]))) / clamp_min(c, 1e-9) > bool 0.5 and on(job) d)");
  EXPECT_EQ(n.series, (std::set<std::string>{"a_total", "b_total", "c", "d"}));
  EXPECT_EQ(n.groupLabels, (std::set<std::string>{"instance", "user_id", "job"}));
}

void CollectExprs(const boost::json::value& v, std::vector<std::string>& out) {
  if (v.is_object()) {
    for (const auto& [key, member] : v.as_object()) {
      // Panels' expressions, and the queries of variables (a data-source variable's "query" names its kind).
      if (member.is_string() &&
          (key == "expr" || (key == "query" && std::string_view(member.as_string()).starts_with("label_values("))))
        out.emplace_back(member.as_string());
      CollectExprs(member, out);
    }
  } else if (v.is_array()) {
    for (const auto& e : v.as_array()) CollectExprs(e, out);
  }
}

// Every expression of the shipped dashboard reads only series that a real node's page has, and groups only by
// labels the page has (or that Prometheus adds to every target).
TEST_F(MetricsNode, DashboardReadsOnlySeriesTheNodeExports) {
  std::ifstream in(std::string(TARV_SOURCE_DIR) + "/packaging/grafana-dashboard.json");
  std::stringstream text;
  text << in.rdbuf();
  boost::system::error_code ec;
  const boost::json::value dashboard = boost::json::parse(text.str(), ec);
  ASSERT_FALSE(ec) << ec.message();
  std::vector<std::string> exprs;
  CollectExprs(dashboard, exprs);
  ASSERT_GE(exprs.size(), 10u);

  const size_t reports = panel_.Count("POST", "/mod_mu/nodes/1/info");
  ASSERT_TRUE(panel_.WaitFor("POST", "/mod_mu/nodes/1/info", 10s, reports + 1));  // users known, one report
  const test::PromPage page = Scrape();
  std::set<std::string> labels = {"instance", "job"};
  static const std::regex label(R"(([a-z_]+)=")");
  for (const auto& [series, value] : page.samples) {
    for (std::sregex_iterator it(series.begin(), series.end(), label), end; it != end; ++it) labels.insert((*it)[1]);
  }
  std::set<std::string> used;
  for (const auto& expr : exprs) {
    // A variable's label_values(series, label) reads its first argument.
    std::smatch values;
    static const std::regex labelValues(R"(^label_values\(([^,]+),[^)]*\)$)");
    const ExprNames names = NamesIn(std::regex_match(expr, values, labelValues) ? values[1].str() : expr);
    EXPECT_FALSE(names.series.empty()) << expr;
    for (const auto& s : names.series) {
      EXPECT_TRUE(page.types.contains(s)) << s << " in " << expr;
      used.insert(s);
    }
    for (const auto& l : names.groupLabels) EXPECT_TRUE(labels.contains(l)) << l << " in " << expr;
  }
  // The figures an operator asked for are on it.
  for (const char* s : {"tarv_last_successful_sync_timestamp_seconds", "tarv_last_successful_report_timestamp_seconds",
                        "tarv_user_upload_bytes_total", "process_cpu_seconds_total", "process_resident_memory_bytes"}) {
    EXPECT_TRUE(used.contains(s)) << s;
  }
}

// A start that may not serve metrics where it is told to stops before the panel is asked; `-test` says why.
TEST(MetricsStart, RefusedOrBusyAddressStopsTheStart) {
  test::TempDir dir;
  boost::asio::io_context ctx;
  boost::asio::ip::tcp::acceptor held(ctx, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string busy = "127.0.0.1:" + std::to_string(held.local_endpoint().port());
  const struct {
    std::string setting;
    int status;
    std::string log;
  } cases[] = {
      {"metrics_listen=0.0.0.0:9464", 78,
       "metrics_listen 0.0.0.0:9464 is not a loopback address: other hosts could read the users' traffic; set "
       "metrics_allow_remote = true to allow it"},
      {"metrics_listen=metrics.example:9464", 78,
       "metrics_listen \"metrics.example:9464\": want an IP address and a port"},
      {"metrics_listen=" + busy, 75, "metrics endpoint not started: listen tcp " + busy + ": Address already in use"},
  };
  for (const auto& c : cases) {
    const std::string conf = dir.Write("tarv.conf",
                                       "server_type=trojan\nwebapi_url=http://127.0.0.1:1/\n"
                                       "webapi_mukey=k\nnode_id=1\ncert_domain=node.example\n" +
                                           c.setting + "\n");
    auto run = test::Run({.path = TARV_BINARY, .args = {"-c", conf, "-b", dir / "none", "-d", dir / "none.yml"}});
    EXPECT_EQ(run.status.code, c.status) << c.setting << "\n" << run.err;
    EXPECT_THAT(run.err, HasSubstr(c.log)) << c.setting;
    EXPECT_THAT(run.err, Not(HasSubstr("Get SSPanel node info failed"))) << "the panel was asked: " << c.setting;
  }
  const std::string conf = dir.Write("tarv.conf",
                                     "server_type=trojan\nwebapi_url=http://127.0.0.1:1/\n"
                                     "webapi_mukey=k\nnode_id=1\nmetrics_listen=0.0.0.0:9464\n");
  auto check =
      test::Run({.path = TARV_BINARY, .args = {"-test", "-c", conf, "-b", dir / "none", "-d", dir / "none.yml"}});
  EXPECT_EQ(check.status.code, 1);
  EXPECT_THAT(check.out, HasSubstr("error: metrics_listen 0.0.0.0:9464 is not a loopback address"));
}

}  // namespace
}  // namespace tarv
