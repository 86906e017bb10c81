// Drain: where a client connection goes that failed authentication, sent too little to decide, or replayed a
// flight already seen. It is read and its bytes thrown away until the client closes, or until the node's idle time
// passes without a byte; then it is closed with FIN. A prober so learns nothing from the close: no byte count
// after which the node hangs up, no RST, and the same idle time whatever it sent.
//
// A drained connection costs its Conn, a small list entry and a pending readiness wait: no coroutine frame, no
// user, no read block. Reads go to one scratch buffer per thread. At most DrainSettings().max connections are
// drained at once; past it the oldest one on the adding thread is closed (with FIN too).
//
// Never RST: before a close everything the client sent is read, so no unread data is left in the receive buffer
// (closing over unread data is what makes the kernel send RST); SO_LINGER is never touched.
//
// Thread safety: Drain runs on the connection's own context thread (each context keeps its own list); the
// settings and the count may be read from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>

#include "util/network/conn.h"

namespace tarv::util {
class Buffer;
}

namespace tarv::util::network {

struct DrainConfig {
  // How long a drained connection may stay quiet before it is closed; one value per process.
  std::atomic<Clock::duration> idle{std::chrono::seconds(60)};
  // Drained connections at once, over every thread.
  std::atomic<size_t> max{4096};
};
DrainConfig& DrainSettings();

// Draws the idle time once, uniformly from [minIdle, maxIdle] (whole seconds; a reversed range is taken as
// its bounds swapped), and sets the cap (0: 1).
void ConfigureDrain(std::chrono::seconds minIdle, std::chrono::seconds maxIdle, size_t max);

enum class DrainStart {
  kNow,          // the client's last byte came just now
  kSinceAccept,  // the client ran out of time (to authenticate, or to finish its first bytes): count its quiet
                 // time from the accept
};

// Takes over `conn` (no other task may use it afterwards) and drains it. Reads go to the socket itself, below
// any TLS, so a connection whose handshake failed is drained as well.
void Drain(std::shared_ptr<Conn> conn, DrainStart start = DrainStart::kNow);

// Drains the connection under a client Buffer, which gives it up (its Close then does nothing). False when the
// buffer has no connection of its own to give (WebSocket): the caller closes it as usual.
bool DrainClient(util::Buffer& client, DrainStart start = DrainStart::kNow);

// Connections being drained now, over every thread.
size_t DrainedCount();

}  // namespace tarv::util::network
