#include "util/network/bridge.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/fault.h"
#include "util/logger/logger.h"

namespace tarv::util::network {

namespace {

constexpr auto kTuple = net::as_tuple(net::use_awaitable);
constexpr size_t kBridgeBlock = 4096;

// The done signals: the first ended direction wakes the caller; a later one finds nobody waiting and never
// blocks.
struct BridgeState {
  explicit BridgeState(const net::any_io_executor& ex) : wake(ex, Clock::time_point::max()) {}
  net::steady_timer wake;
  int done = 0;
  void Done() {
    if (++done == 1) wake.cancel();
  }
};

net::awaitable<void> Relay(BufferPtr from, BufferPtr to) {
  for (;;) {
    Block block;
    IoResult r = co_await from->ReadBlock(block, kBridgeBlock);
    if (r.ec) {
      if (r.n > 0) co_await to->Write(std::span<const uint8_t>(block.data(), r.n));
      co_return;
    }
    IoResult w = co_await to->Write(std::span<const uint8_t>(block.data(), r.n));
    if (w.ec) co_return;
  }
}

void Spawn(const net::any_io_executor& ex, BufferPtr from, BufferPtr to, std::shared_ptr<BridgeState> state) {
  net::co_spawn(ex, Relay(std::move(from), std::move(to)), [state](std::exception_ptr e) {
    if (e) log::Println("handle bridge panic:", FaultText(e));
    state->Done();
  });
}

}  // namespace

net::awaitable<void> BufferBridge(BufferPtr first, BufferPtr second) {
  auto ex = co_await net::this_coro::executor;
  auto state = std::make_shared<BridgeState>(ex);
  Spawn(ex, first, second, state);
  Spawn(ex, second, first, state);
  if (state->done == 0) co_await state->wake.async_wait(kTuple);
}

}  // namespace tarv::util::network
