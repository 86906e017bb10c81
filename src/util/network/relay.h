// The pieces every protocol's relay is built from: a join that wakes the handler when either direction ends, and
// a block copy that counts (and may hold back) what it passes on.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <tuple>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "util/buffer.h"

namespace tarv::util::network {

namespace net = boost::asio;

// The done signals of a relay's directions: the first one wakes the waiting handler, a later one finds nobody
// waiting and never blocks. Lives on the connection's context.
class RelayJoin {
 public:
  explicit RelayJoin(const net::any_io_executor& ex);
  void Done();
  // Returns once at least one direction has ended.
  net::awaitable<std::tuple<boost::system::error_code>> WaitFirst();

 private:
  net::steady_timer wake_;
  int done_ = 0;
};

// Runs one relay direction beside the handler. Whatever way it ends, it signals `join`; an unexpected fault is
// logged first as "<faultLine> <fault>".
void SpawnRelay(const net::any_io_executor& ex, net::awaitable<void> direction, const char* faultLine,
                std::shared_ptr<RelayJoin> join);

// Runs both directions beside the caller and returns once the first has ended. The caller closes both sides then,
// which ends the other direction.
net::awaitable<void> RelayBoth(net::awaitable<void> up, const char* upFault, net::awaitable<void> down,
                               const char* downFault);

struct CopyOptions {
  // The most read into one pooled block.
  size_t blockSize = 4096;
  // Called with the size of every chunk read, before it is written; returns how long to hold the chunk back (a
  // speed limit). Null: nothing is counted.
  std::function<std::chrono::nanoseconds(int64_t)> count;
  // Called with the first chunk only; true ends the copy without writing it. Null: every chunk goes.
  bool (*refuseFirst)(std::span<const uint8_t>) = nullptr;
};

// Copies from `from` to `to` until a read or a write fails. The block is taken only once data is there, so an
// idle copy holds none. Bytes that came with a failed read are still counted and written.
net::awaitable<void> CopyBlocks(BufferPtr from, BufferPtr to, CopyOptions options);

}  // namespace tarv::util::network
