// BufferBridge: the plain two-way relay (used to pass unauthenticated connections to the fallback target).
#pragma once

#include <boost/asio/awaitable.hpp>

#include "util/buffer.h"

namespace tarv::util::network {

// Relays both ways between two buffers on the calling coroutine's context, each direction reading at most
// 4096 bytes at a time into a pooled block taken once data is there (so an idle bridge holds no block) and
// writing exactly those bytes. Returns when the first direction has ended (a read or write failed); the other
// runs on until its own I/O fails, which happens when the caller closes both buffers — the caller must.
// The buffers stay alive (shared ownership) until both directions have ended. Counts nothing into any user.
// An unexpected fault in a direction is logged as "handle bridge panic: <fault>" and ends that direction.
net::awaitable<void> BufferBridge(BufferPtr first, BufferPtr second);

}  // namespace tarv::util::network
