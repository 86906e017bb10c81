// Rate check of the limiters through a real loopback relay: client -> relay -> sink, each relay chunk counted
// through a BaseUser and held back as the limiters say, exactly as a protocol relay does.
//
// Scenarios, all running at once on two io_contexts (connections alternate between them, as in the I/O pool):
//   - a user limited to 1 Mbit/s, two connections;
//   - a user limited to 10 Mbit/s, two connections;
//   - a node limited to 8 Mbit/s shared by four unlimited users, two connections each.
// The sink's byte count is sampled at 1 s and 11 s; the rate over those 10 s must be within 5 % of the limit.
//
// Usage: rate_tool [seconds=10]
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "panel/paneldata/paneldata.h"
#include "server/serveruser/base_user.h"
#include "util/network/speed_limiter.h"

namespace {

namespace net = boost::asio;
namespace network = tarv::util::network;
namespace paneldata = tarv::panel::paneldata;
using namespace net::experimental::awaitable_operators;
using net::ip::tcp;
using tarv::server::serveruser::Admission;
using tarv::server::serveruser::Admit;
using tarv::server::serveruser::BaseUser;
using tarv::server::serveruser::BaseUserPtr;
using namespace std::chrono_literals;

constexpr auto kTuple = net::as_tuple(net::use_awaitable);
constexpr size_t kChunk = 16384;

struct Scenario {
  std::string name;
  double mbps = 0;
  std::atomic<int64_t> sunk{0};
};

// Writes as fast as the relay takes it.
net::awaitable<void> Client(tcp::socket& socket) {
  std::array<char, kChunk> buf{};
  for (;;) {
    auto [ec, n] = co_await net::async_write(socket, net::buffer(buf), kTuple);
    if (ec) co_return;
  }
}

// The relay under test: count the chunk as the user's upload, hold it back if the limiters say so, pass it on.
net::awaitable<void> Relay(tcp::socket& from, tcp::socket& to, BaseUser& user) {
  std::array<char, kChunk> buf;
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(net::buffer(buf), kTuple);
    if (ec) co_return;
    if (auto wait = user.AddUp(static_cast<int64_t>(n)); wait > 0ns) co_await network::HoldBack(wait);
    auto [wec, wn] = co_await net::async_write(to, net::buffer(buf.data(), n), kTuple);
    if (wec) co_return;
  }
}

net::awaitable<void> Sink(tcp::socket& socket, Scenario& scenario) {
  std::array<char, kChunk> buf;
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(net::buffer(buf), kTuple);
    if (ec) co_return;
    scenario.sunk.fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed);
  }
}

net::awaitable<void> Connection(BaseUserPtr user, Scenario& scenario) {
  auto ex = co_await net::this_coro::executor;
  const tcp::endpoint loopback(net::ip::address_v4::loopback(), 0);
  tcp::acceptor relayAcceptor(ex, loopback);
  tcp::acceptor sinkAcceptor(ex, loopback);
  tcp::socket client(ex);
  co_await client.async_connect(relayAcceptor.local_endpoint(), net::use_awaitable);
  tcp::socket relayIn = co_await relayAcceptor.async_accept(net::use_awaitable);
  tcp::socket relayOut(ex);
  co_await relayOut.async_connect(sinkAcceptor.local_endpoint(), net::use_awaitable);
  tcp::socket sink = co_await sinkAcceptor.async_accept(net::use_awaitable);

  Admission admission = Admit(user, relayIn.remote_endpoint().address().to_string(), ex);
  if (!admission) co_return;
  co_await (Client(client) && Relay(relayIn, relayOut, *user) && Sink(sink, scenario));
}

BaseUserPtr MakeUser(int64_t id, double mbps, network::SpeedLimiterPtr node) {
  paneldata::User record;
  record.Id = id;
  record.SpeedLimit = mbps;
  auto user = std::make_shared<BaseUser>(record, std::move(node));
  user->SetPanelUser(record);
  user->updateSpeedLimiter();
  return user;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  std::array<net::io_context, 2> contexts;
  size_t next = 0;
  auto spawn = [&](BaseUserPtr user, Scenario& scenario) {
    net::co_spawn(contexts[next++ % contexts.size()], Connection(std::move(user), scenario), [](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& fault) {
        std::fprintf(stderr, "connection failed: %s\n", fault.what());
      }
    });
  };

  Scenario one{"user 1 Mbit/s, 2 conns", 1};
  Scenario ten{"user 10 Mbit/s, 2 conns", 10};
  Scenario node{"node 8 Mbit/s, 4 users x 2 conns", 8};

  auto userOne = MakeUser(1, one.mbps, nullptr);
  auto userTen = MakeUser(2, ten.mbps, nullptr);
  auto nodeLimiter = network::CreateSpeedLimiter(paneldata::MbpsToBytesPerSecond(node.mbps));
  nodeLimiter->StartTask(contexts[0].get_executor());  // as the base server's speed-limit update does
  std::vector<BaseUserPtr> nodeUsers;
  for (int i = 0; i < 4; ++i) nodeUsers.push_back(MakeUser(10 + i, 0, nodeLimiter));

  for (int i = 0; i < 2; ++i) {
    spawn(userOne, one);
    spawn(userTen, ten);
    for (auto& u : nodeUsers) spawn(u, node);
  }

  std::vector<std::thread> threads;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
  for (auto& ctx : contexts) {
    guards.push_back(net::make_work_guard(ctx));
    threads.emplace_back([&ctx] { ctx.run(); });
  }

  Scenario* all[] = {&one, &ten, &node};
  auto snapshot = [&] {
    std::array<int64_t, 3> s{};
    for (size_t i = 0; i < 3; ++i) s[i] = all[i]->sunk.load();
    return s;
  };
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_until(start + 1s);
  const auto atWarm = snapshot();
  std::this_thread::sleep_until(start + 1s + std::chrono::seconds(seconds));
  const auto atEnd = snapshot();

  for (auto& ctx : contexts) ctx.stop();
  for (auto& t : threads) t.join();

  bool ok = true;
  std::printf("%-34s %12s %12s %12s %8s %s\n", "scenario", "limit B/s", "steady B/s", "incl. 1st s", "dev %", "");
  for (size_t i = 0; i < 3; ++i) {
    const double limit = static_cast<double>(paneldata::MbpsToBytesPerSecond(all[i]->mbps));
    const double steady = static_cast<double>(atEnd[i] - atWarm[i]) / seconds;
    const double withBurst = static_cast<double>(atEnd[i]) / (seconds + 1);
    const double dev = (steady - limit) / limit * 100.0;
    const bool pass = std::fabs(dev) <= 5.0;
    ok = ok && pass;
    std::printf("%-34s %12.0f %12.0f %12.0f %+8.2f %s\n", all[i]->name.c_str(), limit, steady, withBurst, dev,
                pass ? "ok" : "OUT OF 5%");
  }
  std::printf("node users:");
  for (auto& u : nodeUsers) std::printf(" %lld", static_cast<long long>(u->GetUp()));
  std::printf(" bytes up\n");
  return ok ? 0 : 1;
}
