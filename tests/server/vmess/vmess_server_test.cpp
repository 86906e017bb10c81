// The VMess server in this process on real loopback sockets: the legacy table and its window, AEAD
// authentication with its time window and replay set, the fallback rules and the client IP block.
#include "server/vmess/vmess_server.h"

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/endian/conversion.hpp>
#include <gtest/gtest.h>

#include "server/vmess/vmess_stream.h"
#include "support/eventually.h"
#include "support/loopback_targets.h"
#include "support/mux_frames.h"
#include "support/raw_tcp_client.h"
#include "support/vmess_client.h"
#include "util/clock.h"
#include "util/config/config.h"
#include "util/network/io_pool.h"

namespace tarv::server::vmess {
namespace {

using namespace std::chrono_literals;
using test::Eventually;
using test::HttpReplyTarget;
using test::RawTcpClient;

constexpr char kUuidOne[] = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr char kUuidTwo[] = "0e4c6f35-5b4b-4b36-9cf5-2b9f1c2d4a7e";

paneldata::User Record(int64_t id, const std::string& uuid) {
  paneldata::User u;
  u.Id = id;
  u.Uuid = uuid;
  return u;
}

// Connection tasks and the hash generator run on the pool's threads: wait up to three seconds for their effects.
constexpr auto kWait = 3s;
constexpr auto kPoll = 10ms;

Bytes16 LegacyHash(const UserId& id, uint32_t t) {
  const uint64_t be = boost::endian::native_to_big(uint64_t(t));
  return HmacMd5(id.Id(), {reinterpret_cast<const uint8_t*>(&be), 8});
}

// A TCP request header for `target`, its body key and IV drawn from `seed`.
RequestHeader TcpRequest(const test::TcpEchoTarget& target, const std::string& seed, uint8_t opt) {
  RequestHeader h;
  h.ver = 1;
  h.iv = Md5(AsBytes(seed + " iv"));
  h.key = Md5(AsBytes(seed + " key"));
  h.v = 7;
  h.opt = opt;
  h.sec = kSecAes128Gcm;
  h.cmd = kCmdTcp;
  h.port = target.port();
  h.addrType = 1;
  h.addr = target.ip();
  return h;
}

class VMessServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::ResetForTest();
    config::Set("type", "sspanel-uim");
    config::Set("server_type", "v2ray");
    config::Set("vmess_aead", "true");
    config::Set("allowed_networks", "127.0.0.2/31,127.0.0.4/32");  // the targets; 127.0.0.1 stays refused
    config::Set("listen", "127.0.0.1");
    config::Set("v2ray_fallback_addr", fallback_.ip());
    config::Set("v2ray_fallback_port", std::to_string(fallback_.port()));
    pool_.Start();
  }
  void TearDown() override {
    if (server_) server_->StopServer();
    pool_.Stop();
    config::ResetForTest();
  }

  void Start(int64_t alterId) {
    server_ = std::make_shared<VMessServer>(pool_);
    auto node = std::make_shared<paneldata::Node>();
    node->Port = 0;
    node->AlterId = alterId;
    node->StreamType = "tcp";
    server_->Init(node);
    server_->UpdateUsers(std::vector<paneldata::User>{Record(1, kUuidOne), Record(2, kUuidTwo)});
    server_->UpdateBlockIP(std::vector<std::string>{"127.0.0.66"});
    auto started = server_->StartServer();
    ASSERT_TRUE(started) << started.error();
    port_ = server_->LocalAddr()->port();
    // The first round of the generation thread: every ID of both users for the whole window.
    const size_t full = 2 * size_t(alterId + 1) * (2 * server_->HashWindow() + 1);
    ASSERT_TRUE(Eventually([&] { return server_->AuthMap().Size() >= full; }, kWait, kPoll))
        << server_->AuthMap().Size();
  }

  test::TcpEchoTarget echo_;
  HttpReplyTarget fallback_;
  util::network::IoPool pool_{1};
  std::shared_ptr<VMessServer> server_;
  uint16_t port_ = 0;
};

TEST_F(VMessServerTest, AeadOnlyForANodeWithoutAlterIds) {
  Start(2);
  EXPECT_FALSE(server_->IsVMessAEAD());
  server_->StopServer();
  Start(0);
  EXPECT_TRUE(server_->IsVMessAEAD());
}

// The first round fills the whole window, so a hash of 50 seconds ago is there with W = 70 and not with 30.
TEST_F(VMessServerTest, LegacyWindow) {
  for (auto [reduce, window, found] : {std::tuple{"false", 70u, true}, {"true", 30u, false}}) {
    config::Set("v2ray_reduce_memory", reduce);
    Start(2);
    EXPECT_EQ(server_->HashWindow(), window);
    const uint32_t now = util::UnixNow();
    const auto ids = createUserId(kUuidOne);
    auto entry = server_->AuthMap().Get(LegacyHash(nextId(nextId(*ids)), now - 50));
    EXPECT_EQ(entry.has_value(), found) << reduce;
    if (entry) {
      EXPECT_EQ(entry->userId, 1);
      EXPECT_EQ(entry->time, now - 50);
    }
    server_->StopServer();
    server_.reset();
  }
}

// An alter ID's hash authenticates the user; the header is under the first ID's command key.
TEST_F(VMessServerTest, LegacyClientWithAnAlterId) {
  Start(2);
  const auto first = *createUserId(kUuidOne);
  const uint32_t t = util::UnixNow() - 10;
  const RequestHeader h = TcpRequest(echo_, "alter", kOptChunkStream | kOptChunkMasking);
  std::vector<uint8_t> header = EncodeRequestHeader(h);
  Aes128Cfb(first.GetCmdKey(), LegacyHeaderIv(t), true).Update(header);
  const Bytes16 hash = LegacyHash(nextId(first), t);
  ChunkSealer sealer({h.sec, h.key, h.iv, true, false});
  std::vector<uint8_t> chunk(2 + 4 + kChunkMaxTail);
  std::copy_n("ping", 4, chunk.begin() + 2);
  chunk.resize(*sealer.Seal(chunk, 2, 4));

  RawTcpClient c(port_);
  c.Write(std::string(hash.begin(), hash.end()) + std::string(header.begin(), header.end()) +
          std::string(chunk.begin(), chunk.end()));
  const std::string reply = c.ReadN(4 + 2 + 4 + 16);
  ASSERT_EQ(reply.size(), 26u);
  const ResponseKeys keys = MakeResponseKeys(false, h.key, h.iv);
  std::vector<uint8_t> head(reply.begin(), reply.begin() + 4);
  Aes128Cfb(keys.key, keys.iv, false).Update(head);
  EXPECT_EQ(head, (std::vector<uint8_t>{7, 0, 0, 0}));
  ChunkOpener opener({h.sec, keys.key, keys.iv, true, false});
  const std::array<uint8_t, 2> field = {uint8_t(reply[4]), uint8_t(reply[5])};
  auto size = opener.DecodeSize(field);
  ASSERT_EQ(size.length, 20u);
  std::vector<uint8_t> body(reply.begin() + 6, reply.end());
  auto n = opener.Open(body, 0);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(body.begin(), body.begin() + 4), "ping");
  EXPECT_TRUE(Eventually([&] { return server_->UserTable().Load(1).value()->GetUp() == 16 + 2 + 20; }, kWait, kPoll));
}

// A legacy flight sent again, whole, while its hash is still accepted: no byte answered, nothing relayed.
TEST_F(VMessServerTest, ReplayedLegacyFlightIsRefused) {
  Start(2);
  const auto first = *createUserId(kUuidOne);
  const uint32_t t = util::UnixNow() - 10;
  const RequestHeader h = TcpRequest(echo_, "replay", kOptChunkStream);
  std::vector<uint8_t> header = EncodeRequestHeader(h);
  Aes128Cfb(first.GetCmdKey(), LegacyHeaderIv(t), true).Update(header);
  const Bytes16 hash = LegacyHash(first, t);
  ChunkSealer sealer({h.sec, h.key, h.iv, false, false});
  std::vector<uint8_t> chunk(2 + 4 + kChunkMaxTail);
  std::copy_n("ping", 4, chunk.begin() + 2);
  chunk.resize(*sealer.Seal(chunk, 2, 4));
  const std::string flight = std::string(hash.begin(), hash.end()) + std::string(header.begin(), header.end()) +
                             std::string(chunk.begin(), chunk.end());

  RawTcpClient real(port_);
  real.Write(flight);
  EXPECT_EQ(real.ReadN(4).size(), 4u) << "the first is answered";
  ASSERT_TRUE(Eventually([&] { return echo_.accepted() == 1; }, kWait, kPoll));
  EXPECT_EQ(server_->LegacyReplays().Size(), 1u);

  RawTcpClient replay(port_);
  replay.Write(flight);
  EXPECT_EQ(replay.ReadSome(), "");
  EXPECT_TRUE(replay.Write("more")) << "drained, not closed";
  EXPECT_EQ(echo_.accepted(), 1);
  EXPECT_TRUE(fallback_.received().empty());
}

// A hash of a user removed since it was generated closes the connection; unknown bytes go to the fallback.
TEST_F(VMessServerTest, RemovedUserIsDrainedUnknownBytesFallBack) {
  Start(2);
  const Bytes16 hash = LegacyHash(*createUserId(kUuidTwo), util::UnixNow());
  server_->UpdateUsers(std::vector<paneldata::User>{Record(1, kUuidOne)});
  {
    RawTcpClient c(port_);
    std::string bytes(hash.begin(), hash.end());
    bytes.append("more");
    c.Write(bytes);
    // Kept open and read, answered nothing: the node's idle time is far longer than the client's patience.
    EXPECT_FALSE(c.ClosedByServer());
    EXPECT_TRUE(c.Write("and more"));
  }
  {
    RawTcpClient c(port_);
    c.Write("sixteen bytes!!!GET /");
    EXPECT_EQ(c.ReadN(sizeof HttpReplyTarget::kReply - 1), HttpReplyTarget::kReply);
  }
  ASSERT_TRUE(Eventually([&] { return fallback_.received().size() == 1; }, kWait, kPoll));
  EXPECT_EQ(fallback_.received()[0].substr(0, 16), "sixteen bytes!!!");
  // A blocked client IP is closed before anything is read, so not even the fallback sees it.
  {
    RawTcpClient c(port_, "127.0.0.66");
    c.Write("sixteen bytes!!!GET /");
    EXPECT_TRUE(c.ClosedByServer());
  }
  EXPECT_EQ(fallback_.received().size(), 1u);
}

TEST_F(VMessServerTest, AeadTimeWindowAndReplays) {
  Start(0);
  const Bytes16 cmdKey = createUserId(kUuidTwo)->GetCmdKey();
  const int64_t now = 1800000000;
  EXPECT_FALSE(server_->AeadAuth(MakeAuthId(cmdKey, now + 121, 1), now));
  EXPECT_FALSE(server_->AeadAuth(MakeAuthId(cmdKey, now - 121, 1), now));
  const Bytes16 id = MakeAuthId(cmdKey, now + 120, 1);
  auto info = server_->AeadAuth(id, now);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->VMessUser->Id(), 2);
  EXPECT_EQ(info->Time, uint32_t(now + 120));
  EXPECT_TRUE(info->IsVMessAEAD);
  EXPECT_EQ(info->EAUID, id);
  // The same ID again is a replay while its time is inside the window, and may go once it has left it.
  EXPECT_FALSE(server_->AeadAuth(id, now + 200));
  EXPECT_TRUE(server_->AeadAuth(MakeAuthId(cmdKey, now - 120, 2), now));
  EXPECT_EQ(server_->ReplaySet().Size(), 2u);

  // An IP's last user is tried first; another user from the same IP, a replay through the hint and a user gone
  // since the hint was left are still decided as without it.
  const Bytes16 oneKey = createUserId(kUuidOne)->GetCmdKey();
  for (int i = 0; i < 2; ++i) {
    auto two = server_->AeadAuth(MakeAuthId(cmdKey, now, 10 + i), now, "10.0.0.9");
    ASSERT_TRUE(two);
    EXPECT_EQ(two->VMessUser->Id(), 2);
  }
  auto one = server_->AeadAuth(MakeAuthId(oneKey, now, 20), now, "10.0.0.9");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->VMessUser->Id(), 1);
  EXPECT_FALSE(server_->AeadAuth(MakeAuthId(oneKey, now, 20), now, "10.0.0.9"));
  server_->UpdateUsers(std::vector<paneldata::User>{Record(2, kUuidTwo)});
  EXPECT_FALSE(server_->AeadAuth(MakeAuthId(oneKey, now, 21), now, "10.0.0.9"));
  EXPECT_EQ(server_->AeadAuth(MakeAuthId(cmdKey, now, 22), now, "10.0.0.9")->VMessUser->Id(), 2);
}

// After each sync the AEAD keys are exactly the users' current ones: a changed UUID's old key opens nothing, a
// user added anywhere in the id order is found, a removed one is not.
TEST_F(VMessServerTest, AeadKeysFollowEachSync) {
  Start(0);
  const int64_t now = 1800000000;
  int nonce = 100;
  auto opens = [&](const std::string& uuid) -> int64_t {
    auto info = server_->AeadAuth(MakeAuthId(createUserId(uuid)->GetCmdKey(), now, nonce++), now);
    return info ? info->VMessUser->Id() : 0;
  };
  const std::string three = "3a3a3a3a-3a3a-4a3a-8a3a-3a3a3a3a3a3a";
  const std::string four = "4b4b4b4b-4b4b-4b4b-8b4b-4b4b4b4b4b4b";
  const std::string five = "5c5c5c5c-5c5c-4c5c-8c5c-5c5c5c5c5c5c";
  struct Sync {
    std::vector<paneldata::User> users;
    std::vector<std::pair<std::string, int64_t>> expect;  // UUID -> the user it opens (0: none)
  };
  const Sync syncs[] = {
      {{Record(7, three), Record(2, kUuidTwo), Record(1, four)},
       {{kUuidOne, 0}, {four, 1}, {kUuidTwo, 2}, {three, 7}}},
      {{Record(7, five), Record(9, kUuidOne)}, {{three, 0}, {four, 0}, {kUuidTwo, 0}, {five, 7}, {kUuidOne, 9}}},
      {{Record(7, five), Record(9, kUuidOne)}, {{five, 7}, {kUuidOne, 9}}},
  };
  for (size_t i = 0; i < std::size(syncs); ++i) {
    server_->UpdateUsers(syncs[i].users);
    for (const auto& [uuid, id] : syncs[i].expect) EXPECT_EQ(opens(uuid), id) << "sync " << i << ", " << uuid;
  }
}

// Command 3: Mux frames inside the chunks, each frame back as one chunk; the refused destinations hold for
// sub-connections too, and the chunks are counted as for a single target.
TEST_F(VMessServerTest, MuxSubConnectionsInsideTheChunkStream) {
  using namespace tarv::test::muxframes;
  Start(0);
  tarv::test::VMessHello h{.uuid = kUuidOne, .cmd = kCmdMux, .ip = "127.0.0.2", .port = 0};
  tarv::test::VMessTestSession s(h);
  RawTcpClient c(port_);
  // One chunk at a time: each takes the next nonce.
  std::string out = s.Hello();
  out += s.Chunk(NewIp(1, tarv::server::mux::kMuxTcp, echo_.ip(), echo_.port(), "one"));
  out += s.Chunk(NewIp(2, tarv::server::mux::kMuxTcp, "127.0.0.1", echo_.port(), "refused") +
                 Keep(1, std::string(10000, 'k')));
  out += s.Chunk(Keep(1, std::string(10000, 'k')));
  ASSERT_TRUE(c.Write(out));
  std::string bytes;
  size_t echoed = 0;
  bool refused = false;
  for (int i = 0; i < 50 && !(refused && echoed == 3 + 20000); ++i) {
    auto more = s.Feed(c.ReadSome());
    ASSERT_TRUE(more);
    bytes += *more;
    for (auto& f : TakeFrames(bytes)) {
      if (f == Close(2)) refused = true;
      if (f.id == 1 && f.status == tarv::server::mux::kMuxKeep) echoed += f.data.size();
      EXPECT_LE(f.data.size(), tarv::server::mux::kMuxMaxWriteData);
    }
  }
  EXPECT_TRUE(refused);
  EXPECT_EQ(echoed, 3u + 20000u);
  ASSERT_TRUE(c.Write(s.Chunk(End(1))));
  for (int i = 0; i < 10; ++i) {
    auto more = s.Feed(c.ReadSome());
    ASSERT_TRUE(more);
    bytes += *more;
    auto got = TakeFrames(bytes);
    if (!got.empty()) {
      EXPECT_EQ(got.front(), Close(1));
      break;
    }
  }
  auto user = server_->UserTable().Load(1).value();
  EXPECT_TRUE(Eventually([&] { return user->GetUp() > 20000 && user->GetDown() > 20000; }, kWait, kPoll));
}

}  // namespace
}  // namespace tarv::server::vmess
