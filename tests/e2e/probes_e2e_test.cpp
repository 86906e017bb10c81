// The real binary as a censor's prober sees it: random bytes of every length around the close thresholds a node
// once had, sent to VMess, Trojan, VLESS and VMess-over-TLS ports. Every one must stay open and unanswered until
// the node's one idle time passes, then end with FIN; inside TLS a visitor gets the fallback's own answer; a
// replayed legacy VMess flight gets nothing and never reaches its target; the drain cap holds.
#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <boost/endian/conversion.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "server/vmess/vmess_crypto.h"
#include "server/vmess/vmess_header.h"
#include "server/vmess/vmess_stream.h"
#include "server/vmess/vmess_user.h"
#include "support/eventually.h"
#include "support/loopback_targets.h"
#include "support/net_clients.h"
#include "support/probe_client.h"
#include "support/raw_tcp_client.h"
#include "support/socks5_client.h"
#include "support/sspanel_node.h"
#include "util/clock.h"

namespace tarv {
namespace {

using namespace std::chrono_literals;
using test::Eventually;
using test::HttpReplyTarget;
using test::ProbeEnd;
using test::ProbeResult;

constexpr char kUuidOne[] = "b831381d-6324-4d53-ad4f-8cda48b30811";

// A short idle range for the tests; the deadline to authenticate below it, as in production.
constexpr int kIdleMin = 3, kIdleMax = 4;
const std::string kProbeConf =
    fmt::format("auth_timeout=2\nprobe_idle_min={}\nprobe_idle_max={}\n", kIdleMin, kIdleMax);
constexpr auto kProbeLimit = 8s;
constexpr size_t kTlsAlertSize = 7;

std::string Table(const std::vector<ProbeResult>& results) {
  std::string out = "  sent  end  after   answered\n";
  for (const auto& r : results) {
    out += fmt::format("  {:>5}  {:<3}  {:>5.2f}s  {}\n", r.sent, test::ProbeEndName(r.end), r.after.count() / 1000.0,
                       r.answered);
  }
  return out;
}

// No threshold, no RST, one idle time: every probe ends with FIN after the same time (within the idle range),
// unanswered. On a TLS port bytes that happen to look like a handshake record may get OpenSSL's alert (7 bytes),
// as from any TLS server: `maxAnswer` 7 there.
void ExpectOneIdleClose(const std::vector<ProbeResult>& results, size_t maxAnswer = 0) {
  auto first = results.front().after, last = first;
  for (const auto& r : results) {
    EXPECT_EQ(r.end, ProbeEnd::kFin) << r.sent << " bytes";
    EXPECT_LE(r.answered, maxAnswer) << r.sent << " bytes";
    EXPECT_GE(r.after, std::chrono::seconds(kIdleMin) - 100ms) << r.sent << " bytes";
    EXPECT_LE(r.after, std::chrono::seconds(kIdleMax) + 1500ms) << r.sent << " bytes";
    first = std::min(first, r.after);
    last = std::max(last, r.after);
  }
  EXPECT_LT(last - first, 800ms) << "more than one idle time";
}

class ProbeNode : public test::SSPanelNodeTest {
 protected:
  ProbeNode() : SSPanelNodeTest("PROBE_E2E_SHOW_LOG") {}

  void StartVMess(bool tls, const std::string& extraConf = "") {
    port_ = test::FreeTcpPort();
    ScriptPanel(
        {{"sort", 11}, {"server", "127.0.0.1;" + std::to_string(port_) + ";0;tcp;" + (tls ? "tls" : "") + ";path=/"}},
        {test::SSPanelUser::Uuid(1, kUuidOne)});
    RunNode("v2ray", "vmess_aead=true\nlog_level=debug\n" + kProbeConf + extraConf,
            std::string("VMess TCP") + (tls ? "+TLS" : "") + " start at 127.0.0.1:" + std::to_string(port_));
  }
  void StartVLESS() {
    port_ = test::FreeTcpPort();
    ScriptPanel({{"sort", 11}, {"server", "127.0.0.1;" + std::to_string(port_) + ";0;tcp;tls;path=/"}},
                {test::SSPanelUser::Uuid(1, kUuidOne)});
    RunNode("v2ray", "vless=true\nlog_level=debug\n" + kProbeConf,
            "VLESS TCP+TLS start at 127.0.0.1:" + std::to_string(port_));
  }
  void StartTrojan() {
    port_ = test::FreeTcpPort();
    ScriptPanel({{"type", "trojan"}, {"server", "127.0.0.1;port=" + std::to_string(port_) + "|host=node.test"}},
                {test::SSPanelUser::Trojan(1, "pw-one")});
    RunNode("trojan", kProbeConf, "Trojan start at 127.0.0.1:" + std::to_string(port_));
  }

  // Inside TLS, a visitor is answered by the fallback: a whole short request at once, its first bytes after the
  // patience, and a silent session at the deadline to authenticate.
  void ExpectFallbackAnswersInsideTls() {
    const std::string reply(HttpReplyTarget::kReply, sizeof HttpReplyTarget::kReply - 1);
    {
      test::TlsTestClient c(port_);
      c.Write("GET / HTTP/1.0\r\n\r\n");
      EXPECT_EQ(c.ReadN(reply.size()), reply);
    }
    {
      test::TlsTestClient c(port_);
      const auto start = std::chrono::steady_clock::now();
      c.Write("GET");
      EXPECT_EQ(c.ReadN(reply.size()), reply);
      EXPECT_LT(std::chrono::steady_clock::now() - start, 1800ms);
    }
    const size_t before = fallback_.received().size();
    test::TlsTestClient quiet(port_);
    EXPECT_TRUE(Eventually([&] { return fallback_.received().size() == before + 1; }, 5s, 50ms));
    EXPECT_EQ(fallback_.received().back(), "");
    quiet.Write("GET / HTTP/1.0\r\n\r\n");  // from then on the fallback's own rules apply
    EXPECT_EQ(quiet.ReadN(reply.size()), reply);
  }
};

TEST_F(ProbeNode, VMessWithoutFallbackDrainsEveryLengthAndRefusesALegacyReplay) {
  StartVMess(false, "v2ray_fallback_port=0\n");
  const auto results = test::ProbeLengths(port_, test::kProbeLengths, kProbeLimit);
  std::cout << "VMess TCP, random bytes:\n" << Table(results);
  ExpectOneIdleClose(results);

  // A legacy request recorded and sent again while its hash is still accepted.
  test::TcpEchoTarget echo("127.0.0.2");
  namespace vm = server::vmess;
  const auto id = *vm::createUserId(kUuidOne);
  const uint32_t t = util::UnixNow();
  vm::RequestHeader h;
  h.ver = 1;
  h.iv = vm::Md5(vm::AsBytes("recorded iv"));
  h.key = vm::Md5(vm::AsBytes("recorded key"));
  h.v = 3;
  h.opt = vm::kOptChunkStream;
  h.sec = vm::kSecAes128Gcm;
  h.cmd = vm::kCmdTcp;
  h.port = echo.port();
  h.addrType = 1;
  h.addr = echo.ip();
  std::vector<uint8_t> header = vm::EncodeRequestHeader(h);
  vm::Aes128Cfb(id.GetCmdKey(), vm::LegacyHeaderIv(t), true).Update(header);
  const uint64_t be = boost::endian::native_to_big(uint64_t(t));
  const vm::Bytes16 hash = vm::HmacMd5(id.Id(), {reinterpret_cast<const uint8_t*>(&be), 8});
  vm::ChunkSealer sealer({h.sec, h.key, h.iv, false, false});
  std::vector<uint8_t> chunk(2 + 4 + vm::kChunkMaxTail);
  std::copy_n("ping", 4, chunk.begin() + 2);
  chunk.resize(*sealer.Seal(chunk, 2, 4));
  const std::string flight = std::string(hash.begin(), hash.end()) + std::string(header.begin(), header.end()) +
                             std::string(chunk.begin(), chunk.end());
  {
    test::RawTcpClient real(port_);
    real.Write(flight);
    EXPECT_EQ(real.ReadN(4).size(), 4u) << "the recorded connection itself is served";
  }
  ASSERT_TRUE(Eventually([&] { return echo.accepted() == 1; }, 5s, 50ms));
  const ProbeResult replay = test::Probe(port_, flight, kProbeLimit);
  std::cout << fmt::format("legacy replay: {} after {:.2f}s, {} bytes answered\n", test::ProbeEndName(replay.end),
                           replay.after.count() / 1000.0, replay.answered);
  EXPECT_EQ(replay.answered, 0u);
  EXPECT_EQ(replay.end, ProbeEnd::kFin);
  EXPECT_GE(replay.after, std::chrono::seconds(kIdleMin) - 100ms);
  EXPECT_EQ(echo.accepted(), 1) << "the target saw the replay";
}

TEST_F(ProbeNode, DrainCapClosesTheOldestWithFin) {
  StartVMess(false, "v2ray_fallback_port=0\nprobe_drain_max=3\nprobe_idle_min=30\nprobe_idle_max=30\n");
  const auto results = test::ProbeLengths(port_, std::vector<size_t>(6, 100), 3s);
  std::cout << "VMess TCP, six at once with probe_drain_max=3:\n" << Table(results);
  int fin = 0, open = 0;
  for (const auto& r : results) {
    EXPECT_NE(r.end, ProbeEnd::kRst);
    fin += r.end == ProbeEnd::kFin;
    open += r.end == ProbeEnd::kOpen;
  }
  EXPECT_EQ(fin, 3);
  EXPECT_EQ(open, 3);
}

TEST_F(ProbeNode, TrojanAnswersAsItsFallbackAndDrainsWhatIsNotTls) {
  StartTrojan();
  const auto results = test::ProbeLengths(port_, test::kProbeLengths, kProbeLimit);
  std::cout << "Trojan (TLS port), random bytes instead of a ClientHello:\n" << Table(results);
  ExpectOneIdleClose(results, kTlsAlertSize);
  ExpectFallbackAnswersInsideTls();
}

TEST_F(ProbeNode, VLESSOverTlsAnswersAsItsFallbackAndDrainsWhatIsNotTls) {
  StartVLESS();
  const auto results = test::ProbeLengths(port_, test::kProbeLengths, kProbeLimit);
  std::cout << "VLESS over TLS, random bytes instead of a ClientHello:\n" << Table(results);
  ExpectOneIdleClose(results, kTlsAlertSize);
  ExpectFallbackAnswersInsideTls();
}

TEST_F(ProbeNode, VMessOverTlsAnswersAsItsFallbackAndDrainsWhatIsNotTls) {
  StartVMess(true);
  const auto results = test::ProbeLengths(port_, test::kProbeLengths, kProbeLimit);
  std::cout << "VMess over TLS, random bytes instead of a ClientHello:\n" << Table(results);
  ExpectOneIdleClose(results, kTlsAlertSize);
  ExpectFallbackAnswersInsideTls();
}

}  // namespace
}  // namespace tarv
