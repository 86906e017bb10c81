// The real binary as a VMess node of a (fake) DJ panel, driven by Debian's `v2ray` over WebSocket and TLS:
// node and users from the panel's document, traffic by e-mail, and the machine status posted every few seconds
// with figures that match /proc read at the same time.
#include <sys/statvfs.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/eventually.h"
#include "support/fake_node_panels.h"
#include "support/fake_ntp.h"
#include "support/loopback_targets.h"
#include "support/process.h"
#include "support/socks5_client.h"
#include "support/temp_dir.h"
#include "support/tls_cert.h"
#include "support/v2ray_program.h"

namespace tarv {
namespace {

using namespace std::chrono_literals;
using test::Echoes;
using test::Eventually;
using test::Socks5Stream;
using ::testing::HasSubstr;
using ::testing::Not;
namespace bj = boost::json;

constexpr char kSecret[] = "dj-node-secret";
constexpr char kUuid[] = "b831381d-6324-4d53-ad4f-8cda48b30811";

// How often to look for the node's reports.
constexpr auto kPoll = 50ms;

std::string Document(uint16_t port, const std::string& protocol = "vmess") {
  return R"({"inbounds":[{"port":1,"protocol":"dokodemo-door"},{"port":)" + std::to_string(port) + R"(,"protocol":")" +
         protocol +
         R"(","settings":{"clients":[)"
         R"({"id":")" +
         std::string(kUuid) +
         R"(","email":"a@example.com","alterId":4},)"
         R"({"id":"0e4c6f35-5b4b-4b36-9cf5-2b9f1c2d4a7e","email":"b@example.com","alterId":4}]}}],)"
         R"("routing":{"rules":[{"domain":["domain:blocked.test"]}]}})";
}

// /proc figures of this machine.
uint64_t MeminfoBytes(const std::string& name) {
  // A line such as "MemTotal: 2048 kB" is read as the key "MemTotal:", the number 2048 and the
  // rest of the line, and gives 2048 * 1024 = 2097152 bytes. The key keeps its colon, which is why
  // the comparison adds one.
  std::ifstream in("/proc/meminfo");
  std::string key;
  uint64_t kb = 0;
  std::string unit;
  while (in >> key >> kb) {
    // Drops the unit. Lines without a unit leave an empty rest, so the next key is still read from
    // the start of its line.
    std::getline(in, unit);
    if (key == name + ":") return kb * 1024;
  }
  // Zero means the name was not found or the file could not be read.
  return 0;
}

// Adds up the byte counters of every interface, loopback included, and returns them with sent
// first, the reverse of their order in the file.
std::pair<uint64_t, uint64_t> NetDevSentRecv() {
  std::ifstream in("/proc/net/dev");
  std::string line;
  uint64_t sent = 0, recv = 0;
  while (std::getline(in, line)) {
    auto colon = line.find(':');
    // The two heading lines have no colon after an interface name, so they are passed over here.
    if (colon == std::string::npos) continue;
    std::istringstream f(line.substr(colon + 1));
    // After the colon come eight receive counters and then eight transmit counters, each group led
    // by its bytes: index 0 is bytes received and index 8 bytes sent.
    std::vector<uint64_t> v(16);
    for (auto& x : v) f >> x;
    recv += v[0];
    sent += v[8];
  }
  return {sent, recv};
}

// Takes the first number of /proc/uptime, the seconds since boot; the second one is left unread.
double ProcUptime() {
  std::ifstream in("/proc/uptime");
  double up = 0;
  in >> up;
  return up;
}

class DjNode : public ::testing::Test {
 protected:
  // Runs after a failed assertion too, so node_ may still be null. It is also null in the test
  // that uses test::Run instead of keeping a process.
  void TearDown() override {
    if (node_) {
      EXPECT_THAT(node_->Stderr(), Not(HasSubstr("panic"))) << node_->Stderr();
      EXPECT_THAT(node_->Stderr(), Not(HasSubstr(kSecret)));
      // Setting DJ_E2E_SHOW_LOG in the environment prints the node's log even when the test
      // passes.
      if (getenv("DJ_E2E_SHOW_LOG")) std::cerr << node_->Stderr();
    }
  }

  std::string WriteConf(const std::string& url) {
    cert_ = test::MakeSelfSignedCert(dir_.path());
    return dir_.Write(
        "tarv.conf",
        "type=dj\nserver_type=v2ray\nwebapi_url=" + url + "\nwebapi_mukey=" + kSecret +
            "\ncheck_interval=1\nlisten=127.0.0.1\nallowed_networks=127.0.0.2/31,127.0.0.4/32\nuser_conn_limit=0\n"
            "cert_file=" +
            cert_.certFile + "\nkey_file=" + cert_.keyFile + "\n");
  }

  // The block list is written empty, whereas dns.yml is just named. The environment entry points
  // the node at the fixture's NTP server on loopback.
  test::ProcessOptions NodeOptions(const std::string& conf) {
    return {.path = TARV_BINARY,
            .args = {"-c", conf, "-b", dir_.Write("blockList", ""), "-d", dir_ / "dns.yml"},
            .env = {{"TARV_NTP_SERVERS", "127.0.0.1:" + std::to_string(ntp_.Port())}}};
  }

  // The id and alterId must match the first user in Document(), and the transport must match the
  // node's WS+TLS listener. The process goes into clients_ so that it outlives this call; the
  // caller gets its SOCKS port.
  uint16_t StartV2ray() {
    auto client = test::StartV2rayClient(
        dir_, R"({"protocol":"vmess","settings":{"vnext":[{"address":"127.0.0.1","port":)" + std::to_string(port_) +
                  R"(,"users":[{"id":")" + kUuid + R"(","alterId":4,"security":"aes-128-gcm"}]}]},"streamSettings":)" +
                  test::V2rayStreamSettings("ws", true, "/ws") + "}");
    clients_.push_back(std::move(client.process));
    return client.socks;
  }

  // Declared first and so destroyed last: members go in reverse order, and the processes below use
  // files in this directory.
  test::TempDir dir_;
  test::TestCert cert_;
  test::TcpEchoTarget echo_;
  test::FakeNtpServer ntp_;
  test::FakeDjPanel panel_{kSecret};
  // Chosen once, because the document, the expected log line and the client's settings must all
  // name the same port.
  uint16_t port_ = test::FreeTcpPort();
  std::unique_ptr<test::Process> node_;
  std::vector<std::unique_ptr<test::Process>> clients_;
};

TEST_F(DjNode, ServesTheDocumentsUsersAndReportsTrafficByEmail) {
  panel_.SetConfig(Document(port_));
  // The document has to be set before this, since the node fetches it while starting.
  node_ = test::Process::Start(NodeOptions(WriteConf(panel_.BaseUrl())));
  ASSERT_TRUE(node_->WaitForStderr("VMess WS+TLS start at 127.0.0.1:" + std::to_string(port_), 30s)) << node_->Stderr();
  const uint16_t socks = StartV2ray();
  const std::string payload(50000, 'd');
  {
    // The inner scope closes the connection before the wait for its traffic report.
    Socks5Stream s(socks, echo_.ip(), echo_.port());
    ASSERT_TRUE(Echoes(s, payload)) << node_->Stderr();
  }
  // A lower bound rather than an exact figure, and polled because the report comes with a later
  // cycle, not with the close.
  ASSERT_TRUE(Eventually([&] { return panel_.ReportedTraffic()["a@example.com"].second >= int64_t(payload.size()); },
                         15s, kPoll))
      << node_->Stderr();
  EXPECT_EQ(panel_.ReportedTraffic().count("b@example.com"), 0u);
  // Intervals without traffic still report, as "{}".
  EXPECT_TRUE(Eventually(
      [&] {
        // A form maps a field name to a list of values, so an idle report is one whose list holds
        // the single text "{}".
        const auto forms = panel_.Forms("submit_traffic");
        return std::any_of(forms.begin(), forms.end(),
                           [](const auto& f) { return f.at("email_traffic") == std::vector<std::string>{"{}"}; });
      },
      5s, kPoll));
  for (const auto& form : panel_.Forms("submit_traffic"))
    EXPECT_THAT(form.at("secret"), ::testing::ElementsAre(kSecret));
  // Online IPs and rule hits are not this panel's business.
  for (const auto& req : panel_.Http().Requests()) {
    EXPECT_THAT(req.Path,
                ::testing::AnyOf("/sub_server/get_config", "/sub_server/submit_traffic", "/sub_server/submit_info"));
  }

  // A document the node cannot serve is an update error; the running server keeps its users.
  panel_.SetConfig(Document(port_, "trojan"));
  // The node fetches the document again while running, so the changed protocol reaches it without
  // a restart.
  ASSERT_TRUE(node_->WaitForStderr("update error: get_config: inbound protocol trojan is not served", 10s))
      << node_->Stderr();
  // A new connection, not the earlier one: it passes only if the node still listens and still
  // knows the user.
  Socks5Stream still(socks, echo_.ip(), echo_.port());
  EXPECT_TRUE(Echoes(still, "still served")) << node_->Stderr();
}

TEST_F(DjNode, StatusPostsArriveEveryFewSecondsWithTheMachinesFigures) {
  panel_.SetConfig(Document(port_));
  node_ = test::Process::Start(NodeOptions(WriteConf(panel_.BaseUrl())));
  // The last argument is the total number of matching posts to wait for, so the 2 below means one
  // more after this.
  ASSERT_TRUE(panel_.Http().WaitFor("POST", "/sub_server/submit_info", 15s, 1)) << node_->Stderr();
  // Time, network totals and uptime are read after the post has arrived, so they are slightly
  // later than the node's own figures. The bounds below depend on this order.
  const auto firstAt = std::chrono::steady_clock::now();
  const auto firstNet = NetDevSentRecv();
  const double firstUptime = ProcUptime();
  ASSERT_TRUE(panel_.Http().WaitFor("POST", "/sub_server/submit_info", 15s, 2)) << node_->Stderr();
  const double between = std::chrono::duration<double>(std::chrono::steady_clock::now() - firstAt).count();
  EXPECT_GT(between, 2.0);  // a 3-second processor sample lies between two posts
  EXPECT_LT(between, 10.0);
  const auto secondNet = NetDevSentRecv();

  const auto forms = panel_.Forms("submit_info");
  // The form field holds JSON as text, so it is parsed a second time. Both indexes exist because
  // the waits above saw two posts.
  const bj::object first = bj::parse(forms[0].at("status").at(0)).as_object();
  const bj::object second = bj::parse(forms[1].at("status").at(0)).as_object();
  auto u64 = [](const bj::value& v) { return v.to_number<uint64_t>(); };

  // Totals stay put while the test runs and can be compared exactly; memory in use changes between
  // the two readings, so it just gets an upper bound.
  EXPECT_EQ(u64(first.at("memory").at("total")), MeminfoBytes("MemTotal"));
  EXPECT_LE(u64(first.at("memory").at("used")), MeminfoBytes("MemTotal"));
  EXPECT_EQ(u64(first.at("swap").at("total")), MeminfoBytes("SwapTotal"));
  struct statvfs root {};
  ASSERT_EQ(::statvfs("/", &root), 0);
  // f_blocks counts units of f_frsize bytes: 1000 blocks of 4096 bytes are 4096000 bytes.
  EXPECT_EQ(u64(first.at("disk").at("total")), uint64_t(root.f_blocks) * root.f_frsize);
  // The tolerance covers the delay between the node's reading and the test's.
  EXPECT_NEAR(double(u64(first.at("uptime"))), firstUptime, 5.0);
  EXPECT_EQ(first.at("loads").as_array().size(), 3u);
  const double cpu = first.at("cpu").at("percent").to_number<double>();
  EXPECT_GE(cpu, 0);
  EXPECT_LE(cpu, 100);
  EXPECT_GT(u64(first.at("tcp_count")), 0u);  // at least the node's own listener
  EXPECT_EQ(first.at("v2"), bj::parse(R"({"code":0})"));

  // Network totals: no more than /proc shows after the post, no less than it showed well before.
  const uint64_t sent1 = u64(first.at("net_traffic").at("sent"));
  const uint64_t sent2 = u64(second.at("net_traffic").at("sent"));
  // The counters grow with time and firstNet was read after the post, so the node's figure cannot
  // be above it.
  EXPECT_LE(sent1, firstNet.first);
  EXPECT_LE(sent2, secondNet.first);
  EXPECT_GE(sent2, sent1);
  // Rates: none in the first report; the second's is the difference over the seconds between them.
  EXPECT_EQ(first.at("net_io"), bj::parse(R"({"down":0,"up":0})"));
  const uint64_t up = u64(second.at("net_io").at("up"));
  // For example, 9000 bytes sent over 3 seconds give a rate of 3000, between 9000 / 10 = 900 and
  // 9000 / 2 + 1 = 4501. The added 1 allows for rounding.
  EXPECT_LE(up, (sent2 - sent1) / 2 + 1);  // over more than 2 seconds
  EXPECT_GE(up, (sent2 - sent1) / 10);     // over less than 10
}

// Nothing is expected to listen on port 1, so the first fetch fails and the process ends by
// itself; test::Run waits for that.
TEST_F(DjNode, UnreachablePanelAtStartLogsTheHeadlineAndTheError) {
  auto r = test::Run(NodeOptions(WriteConf("http://127.0.0.1:1")));
  ASSERT_FALSE(r.timedOut) << r.err;
  EXPECT_EQ(r.status.code, 75) << r.err;
  const auto lines = test::Lines(r.err);
  // Guards the index of the second to last line below.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_THAT(lines[lines.size() - 2], HasSubstr("Get node info failed")) << r.err;
  EXPECT_THAT(lines.back(), HasSubstr("sub_server/get_config")) << r.err;
  EXPECT_THAT(r.err, Not(HasSubstr(kSecret)));
}

}  // namespace
}  // namespace tarv
