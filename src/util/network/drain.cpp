#include "util/network/drain.h"

#include <sys/socket.h>

#include <cerrno>
#include <list>
#include <random>

#include <boost/asio/post.hpp>
#include <openssl/ssl.h>

#include "util/buffer.h"

namespace tarv::util::network {

namespace {

constexpr size_t kScratchSize = 16 * 1024;
// Reads of one turn before the thread serves others: a client flooding its drained connection gets no more of
// the thread than any other.
constexpr int kReadsPerTurn = 16;
// Reads before a close, to leave nothing unread (a close over unread data is an RST).
constexpr int kReadsBeforeClose = 64;

struct Drained;
using DrainedPtr = std::shared_ptr<Drained>;

std::atomic<size_t> gDrained{0};

struct Drained {
  std::shared_ptr<Conn> conn;
  std::list<DrainedPtr>::iterator at;
  bool done = false;
};

struct Shelf {
  std::list<DrainedPtr> list;  // oldest first
  std::unique_ptr<uint8_t[]> scratch = std::make_unique<uint8_t[]>(kScratchSize);
  Shelf() = default;
  Shelf(const Shelf&) = delete;
  Shelf& operator=(const Shelf&) = delete;
  // The thread ends (its pool stopped): its connections end with it. A wait still queued in the stopped context
  // finds them done if the context runs again on another thread.
  ~Shelf() {
    for (auto& d : list) {
      d->done = true;
      d->conn->Close();
    }
    gDrained.fetch_sub(list.size(), std::memory_order_relaxed);
  }
};

// Allocated on a thread's first drain only, so threads that never drain (the control plane's) hold nothing.
Shelf& LocalShelf() {
  thread_local std::unique_ptr<Shelf> shelf;
  if (!shelf) shelf = std::make_unique<Shelf>();
  return *shelf;
}

enum class Got { kWait, kMore, kEnd };

// Reads and discards what the socket holds, at most `reads` times. `sawData` tells whether any byte came.
Got Slurp(Conn& conn, int reads, bool& sawData) {
  if (!conn.IsOpen()) return Got::kEnd;
  const int fd = conn.Socket().native_handle();
  uint8_t* scratch = LocalShelf().scratch.get();
  for (int i = 0; i < reads; ++i) {
    const ssize_t n = ::recv(fd, scratch, kScratchSize, MSG_DONTWAIT);
    if (n > 0) {
      sawData = true;
      continue;
    }
    if (n == 0) return Got::kEnd;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Got::kWait;
    return Got::kEnd;
  }
  return Got::kMore;
}

// Reads what is left, then closes: with the receive buffer empty the close sends FIN.
void CloseQuietly(Conn& conn) {
  bool ignored = false;
  Slurp(conn, kReadsBeforeClose, ignored);
  conn.Close();
}

void Finish(const DrainedPtr& d) {
  if (d->done) return;
  d->done = true;
  CloseQuietly(*d->conn);
  LocalShelf().list.erase(d->at);
  gDrained.fetch_sub(1, std::memory_order_relaxed);
}

void Pump(const DrainedPtr& d) {
  if (d->done) return;
  bool sawData = false;
  const Got got = Slurp(*d->conn, kReadsPerTurn, sawData);
  if (got == Got::kEnd) return Finish(d);
  if (sawData) d->conn->SetReadDeadline(Clock::now() + DrainSettings().idle.load());
  if (got == Got::kMore) {
    net::post(d->conn->get_executor(), [d] { Pump(d); });
    return;
  }
  // Waits under the read deadline: quiet for the idle time, the wait fails with timed_out and the drain ends.
  d->conn->AsyncWaitReady(false, [d](boost::system::error_code ec) {
    if (d->done) return;
    if (ec) return Finish(d);
    Pump(d);
  });
}

// Takes one of the `max` places; false when all are taken.
bool TakePlace(size_t max) {
  size_t n = gDrained.load(std::memory_order_relaxed);
  while (n < max) {
    if (gDrained.compare_exchange_weak(n, n + 1, std::memory_order_relaxed)) return true;
  }
  return false;
}

}  // namespace

DrainConfig& DrainSettings() {
  static DrainConfig settings;
  return settings;
}

void ConfigureDrain(std::chrono::seconds minIdle, std::chrono::seconds maxIdle, size_t max) {
  if (maxIdle < minIdle) std::swap(minIdle, maxIdle);
  std::random_device seed;
  std::uniform_int_distribution<int64_t> pick(minIdle.count(), maxIdle.count());
  DrainSettings().idle = std::chrono::seconds(pick(seed));
  DrainSettings().max = max > 0 ? max : 1;
}

void Drain(std::shared_ptr<Conn> conn, DrainStart start) {
  if (!conn || !conn->IsOpen()) return;
  const auto now = Clock::now();
  const auto idle = DrainSettings().idle.load();
  // A client that ran out of time has been quiet, for all we know, since its accept: its close comes as soon
  // after its last byte as anyone else's.
  const auto from = start == DrainStart::kSinceAccept && conn->AuthStart() < now ? conn->AuthStart() : now;
  const auto until = from + idle;
  conn->EndAuthDeadline();
  conn->SetWriteDeadline(Clock::time_point::max());
  conn->SetReadDeadline(std::max(until, now));
  // Reads go below TLS from here: its read-ahead block and record buffers (up to 80 KiB) are of no more use.
  if (conn->IsTls()) conn->DropTlsInput();

  auto& shelf = LocalShelf();
  const size_t max = DrainSettings().max.load();
  while (!TakePlace(max)) {
    if (shelf.list.empty()) {
      // Every place is held on other threads: this one goes at once (with FIN, as any other would).
      CloseQuietly(*conn);
      return;
    }
    Finish(shelf.list.front());
  }
  auto d = std::make_shared<Drained>();
  d->conn = std::move(conn);
  d->at = shelf.list.insert(shelf.list.end(), d);
  Pump(d);
}

bool DrainClient(util::Buffer& client, DrainStart start) {
  auto conn = client.GiveUpConn();
  if (!conn) return false;
  Drain(std::move(conn), start);
  return true;
}

size_t DrainedCount() { return gDrained.load(std::memory_order_relaxed); }

}  // namespace tarv::util::network
