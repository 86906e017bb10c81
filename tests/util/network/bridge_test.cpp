/*
 * Runs a bridge between two buffers and checks what it relays, when it returns and what it leaves
 * alive. In the loopback tests a client socket talks to a server whose handler dials a target and
 * bridges the two. The handler reports the bridge's return through a mailbox before it closes
 * either side, so a test can tell the return from the effect of the closes. The last test swaps
 * the sockets for fake buffers on one context, to make a read throw.
 */
#include "util/network/bridge.h"

#include <random>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "loopback_helpers.h"
#include "support/loopback_targets.h"
#include "support/mailbox.h"
#include "support/net_clients.h"
#include "support/run_coroutine.h"
#include "util/error.h"
#include "util/network/dial.h"

namespace tarv::util::network {
namespace {

using namespace std::chrono_literals;
using test::LoopbackServer;
using test::Mailbox;

// The server side of a fallback: dial the target, bridge, report, close both.
LoopbackServer::Body BridgeTo(uint16_t targetPort, Mailbox<std::string>& events) {
  // The mailbox is held by reference, so it has to outlive the server; the tests declare it first
  // for that reason.
  return [targetPort, &events](std::shared_ptr<TCPBuffer> client) -> net::awaitable<void> {
    auto target = co_await DialTCP("127.0.0.1", targetPort);
    if (!target) co_return;
    auto targetBuf = CreateTCPBuffer(*target);
    co_await BufferBridge(client, targetBuf);
    events.Put("returned");
    co_await client->Close();
    co_await targetBuf->Close();
  };
}

TEST(BufferBridge, RelaysBothWays) {
  test::TcpEchoTarget echo("127.0.0.1");
  Mailbox<std::string> events;
  LoopbackServer server(BridgeTo(echo.port(), events));
  net::io_context ctx;
  auto s = test::ConnectLoopback(ctx, server.port());
  std::string data(300 * 1024, '\0');
  std::mt19937 rng(7);
  for (auto& c : data) c = char(rng());
  // The echo comes back while the data is still going out. Writing all 300 KiB before reading
  // could fill the socket buffers both ways and block for good, so the write has its own thread.
  std::thread writer([&] { net::write(s, net::buffer(data)); });
  EXPECT_EQ(test::ReadN(s, data.size()) == data, true);
  writer.join();
  s.shutdown(tcp::socket::shutdown_send);
  EXPECT_EQ(events.Take(), "returned");
  EXPECT_EQ(test::ReadToEnd(s), "");
}

TEST(BufferBridge, ReturnsAtTheFirstEndedDirectionAndHoldsNoBlockWhileIdle) {
  // A target that accepts and then never sends: its direction keeps waiting.
  net::io_context targetCtx;
  tcp::acceptor target(targetCtx, tcp::endpoint(net::ip::address_v4::loopback(), 0));
  Mailbox<std::string> events;
  LoopbackServer server(BridgeTo(target.local_endpoint().port(), events));
  net::io_context ctx;
  auto s = test::ConnectLoopback(ctx, server.port());
  tcp::socket peer = target.accept();
  net::write(s, net::buffer("ping", 4));
  EXPECT_EQ(test::ReadN(peer, 4), "ping");
  // Gives both directions time to finish the ping and go back to waiting before the blocks are
  // counted.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(BlocksInUse(), 0);  // both directions wait without a block
  auto liveBefore = Conn::LiveCount();
  // One connection to the client and one to the target; s and peer are plain sockets and do not
  // count.
  EXPECT_EQ(liveBefore, 2);

  s.close();  // the client's direction ends; the target's still waits
  EXPECT_EQ(events.Take(), "returned");
  EXPECT_EQ(test::ReadToEnd(peer), "");  // the caller's close ended the late direction too
  // The server lets go of its connections in its own time, so the count is polled for up to 100 ×
  // 10 ms = 1 s.
  for (int i = 0; i < 100 && Conn::LiveCount() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(Conn::LiveCount(), 0);
}

// A buffer whose reads throw (the fault) or wait until closed.
class FakeBuffer : public Buffer {
 public:
  // The timer's expiry lies at the end of time, so a wait on it ends by cancellation.
  FakeBuffer(net::io_context& ctx, bool faulty) : timer_(ctx, Clock::time_point::max()), faulty_(faulty) {}
  net::awaitable<boost::system::error_code> Close() override {
    timer_.cancel();
    co_return boost::system::error_code{};
  }
  boost::system::result<Conn*> GetConn() override { return nullptr; }
  net::awaitable<IoResult> Read(std::span<uint8_t>) override {
    if (faulty_) throw std::runtime_error("boom");
    // as_tuple hands over the cancellation as a value instead of throwing it, so a closed buffer
    // reads as a plain end of stream.
    auto [ec] = co_await timer_.async_wait(net::as_tuple(net::use_awaitable));
    co_return IoResult{0, net::error::eof};
  }
  net::awaitable<IoResult> ReadFull(std::span<uint8_t> b) override { co_return co_await Read(b); }
  tcp::endpoint RemoteAddr() override { return {}; }
  boost::system::error_code SetDeadline(Clock::time_point) override { return {}; }
  boost::system::error_code SetReadDeadline(Clock::time_point) override { return {}; }
  boost::system::error_code SetWriteDeadline(Clock::time_point) override { return {}; }
  net::awaitable<IoResult> Write(std::span<const uint8_t> b) override { co_return IoResult{b.size(), {}}; }

 private:
  net::steady_timer timer_;
  bool faulty_;
};

TEST(BufferBridge, LogsAFaultAndReturns) {
  net::io_context ctx;
  auto faulty = std::make_shared<FakeBuffer>(ctx, true);
  auto waiting = std::make_shared<FakeBuffer>(ctx, false);
  ::testing::internal::CaptureStderr();
  // The coroutine reaches its captures through the lambda object, a temporary that lasts until the
  // end of this statement, so it has to finish inside RunCoroutine.
  test::RunCoroutine(ctx, [&]() -> net::awaitable<void> {
    co_await BufferBridge(faulty, waiting);
    co_await waiting->Close();  // lets the late direction end
  }());
  // The late direction holds its buffers until it resumes from the cancelled wait, so the context
  // gets more time before the use counts are read.
  ctx.run_for(100ms);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("handle bridge panic: boom"), std::string::npos) << err;
  EXPECT_EQ(faulty.use_count(), 1);  // both relay tasks have ended
  EXPECT_EQ(waiting.use_count(), 1);
}

}  // namespace
}  // namespace tarv::util::network
