// The drain on real loopback sockets: how a drained connection ends (FIN, never RST, after the idle time or the
// client's own close, however much it sent) and the cap on how many are drained at once.
#include "util/network/drain.h"

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/eventually.h"
#include "support/net_clients.h"
#include "support/ss_client.h"
#include "util/network/io_pool.h"
#include "util/network/listener.h"

namespace tarv::util::network {
namespace {

using namespace std::chrono_literals;

enum class End { kOpen, kFin, kRst };

// Waits up to `limit` for the server to end `s`, reading whatever it sends.
End EndOf(tcp::socket& s, std::chrono::milliseconds limit) {
  std::array<uint8_t, 4096> buf;
  boost::system::error_code ec;
  while (!ec) test::ReadSome(s, buf, ec, limit);
  if (ec == net::error::eof) return End::kFin;
  if (ec == net::error::connection_reset) return End::kRst;
  return End::kOpen;
}

class DrainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DrainSettings().idle = 600ms;
    listener_ = *Listener::Open(pool_, ListenConfig{"127.0.0.1", 0});
    listener_->Start([](std::shared_ptr<Conn> conn) -> net::awaitable<void> {
      Drain(std::move(conn));
      co_return;
    });
    pool_.Start();
  }
  void TearDown() override {
    listener_->Stop();
    pool_.Stop();
    DrainSettings().idle = std::chrono::seconds(60);
    DrainSettings().max = 4096;
  }
  tcp::socket Connect(const std::string& sent) {
    auto s = test::ConnectLoopback(ctx_, listener_->LocalAddr().port(), sent);
    return s;
  }

  IoPool pool_{2};
  std::shared_ptr<Listener> listener_;
  net::io_context ctx_;
};

TEST_F(DrainTest, EveryLengthEndsWithFinAfterTheSameIdleTime) {
  DrainSettings().idle = 2s;
  std::vector<std::pair<size_t, tcp::socket>> clients;
  const auto start = std::chrono::steady_clock::now();
  for (size_t n : {0, 1, 17, 51, 1000, 200000}) clients.emplace_back(n, Connect(std::string(n, '\x5a')));
  for (auto& [n, s] : clients) {
    EXPECT_EQ(EndOf(s, 150ms), End::kOpen) << n << " bytes";
  }
  for (auto& [n, s] : clients) {
    EXPECT_EQ(EndOf(s, 3s), End::kFin) << n << " bytes";
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 1950ms) << n << " bytes";
    EXPECT_LT(took, 3s) << n << " bytes";
  }
  EXPECT_TRUE(test::Eventually([] { return DrainedCount() == 0; }, 2s, 10ms));
}

TEST_F(DrainTest, EachByteRenewsTheIdleTimeAndTheClientsCloseEndsIt) {
  auto s = Connect("x");
  for (int i = 0; i < 8; ++i) {  // 1.2 s in all, twice the idle time
    std::this_thread::sleep_for(150ms);
    net::write(s, net::buffer("y", 1));
  }
  EXPECT_EQ(EndOf(s, 100ms), End::kOpen);
  EXPECT_EQ(DrainedCount(), 1u);
  s.shutdown(tcp::socket::shutdown_send);
  EXPECT_EQ(EndOf(s, 1s), End::kFin);
  EXPECT_TRUE(test::Eventually([] { return DrainedCount() == 0; }, 2s, 10ms));
}

TEST_F(DrainTest, PastTheCapTheOldestGoWithFin) {
  DrainSettings().max = 3;
  DrainSettings().idle = 10s;
  std::vector<tcp::socket> clients;
  for (int i = 0; i < 6; ++i) {
    clients.push_back(Connect(std::string(100, 'p')));
    ASSERT_TRUE(test::Eventually([&] { return DrainedCount() == std::min(i + 1, 3); }, 2s, 5ms)) << i;
  }
  int fin = 0, open = 0;
  for (auto& s : clients) {
    switch (EndOf(s, 300ms)) {
      case End::kFin:
        ++fin;
        break;
      case End::kOpen:
        ++open;
        break;
      case End::kRst:
        ADD_FAILURE() << "reset";
        break;
    }
  }
  EXPECT_EQ(fin, 3);
  EXPECT_EQ(open, 3);
}

}  // namespace
}  // namespace tarv::util::network
