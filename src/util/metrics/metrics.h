// Node-wide counters for the metrics endpoint, bumped by whichever layer sees the event.
//
// Each counter is one relaxed atomic on a cache line of its own: the data plane bumps them from every I/O
// thread, and a scrape only needs each value to be some value it had, not a consistent set. Nothing here
// allocates or locks, so bumping costs the same whether the endpoint is on or off.
//
// Thread safety: every member may be touched from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace tarv::util::metrics {

struct alignas(64) Counter {
  std::atomic<uint64_t> value{0};
  void Add(uint64_t n = 1) noexcept { value.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Get() const noexcept { return value.load(std::memory_order_relaxed); }
};

struct alignas(64) Gauge {
  std::atomic<int64_t> value{0};
  void Add(int64_t n = 1) noexcept { value.fetch_add(n, std::memory_order_relaxed); }
  void Sub(int64_t n = 1) noexcept { value.fetch_sub(n, std::memory_order_relaxed); }
  void Set(int64_t n) noexcept { value.store(n, std::memory_order_relaxed); }
  int64_t Get() const noexcept { return value.load(std::memory_order_relaxed); }
};

struct NodeCounters {
  Counter connectionsAccepted;  // client connections the listeners accepted
  Gauge connectionsOpen;        // accepted client connections not yet closed
  Counter authFailures;         // client connections that ended without authenticating
  Counter fallbacks;            // unauthenticated connections handed to the fallback target
  Counter panelFetchFailures;   // panel fetches (node, users, rules, blocked IPs) that failed
  Counter panelReportFailures;  // panel reports that did not arrive
  Counter dnsCacheHits;         // names answered from the resolver's cache
  Counter dnsCacheMisses;       // names the resolver had to ask a server for
  Gauge lastSyncUnix;           // Unix time of the last refresh whose every fetch succeeded; 0 = none yet
  Gauge lastReportUnix;         // Unix time of the last report the panel took; 0 = none yet
  Gauge certificateNotAfter;    // Unix time the served certificate expires; 0 when none is known
};

// Now as Unix seconds of the host's clock, the clock a scraper's alert rules compare with.
inline int64_t UnixSecondsNow() noexcept {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

namespace detail {
inline NodeCounters g_node;  // a plain global: no initialisation guard on the hot path
}  // namespace detail

// The process's counters.
inline NodeCounters& Node() noexcept { return detail::g_node; }

}  // namespace tarv::util::metrics
