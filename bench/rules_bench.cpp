// Rule matching on the connection path: TestDomain-style first-match over 1 000 mixed rules for 10 000 hosts,
// with a generated geosite list of realistic size, and the resolver's cached and IP-literal paths.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <random>
#include <thread>

#include <benchmark/benchmark.h>

#include "dns/dns_resolver.h"
#include "geosite.pb.h"
#include "panel/paneldata/paneldata.h"
#include "rules/detector.h"

namespace {

using tarv::rules::DetectRule;

// Counts calls to the replaced operator new below, from every thread in the process. Benchmarks
// read it before and after a loop and use the difference, so it is never reset. Relaxed order is
// enough because no other data is published through it.
std::atomic<uint64_t> g_allocations{0};

}  // namespace

// A replacement allocation function must sit in the global namespace, which is why the anonymous
// namespace is closed around it. The default operator new[] forwards here, so array allocations
// are counted too.
void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // A zero-size request must still yield a non-null pointer, while malloc(0) may return null,
  // hence the minimum of one byte.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Memory now comes from malloc, so both the plain and the sized delete have to be replaced to hand
// it to free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

// The fixed seed makes rules and hosts repeatable between runs. All generators share this one
// sequence, so adding or reordering a draw changes everything generated after it.
std::mt19937 g_rng(20240305);

std::string Word(size_t minLen, size_t maxLen) {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  // Both bounds are inclusive. The array has 36 characters plus the terminating NUL, so sizeof is
  // 37 and the last valid index is 35.
  std::uniform_int_distribution<size_t> len(minLen, maxLen), letter(0, sizeof kLetters - 2);
  std::string w(len(g_rng), 'a');
  for (char& c : w) c = kLetters[letter(g_rng)];
  return w;
}

const char* kTlds[] = {"com", "net", "org", "cn", "io", "co.uk", "de", "jp"};

std::string Domain() { return Word(4, 12) + "." + kTlds[g_rng() % std::size(kTlds)]; }

struct Fixture {
  std::vector<DetectRule> rules;
  std::vector<std::string> hosts;
  // Kept after the list is written so that some hosts can be built underneath a listed domain.
  std::vector<std::string> cnDomains;
  std::string geositePath;

  Fixture() {
    // A geosite list shaped like the common public ones: mostly sub-domain entries, some exact hosts, a few
    // keywords and regular expressions.
    tarv::protos::GeoSiteList list;
    auto add = [](tarv::protos::GeoSite* site, tarv::protos::Domain::Type type, const std::string& value) {
      auto* d = site->add_domain();
      d->set_type(type);
      d->set_value(value);
    };
    auto* cn = list.add_entry();
    cn->set_country_code("CN");
    for (int i = 0; i < 30000; ++i) {
      cnDomains.push_back(Domain());
      add(cn, tarv::protos::Domain::RootDomain, cnDomains.back());
    }
    for (int i = 0; i < 3000; ++i) add(cn, tarv::protos::Domain::Full, "www." + Domain());
    for (int i = 0; i < 100; ++i) add(cn, tarv::protos::Domain::Plain, Word(6, 10));
    for (int i = 0; i < 20; ++i) add(cn, tarv::protos::Domain::Regex, "^" + Word(3, 5) + "[0-9]+\\." + Word(4, 8));
    auto* ads = list.add_entry();
    ads->set_country_code("CATEGORY-ADS");
    for (int i = 0; i < 5000; ++i) add(ads, tarv::protos::Domain::RootDomain, "ads." + Domain());
    for (int i = 0; i < 50; ++i) add(ads, tarv::protos::Domain::Plain, "adserv" + Word(3, 5));
    geositePath = (std::filesystem::temp_directory_path() / "tarv_rules_bench_geosite.dat").string();
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the variable pointing to it is set and any geosite rule is initialised.
    std::ofstream(geositePath, std::ios::binary) << list.SerializeAsString();
    ::setenv("TARV_GEOSITE_PATH", geositePath.c_str(), 1);

    // 1 000 rules: the kinds a panel's audit list holds, geosite lists last.
    auto rule = [&](std::string text) {
      DetectRule r;
      r.Rule = std::move(text);
      r.InitDetect();
      rules.push_back(std::move(r));
    };
    // The counts add up to 400 + 200 + 200 + 100 + 98 = 998, and the two geosite rules make 1 000.
    // Adjust them together to keep the total.
    for (int i = 0; i < 400; ++i) rule("domain:" + Domain());
    for (int i = 0; i < 200; ++i) rule("full:" + Domain());
    for (int i = 0; i < 200; ++i) rule("keyword:" + Word(5, 9));
    for (int i = 0; i < 100; ++i) rule(Word(5, 9));  // bare pattern: a substring outside SSPanel/VNetPanel
    // With the word "abcd" this matches "abcd.com" and "x.abcd.com" but not "xabcd.com".
    for (int i = 0; i < 98; ++i) rule("regexp:(^|\\.)" + Word(4, 7) + "\\.(com|net)$");
    rule("geosite:category-ads");
    rule("geosite:cn");

    // 10 000 hosts: most miss every rule, as real traffic does; a few percent hit a listed domain.
    for (int i = 0; i < 10000; ++i) {
      // One host in 50, 200 of the 10 000, gets an extra label in front of a CN domain, so it
      // exercises sub-domain matching and not equality.
      if (i % 50 == 0) {
        hosts.push_back(Word(2, 5) + "." + cnDomains[g_rng() % cnDomains.size()]);
      } else {
        hosts.push_back(Word(2, 6) + "." + Domain());
      }
    }
    for (const auto& h : hosts) TestDomain(h);  // compile every expression before timing
  }

  // The first matching rule wins, so a miss costs a test of all 1 000 rules. The returned pointer
  // refers into rules and stays valid only while that vector is unchanged.
  const DetectRule* TestDomain(std::string_view host) const {
    for (const auto& r : rules)
      if (r.Test(host)) return &r;
    return nullptr;
  }
};

// Built on the first call and reused by later benchmarks. Callers fetch it before their timed
// loop, so the construction cost stays out of the results.
Fixture& Shared() {
  static Fixture f;
  return f;
}

void BM_TestDomain10kHosts1kRules(benchmark::State& state) {
  auto& f = Shared();
  size_t hits = 0;
  for (auto _ : state) {
    for (const auto& h : f.hosts) hits += f.TestDomain(h) != nullptr;
  }
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(state.iterations() * f.hosts.size());
  // hits accumulates over all iterations, so the divisor must include the iteration count as well.
  state.counters["hit_ratio"] = static_cast<double>(hits) / (state.iterations() * f.hosts.size());
}
BENCHMARK(BM_TestDomain10kHosts1kRules)->Unit(benchmark::kMillisecond);

// One rule kind at a time over the 10 000 hosts, and the heap allocations per Test.
void RunKind(benchmark::State& state, std::string_view prefix) {
  auto& f = Shared();
  std::vector<const DetectRule*> subset;
  // Bare patterns carry no prefix and so fall into none of the kinds. The stored pointers rely on
  // the fixture's rules staying unchanged.
  for (const auto& r : f.rules)
    if (std::string_view(r.Rule).starts_with(prefix)) subset.push_back(&r);
  // Read after the subset is filled, so the growth of that vector is not charged to the tests.
  const uint64_t before = g_allocations.load();
  uint64_t tests = 0;
  for (auto _ : state) {
    for (const auto& h : f.hosts)
      for (const auto* r : subset) benchmark::DoNotOptimize(r->Test(h));
    // For "domain:" one iteration adds 10 000 x 400 = 4 000 000 tests.
    tests += f.hosts.size() * subset.size();
  }
  state.SetItemsProcessed(tests);
  state.counters["allocs_per_test"] = static_cast<double>(g_allocations.load() - before) / tests;
}
void BM_Kind_Domain(benchmark::State& s) { RunKind(s, "domain:"); }
void BM_Kind_Full(benchmark::State& s) { RunKind(s, "full:"); }
void BM_Kind_Keyword(benchmark::State& s) { RunKind(s, "keyword:"); }
void BM_Kind_Regexp(benchmark::State& s) { RunKind(s, "regexp:"); }
void BM_Kind_GeoSite(benchmark::State& s) { RunKind(s, "geosite:"); }
BENCHMARK(BM_Kind_Domain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Kind_Full)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Kind_Keyword)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Kind_Regexp)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Kind_GeoSite)->Unit(benchmark::kMillisecond);

void BM_GeoSiteLoad(benchmark::State& state) {
  // Called for its side effects: the list file and the environment variable must exist before the
  // first load.
  Shared();
  for (auto _ : state) benchmark::DoNotOptimize(tarv::rules::CreateGeoSiteMatcher("cn"));
}
BENCHMARK(BM_GeoSiteLoad)->Unit(benchmark::kMillisecond);

// Answers one query on loopback with the query's question and an A record, so the resolver caches the name.
std::string AnswerOnceOnLoopback(std::thread* responder) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // The port was left at zero, so the kernel chose a free one at bind. getsockname writes it back
  // into addr for the returned string. Binding before the thread starts means an early query waits
  // in the socket.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *responder = std::thread([fd] {
    uint8_t buf[512];
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    // Blocks until one datagram arrives, so the thread can be joined only once a query has been
    // sent.
    ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n >= 12) {
      // Starting from a copy of the query keeps its ID and question, which a resolver matches
      // against what it sent.
      std::vector<uint8_t> m(buf, buf + n);
      m[2] |= 0x80;  // QR
      m[7] = 1;      // ANCOUNT
      const uint8_t record[] = {0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 1};
      m.insert(m.end(), std::begin(record), std::end(record));
      ::sendto(fd, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
    }
    ::close(fd);
  });
  return "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

void BM_ResolverCachedHit(benchmark::State& state) {
  std::thread responder;
  tarv::dns::DNSResolver resolver;
  resolver.AddDetect("", {AnswerOnceOnLoopback(&responder)});
  auto first = resolver.LookUpBlocking("www.example.org");
  // Joined before the error check, because destroying a joinable std::thread on the early return
  // would terminate the program.
  responder.join();
  if (!first) {
    state.SkipWithError(first.error().c_str());
    return;
  }
  // The first lookup has already been made, so its allocations and network wait stay out of the
  // figures.
  const uint64_t before = g_allocations.load();
  for (auto _ : state) benchmark::DoNotOptimize(resolver.LookUpCached("www.example.org"));
  state.counters["allocs_per_lookup"] = static_cast<double>(g_allocations.load() - before) / state.iterations();
}
BENCHMARK(BM_ResolverCachedHit);

void BM_ResolverIpLiteral(benchmark::State& state) {
  // No server is added here, unlike in the cached benchmark, and no lookup precedes the loop.
  tarv::dns::DNSResolver resolver;
  for (auto _ : state) benchmark::DoNotOptimize(resolver.LookUpCached("203.0.113.7"));
}
BENCHMARK(BM_ResolverIpLiteral);

}  // namespace

BENCHMARK_MAIN();
