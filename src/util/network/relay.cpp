#include "util/network/relay.h"

#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/fault.h"
#include "util/logger/logger.h"
#include "util/network/block_pool.h"
#include "util/network/speed_limiter.h"

namespace tarv::util::network {

RelayJoin::RelayJoin(const net::any_io_executor& ex) : wake_(ex, Clock::time_point::max()) {}

void RelayJoin::Done() {
  if (++done_ == 1) wake_.cancel();
}

// Not a coroutine: the handler waits here for the whole relay, and a frame of its own would be one more per
// connection. A direction that ended already cancelled the timer, whose wait then completes at once.
net::awaitable<std::tuple<boost::system::error_code>> RelayJoin::WaitFirst() {
  if (done_ > 0) wake_.expires_at(Clock::time_point::min());
  return wake_.async_wait(net::as_tuple(net::use_awaitable));
}

void SpawnRelay(const net::any_io_executor& ex, net::awaitable<void> direction, const char* faultLine,
                std::shared_ptr<RelayJoin> join) {
  net::co_spawn(ex, std::move(direction), [faultLine, join = std::move(join)](std::exception_ptr e) {
    if (e) log::Println(faultLine, FaultText(e));
    join->Done();
  });
}

net::awaitable<void> RelayBoth(net::awaitable<void> up, const char* upFault, net::awaitable<void> down,
                               const char* downFault) {
  auto ex = co_await net::this_coro::executor;
  auto join = std::make_shared<RelayJoin>(ex);
  SpawnRelay(ex, std::move(up), upFault, join);
  SpawnRelay(ex, std::move(down), downFault, join);
  co_await join->WaitFirst();
}

net::awaitable<void> CopyBlocks(BufferPtr from, BufferPtr to, CopyOptions options) {
  for (bool first = true;; first = false) {
    Block block;
    IoResult r = co_await from->ReadBlock(block, options.blockSize);
    if (r.n > 0 && options.count) {
      if (auto wait = options.count(int64_t(r.n)); wait > std::chrono::nanoseconds::zero()) co_await HoldBack(wait);
    }
    std::span<const uint8_t> chunk(block.data(), r.n);
    if (r.ec) {
      if (r.n > 0) co_await to->Write(chunk);
      co_return;
    }
    if (first && options.refuseFirst && options.refuseFirst(chunk)) co_return;
    // (g++ 12 miscompiles co_await inside an if condition: await first, then test.)
    IoResult w = co_await to->Write(chunk);
    if (w.ec) co_return;
  }
}

}  // namespace tarv::util::network
