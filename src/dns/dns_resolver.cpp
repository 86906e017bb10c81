#include "dns/dns_resolver.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <openssl/rand.h>

#include "rules/detector.h"
#include "util/config/config.h"
#include "util/metrics/metrics.h"
#include "util/network/dns_message.h"

namespace tarv::dns {
namespace {

using net::ip::udp;

LookupResult Ok(std::string address) { return LookupResult(boost::system::in_place_value, std::move(address)); }
LookupResult Err(std::string text) { return LookupResult(boost::system::in_place_error, std::move(text)); }
LookupAllResult AllErr(std::string text) { return LookupAllResult(boost::system::in_place_error, std::move(text)); }

uint16_t RandomId() {
  uint16_t id;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&id), sizeof id) == 1) return id;
  return static_cast<uint16_t>(std::random_device{}());
}

// "1.2.3.4:53", "[::1]:53" into an endpoint; a name instead of an address is refused (we are the resolver).
bool ParseServer(const std::string& server, udp::endpoint* out) {
  const size_t colon = server.rfind(':');
  if (colon == std::string::npos) return false;
  std::string_view host(server.data(), colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned port = 0;
  const char* first = server.data() + colon + 1;
  const char* last = server.data() + server.size();
  auto [end, ec] = std::from_chars(first, last, port);
  if (ec != std::errc() || end != last || first == last || port > 65535) return false;
  boost::system::error_code aec;
  auto address = net::ip::make_address(host, aec);
  if (aec) return false;
  *out = udp::endpoint(address, static_cast<unsigned short>(port));
  return true;
}

// One query and its answer. False for a time-out, a network error or a malformed answer (one attempt used up).
// A datagram with another id is not ours: it is dropped and the wait goes on within the same limit. Datagrams
// from other addresses never arrive: the socket is connected to the server.
net::awaitable<bool> ExchangeOnce(const udp::endpoint& server, const std::vector<uint8_t>& query, uint16_t id,
                                  util::network::dns::Answer* answer) {
  using namespace net::experimental::awaitable_operators;
  constexpr auto token = net::as_tuple(net::use_awaitable);
  auto executor = co_await net::this_coro::executor;
  udp::socket socket(executor);
  boost::system::error_code ec;
  socket.open(server.protocol(), ec);
  if (ec) co_return false;
  socket.connect(server, ec);  // UDP: only sets the peer, never waits
  if (ec) co_return false;

  net::steady_timer timer(executor);
  timer.expires_after(DNSResolver::kAttemptTimeout);
  auto sent = co_await (socket.async_send(net::buffer(query), token) || timer.async_wait(token));
  if (sent.index() != 0 || std::get<0>(std::get<0>(sent))) co_return false;

  std::vector<uint8_t> buffer(65535);
  timer.expires_after(DNSResolver::kAttemptTimeout);
  for (;;) {
    auto got = co_await (socket.async_receive(net::buffer(buffer), token) || timer.async_wait(token));
    if (got.index() != 0) co_return false;  // time-out
    auto [rec, n] = std::get<0>(got);
    if (rec) co_return false;  // e.g. connection refused, reported by ICMP
    std::span<const uint8_t> message(buffer.data(), n);
    uint16_t gotId = 0;
    if (!util::network::dns::PeekId(message, &gotId) || gotId != id) continue;
    std::string error;
    co_return util::network::dns::ParseAnswer(message, answer, &error) && answer->response;
  }
}

std::string FormatIPv4(const std::array<uint8_t, 4>& a) {
  return std::to_string(a[0]) + '.' + std::to_string(a[1]) + '.' + std::to_string(a[2]) + '.' + std::to_string(a[3]);
}

}  // namespace

bool IsIpLiteral(std::string_view host) {
  char text[INET6_ADDRSTRLEN + 1];
  if (host.empty() || host.size() >= sizeof text) return false;
  std::memcpy(text, host.data(), host.size());
  text[host.size()] = '\0';
  unsigned char bytes[16];
  return inet_pton(AF_INET, text, bytes) == 1 || inet_pton(AF_INET6, text, bytes) == 1;
}

DNSResolver::DNSResolver() = default;

DNSResolver::~DNSResolver() { isClose_.store(true); }

void DNSResolver::AddDetect(const std::string& rule, std::vector<std::string> servers) {
  rules::DetectRule detect;
  detect.Rule = rule;
  detect.IsConfig = false;
  if (rule.empty()) {
    detect.detector = std::make_shared<rules::AnyDetector>();
  } else {
    detect.InitDetect();
  }
  detectRules_.push_back(std::move(detect));
  detectAddresses_.push_back(std::move(servers));
}

std::optional<std::string> DNSResolver::LookUpCached(std::string_view host) const {
  auto all = LookUpAllCached(host);
  if (!all) return std::nullopt;
  return std::move(all->front());
}

std::optional<std::vector<std::string>> DNSResolver::LookUpAllCached(std::string_view host) const {
  if (IsIpLiteral(host)) return std::vector<std::string>{std::string(host)};
  std::shared_lock lock(cacheMutex_);
  auto it = cache_.find(host);
  if (it == cache_.end()) return std::nullopt;
  return it->second;
}

void DNSResolver::store(const std::string& host, const std::vector<std::string>& addresses) {
  if (!cacheEnabled_.load(std::memory_order_relaxed)) return;
  std::unique_lock lock(cacheMutex_);
  cache_.insert_or_assign(host, addresses);
}

void DNSResolver::Flush() {
  std::unordered_map<std::string, std::vector<std::string>, StringHash, std::equal_to<>> old;
  {
    std::unique_lock lock(cacheMutex_);
    old.swap(cache_);
  }  // entries freed outside the lock
}

net::awaitable<LookupResult> DNSResolver::LookUp(std::string host) {
  auto all = co_await LookUpAll(std::move(host));
  if (!all) co_return Err(std::move(all.error()));
  co_return Ok(std::move(all->front()));
}

net::awaitable<LookupAllResult> DNSResolver::LookUpAll(std::string host) {
  if (auto hit = LookUpAllCached(host)) {
    if (!IsIpLiteral(host)) util::metrics::Node().dnsCacheHits.Add();
    co_return std::move(*hit);
  }
  util::metrics::Node().dnsCacheMisses.Add();
  for (size_t i = 0; i < detectRules_.size(); ++i) {
    if (detectRules_[i].Test(host)) co_return co_await resolve(host, detectAddresses_[i]);
  }
  co_return AllErr("can not find detector for host:" + host);
}

net::awaitable<LookupAllResult> DNSResolver::resolve(const std::string& host, const std::vector<std::string>& servers) {
  for (const auto& server : servers) {
    udp::endpoint endpoint;
    if (!ParseServer(server, &endpoint)) continue;  // both attempts would fail the same way at once
    for (int attempt = 0; attempt < kAttemptsPerServer; ++attempt) {
      const uint16_t id = RandomId();
      std::vector<uint8_t> query;
      std::string error;
      // A name that cannot be written fails every attempt on every server alike.
      if (!util::network::dns::BuildQuery(id, host, &query, &error)) co_return AllErr("lookup domain failed");
      util::network::dns::Answer answer;
      if (!co_await ExchangeOnce(endpoint, query, id, &answer)) continue;
      if (answer.rcode != 0) co_return AllErr(util::network::dns::RcodeToString(answer.rcode));
      if (answer.a.empty()) co_return AllErr("can not resolve host " + host);
      std::vector<std::string> addresses;
      addresses.reserve(answer.a.size());
      for (const auto& a : answer.a) addresses.push_back(FormatIPv4(a));
      store(host, addresses);
      co_return addresses;
    }
  }
  co_return AllErr("lookup domain failed");
}

LookupResult DNSResolver::LookUpBlocking(const std::string& host, std::chrono::steady_clock::time_point deadline) {
  if (auto hit = LookUpCached(host)) {
    if (!IsIpLiteral(host)) util::metrics::Node().dnsCacheHits.Add();
    return Ok(std::move(*hit));
  }
  net::io_context context(1);
  auto result = net::co_spawn(context, LookUp(host), net::use_future);
  if (deadline == std::chrono::steady_clock::time_point::max()) {
    context.run();
  } else {
    context.run_until(deadline);
  }
  // Cut short: the look-up's frame, socket and timer go with the context.
  if (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return Err("lookup domain failed");
  return result.get();
}

void DNSResolver::StartTask(net::any_io_executor executor) {
  int64_t minutes = config::GetInt("dns_cache_time");
  if (minutes <= 0) {
    // No sensible flush period: do not cache at all rather than flush in a tight loop.
    cacheEnabled_.store(false);
    Flush();
    return;
  }
  minutes = std::min<int64_t>(minutes, 60 * 24 * 365);  // a year is "never" for a cache, and cannot overflow
  StartTask(std::move(executor), std::chrono::minutes(minutes));
}

void DNSResolver::StartTask(net::any_io_executor executor, std::chrono::milliseconds period) {
  if (taskStarted_) return;
  if (period <= std::chrono::milliseconds::zero()) {
    cacheEnabled_.store(false);
    Flush();
    return;
  }
  taskStarted_ = true;
  auto timer = std::make_shared<net::steady_timer>(executor);
  flushTimer_ = timer;
  net::co_spawn(executor, flushLoop(weak_from_this(), std::move(timer), period), [](std::exception_ptr) {});
}

net::awaitable<void> DNSResolver::flushLoop(std::weak_ptr<DNSResolver> weak, std::shared_ptr<net::steady_timer> timer,
                                            std::chrono::milliseconds period) {
  for (;;) {
    timer->expires_after(period);
    co_await timer->async_wait(net::as_tuple(net::use_awaitable));
    auto self = weak.lock();  // the task does not keep the resolver alive
    if (!self || self->isClose_.load()) co_return;
    self->Flush();
  }
}

void DNSResolver::StopTask() {
  isClose_.store(true);
  // Weakly held here too: the task may end before the post runs.
  if (auto timer = flushTimer_.lock()) {
    net::post(timer->get_executor(), [weak = flushTimer_] {
      if (auto t = weak.lock()) t->cancel();
    });
  }
}

DNSResolverPtr CreateDNSResolver(const std::vector<rules::DnsServer>& servers,
                                 const std::vector<std::string>& defaultServers, net::any_io_executor flushExecutor) {
  auto resolver = std::make_shared<DNSResolver>();
  for (const auto& server : servers) {
    unsigned char bytes[16];
    const bool v6 = inet_pton(AF_INET6, server.Address.c_str(), bytes) == 1;
    const std::string address = (v6 ? "[" + server.Address + "]" : server.Address) + ":" + std::to_string(server.Port);
    if (!server.Rules) continue;
    for (const auto& rule : *server.Rules) resolver->AddDetect(rule, {address});
  }
  std::vector<std::string> unique;
  for (const auto& s : defaultServers)
    if (std::find(unique.begin(), unique.end(), s) == unique.end()) unique.push_back(s);
  resolver->AddDetect("", std::move(unique));
  resolver->StartTask(std::move(flushExecutor));
  return resolver;
}

}  // namespace tarv::dns
