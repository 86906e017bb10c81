// The real binary holding one user to `mux_max_streams` sub-connections per Mux connection and to
// `user_max_connections` connections in all, Mux sub-connections included: a New frame over a cap ends that
// sub-connection only, the refusal is logged once, and another user's connections are served throughout.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/eventually.h"
#include "support/loopback_targets.h"
#include "support/mux_frames.h"
#include "support/process.h"
#include "support/raw_tcp_client.h"
#include "support/sspanel_node.h"
#include "support/vless_raw.h"

namespace tarv {
namespace {

using namespace std::chrono_literals;
using namespace test::muxframes;
using test::Eventually;
using RawClient = test::RawTcpClient;

constexpr char kUuidOne[] = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr char kUuidTwo[] = "0e4c6f35-5b4b-4b36-9cf5-2b9f1c2d4a7e";

class MuxCaps : public test::SSPanelNodeTest {
 protected:
  MuxCaps() : SSPanelNodeTest("MUX_CAPS_E2E_SHOW_LOG") {}

  void StartNode(const std::string& extraConf) {
    ScriptPanel({{"sort", 11}, {"server", "127.0.0.1;" + std::to_string(port_) + ";0;tcp;;"}},
                {test::SSPanelUser::Uuid(1, kUuidOne), test::SSPanelUser::Uuid(2, kUuidTwo)});
    RunNode("v2ray", "vless=true\n" + extraConf, "VLESS TCP start at 127.0.0.1:" + std::to_string(port_));
  }

  // Opens a Mux connection of user one with `streams` New frames to the echo target, each with one byte, and
  // returns the ids the node closed once every other id has echoed.
  std::vector<uint16_t> OpenStreams(RawClient& c, int streams) {
    std::string out = test::VlessMux(kUuidOne);
    for (int id = 1; id <= streams; ++id) out += NewIp(uint16_t(id), server::mux::kMuxTcp, echo_.ip(), echo_.port(), "x");
    EXPECT_TRUE(c.Write(out));
    std::string bytes = c.ReadN(2);
    EXPECT_EQ(bytes, std::string(2, '\0'));
    bytes.clear();
    std::vector<uint16_t> closed;
    int echoed = 0;
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (echoed + int(closed.size()) < streams && std::chrono::steady_clock::now() < until) {
      bytes += c.ReadSome();
      for (const auto& f : TakeFrames(bytes)) {
        if (f.status == server::mux::kMuxEnd) closed.push_back(f.id);
        if (f.status == server::mux::kMuxKeep && f.data == "x") ++echoed;
      }
    }
    return closed;
  }

  // Whether a plain TCP connection of the user gets its byte echoed.
  bool PlainServed(const char* uuid) {
    RawClient c(port_);
    c.Write(test::VlessTcpTo(uuid, echo_.port(), "plain"));
    return c.ReadN(7) == std::string(2, '\0') + "plain";
  }

  test::TcpEchoTarget echo_;
};

TEST_F(MuxCaps, ANewFrameOverMuxMaxStreamsEndsThatSubConnectionOnly) {
  StartNode("mux_max_streams=4\n");
  RawClient mux(port_);
  EXPECT_EQ(OpenStreams(mux, 7), (std::vector<uint16_t>{5, 6, 7}));
  EXPECT_TRUE(Eventually([&] { return echo_.open() == 4; }, 5s, 50ms)) << echo_.open();
  // The open streams go on, and the other user is served.
  ASSERT_TRUE(mux.Write(Keep(2, "again")));
  std::string bytes;
  std::vector<Frame> frames;
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (frames.empty() && std::chrono::steady_clock::now() < until) {
    bytes += mux.ReadSome();
    frames = TakeFrames(bytes);
  }
  EXPECT_THAT(frames, ::testing::ElementsAre(Data(2, "again")));
  EXPECT_TRUE(PlainServed(kUuidTwo));
  // A second refusal within the minute is not logged again.
  RawClient second(port_);
  EXPECT_EQ(OpenStreams(second, 5), (std::vector<uint16_t>{5}));
  EXPECT_EQ(test::Occurrences(node_->Stderr(), "user 1 reached mux_max_streams (4) on one Mux connection"), 1u)
      << node_->Stderr();
}

TEST_F(MuxCaps, UserMaxConnectionsCountsMuxSubConnectionsAndSparesOtherUsers) {
  StartNode("user_max_connections=5\n");
  // The Mux connection itself and four sub-connections make five.
  RawClient mux(port_);
  EXPECT_EQ(OpenStreams(mux, 6), (std::vector<uint16_t>{5, 6}));
  EXPECT_FALSE(PlainServed(kUuidOne));
  EXPECT_TRUE(PlainServed(kUuidTwo));
  EXPECT_EQ(test::Occurrences(node_->Stderr(), "user 1 reached user_max_connections (5): new connections refused"),
            1u)
      << node_->Stderr();
  // Ending one sub-connection frees a place.
  ASSERT_TRUE(mux.Write(End(1)));
  EXPECT_TRUE(Eventually([&] { return PlainServed(kUuidOne); }, 5s, 100ms));
}

}  // namespace
}  // namespace tarv
