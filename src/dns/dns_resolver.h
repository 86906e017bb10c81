// The node's own DNS resolver: routes each name by the first matching rule to a list of DNS servers, asks them over
// UDP for an A record, and caches answers until the next periodic flush.
//
// Thread safety: build the resolver (CreateDNSResolver / AddDetect / StartTask) on one thread, then share it.
// LookUp, LookUpBlocking, Flush and StopTask may be called from any thread at once.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/result.hpp>

#include "rules/rule.h"
#include "util/text_result.h"

namespace tarv::dns {

namespace net = boost::asio;

// An IPv4 address in text form (or the caller's IP literal as given), or the error text.
using LookupResult = util::TextResult<std::string>;
// Every address of the answer (at least one; the IP literal alone for a literal), or the error text.
using LookupAllResult = util::TextResult<std::vector<std::string>>;

// True for an IPv4 or IPv6 address in text form.
bool IsIpLiteral(std::string_view host);

class DNSResolver : public std::enable_shared_from_this<DNSResolver> {
 public:
  // Limit of each of connecting, sending and receiving in one attempt.
  static constexpr std::chrono::seconds kAttemptTimeout{2};
  static constexpr int kAttemptsPerServer = 2;

  DNSResolver();
  ~DNSResolver();
  DNSResolver(const DNSResolver&) = delete;
  DNSResolver& operator=(const DNSResolver&) = delete;

  // Appends a routing entry: a non-empty rule text becomes a DetectRule (IsConfig false, initialised); an empty
  // one matches every name. servers are "host:port" ("[v6]:port" for IPv6).
  void AddDetect(const std::string& rule, std::vector<std::string> servers);

  // Data plane: resolves host on the calling coroutine's executor. Keep the resolver alive (hold its shared_ptr)
  // until the look-up completes.
  net::awaitable<LookupResult> LookUp(std::string host);
  // The same look-up with every address of the answer, in its order (the cache keeps them all): a caller that
  // screens destinations must see each address a name stands for.
  net::awaitable<LookupAllResult> LookUpAll(std::string host);
  // Control plane: the same look-up, blocking the calling thread (runs a private io_context). Past deadline
  // it gives up with "lookup domain failed", as when every server failed.
  LookupResult LookUpBlocking(const std::string& host, std::chrono::steady_clock::time_point deadline =
                                                           std::chrono::steady_clock::time_point::max());
  // The answer without asking anyone: the IP literal itself or the cached address.
  std::optional<std::string> LookUpCached(std::string_view host) const;
  std::optional<std::vector<std::string>> LookUpAllCached(std::string_view host) const;

  // Starts the flush task on executor, reading dns_cache_time (minutes) once. A value of 0 or less turns caching
  // off instead: nothing is stored and no task runs.
  void StartTask(net::any_io_executor executor);
  // Same with an explicit period (tests, and the process-wide resolver whose period is fixed).
  void StartTask(net::any_io_executor executor, std::chrono::milliseconds period);
  // Ends the flush task; it wakes at once instead of at its next period. Call it while the flush executor's
  // context still exists (a server stops its resolver before its I/O contexts go).
  void StopTask();
  // Empties the cache.
  void Flush();

  size_t RuleCount() const { return detectRules_.size(); }
  const std::vector<std::string>& ServersOf(size_t i) const { return detectAddresses_[i]; }

 private:
  struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };

  net::awaitable<LookupAllResult> resolve(const std::string& host, const std::vector<std::string>& servers);
  static net::awaitable<void> flushLoop(std::weak_ptr<DNSResolver> weak, std::shared_ptr<net::steady_timer> timer,
                                        std::chrono::milliseconds period);
  void store(const std::string& host, const std::vector<std::string>& addresses);

  std::vector<rules::DetectRule> detectRules_;
  std::vector<std::vector<std::string>> detectAddresses_;

  mutable std::shared_mutex cacheMutex_;
  std::unordered_map<std::string, std::vector<std::string>, StringHash, std::equal_to<>> cache_;
  std::atomic<bool> cacheEnabled_{true};

  std::atomic<bool> isClose_{false};
  // Set by StartTask before the resolver is shared. The flush task owns the timer, so the timer goes with the
  // task's frame while its context still exists, even when the context is destroyed before the resolver.
  std::weak_ptr<net::steady_timer> flushTimer_;
  bool taskStarted_ = false;
};

using DNSResolverPtr = std::shared_ptr<DNSResolver>;

// Builds a resolver: one entry per rule of each DnsServer in order (address "Address:Port", IPv6 in brackets),
// then the catch-all with the default servers less duplicates, first occurrence kept; then starts the flush task
// on flushExecutor.
DNSResolverPtr CreateDNSResolver(const std::vector<rules::DnsServer>& servers,
                                 const std::vector<std::string>& defaultServers, net::any_io_executor flushExecutor);

}  // namespace tarv::dns
