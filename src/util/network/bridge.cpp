/*
 * Joins two buffers by building one block copy per direction and awaiting the pair through
 * RelayBoth.
 */
#include "util/network/bridge.h"

#include "util/network/relay.h"

namespace tarv::util::network {

namespace {
constexpr size_t kBridgeBlock = 4096;
}  // namespace

net::awaitable<void> BufferBridge(BufferPtr first, BufferPtr second) {
  // The empty count in each direction is what keeps bridged bytes out of user totals.
  co_await RelayBoth(CopyBlocks(first, second, {.blockSize = kBridgeBlock, .count = {}}),
                     "handle bridge panic:", CopyBlocks(second, first, {.blockSize = kBridgeBlock, .count = {}}),
                     "handle bridge panic:");
}

}  // namespace tarv::util::network
