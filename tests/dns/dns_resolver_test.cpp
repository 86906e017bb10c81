/*
 * Runs the resolver against fake DNS servers on the loopback address, which give scripted answers
 * and record the queries they receive. Tests build a resolver either by hand with one catch-all
 * entry or through CreateDNSResolver from rules and default servers, then look names up by
 * blocking call or as coroutines. Each result is flattened into one string for comparison, while
 * the recorded queries show which server was asked and how often. Those counts are what tells a
 * cached answer, a retry and a move to the next server apart.
 */
#include "dns/dns_resolver.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "dns/panel_dns.h"
#include "support/fake_dns.h"
#include "util/config/config.h"

namespace tarv::dns {
namespace {

using rules::DnsServer;
using test::FakeDnsAnswer;
using test::FakeDnsDatagram;
using test::FakeDnsQuery;
using test::FakeDnsServer;
using Clock = std::chrono::steady_clock;

// The list is shared and constant, and a DnsServer may also carry a null pointer in its place, as
// one test below does.
std::shared_ptr<const std::vector<std::string>> Rules(std::vector<std::string> rules) {
  return std::make_shared<const std::vector<std::string>>(std::move(rules));
}

DnsServer Server(const FakeDnsServer& fake, std::vector<std::string> rules) {
  return DnsServer{"127.0.0.1", fake.Port(), Rules(std::move(rules))};
}

// A resolver with one catch-all entry over the given servers, no flush task.
DNSResolverPtr Resolver(std::vector<std::string> servers) {
  auto r = std::make_shared<DNSResolver>();
  // The empty rule matches every name. Without a flush task, cached answers stay until Flush is
  // called.
  r->AddDetect("", std::move(servers));
  return r;
}

// The prefix keeps an address and an error text from being confused, and a failed comparison
// prints the actual outcome, for example "error:NXDOMAIN".
std::string Text(const LookupResult& r) { return r ? "ok:" + *r : "error:" + r.error(); }

class DnsResolverTest : public ::testing::Test {
 protected:
  // The cache time is read from the process-wide configuration, so a value set by one test must
  // not reach the next.
  void SetUp() override { config::ResetForTest(); }
  void TearDown() override { config::ResetForTest(); }
  net::io_context flush_;  // flush tasks are started here and never run
};

// A literal comes back exactly as the caller wrote it, including the mapped IPv6 form, and is not
// rewritten into a standard spelling.
TEST_F(DnsResolverTest, IpLiteralsNeedNoQuery) {
  FakeDnsServer fake;
  auto r = Resolver({fake.Address()});
  EXPECT_EQ(Text(r->LookUpBlocking("1.2.3.4")), "ok:1.2.3.4");
  EXPECT_EQ(Text(r->LookUpBlocking("::1")), "ok:::1");
  EXPECT_EQ(Text(r->LookUpBlocking("::ffff:10.0.0.1")), "ok:::ffff:10.0.0.1");
  EXPECT_TRUE(fake.Queries().empty());
  EXPECT_TRUE(IsIpLiteral("2001:db8::1"));
  // Three numbers are not accepted as a short form of an IPv4 address, and text longer than any
  // address is simply not a literal.
  EXPECT_FALSE(IsIpLiteral("1.2.3"));
  EXPECT_FALSE(IsIpLiteral("example.org"));
  EXPECT_FALSE(IsIpLiteral(std::string(100, '1')));
}

// A domain rule covers the name itself and names below it, matched at a dot: "a.example.org" goes
// to the ruled server, while "badexample.org" merely ends in the same letters and goes to the
// default one.
TEST_F(DnsResolverTest, RoutesByFirstMatchingRule) {
  FakeDnsServer ruled, fallback;
  ruled.SetA("example.org", "10.0.0.1");
  ruled.SetA("a.example.org", "10.0.0.2");
  fallback.SetA("example.org", "10.9.9.9");  // would show a name routed to the wrong server
  fallback.SetA("other.net", "10.0.0.3");
  fallback.SetA("badexample.org", "10.0.0.4");
  auto r = CreateDNSResolver({Server(ruled, {"domain:example.org"})}, {fallback.Address()}, flush_.get_executor());

  EXPECT_EQ(Text(r->LookUpBlocking("example.org")), "ok:10.0.0.1");
  EXPECT_EQ(Text(r->LookUpBlocking("a.example.org")), "ok:10.0.0.2");
  EXPECT_EQ(Text(r->LookUpBlocking("other.net")), "ok:10.0.0.3");
  EXPECT_EQ(Text(r->LookUpBlocking("badexample.org")), "ok:10.0.0.4");
  EXPECT_EQ(ruled.Queries().size(), 2u);
  EXPECT_EQ(fallback.Queries().size(), 2u);

  const auto q = ruled.Queries().front();
  // On the wire the name is complete with its root dot, and type 1 asks for an A record.
  EXPECT_EQ(q.name, "example.org.");
  EXPECT_EQ(q.type, 1);
  EXPECT_TRUE(q.flags & 0x0100) << "recursion desired";
}

TEST_F(DnsResolverTest, BuildsEntriesInOrderWithBracketedIPv6AndUniqueDefaults) {
  std::vector<DnsServer> servers = {{"1.1.1.1", 53, Rules({"domain:example.org", "full:x.net"})},
                                    {"2001:db8::1", 5353, Rules({"keyword:v6"})},
                                    {"9.9.9.9", 53, nullptr}};
  auto r = CreateDNSResolver(servers, {"8.8.8.8:53", "8.8.8.8:53", "9.9.9.9:53", "8.8.8.8:53"}, flush_.get_executor());
  // There is one entry per rule, not per server: the first server's two rules fill entries 0 and
  // 1, the IPv6 server fills 2, and the server with null rules gets none. The defaults come last
  // as the catch-all, since the first match wins, with repeats dropped and the order of first
  // appearance kept.
  ASSERT_EQ(r->RuleCount(), 4u);
  EXPECT_EQ(r->ServersOf(0), std::vector<std::string>{"1.1.1.1:53"});
  EXPECT_EQ(r->ServersOf(1), std::vector<std::string>{"1.1.1.1:53"});
  EXPECT_EQ(r->ServersOf(2), std::vector<std::string>{"[2001:db8::1]:5353"});
  EXPECT_EQ(r->ServersOf(3), (std::vector<std::string>{"8.8.8.8:53", "9.9.9.9:53"}));
}

TEST_F(DnsResolverTest, DuplicateDefaultServerIsAskedOnlyTwice) {
  FakeDnsServer broken, good;
  // Garbage with the right id: each attempt fails at once, so the count of queries is the count of attempts.
  broken.SetResponder([](const FakeDnsQuery& q, const std::vector<uint8_t>&) {
    // The id goes out high byte first, so id 0x1234 is answered with the bytes 12 34 81. Three
    // bytes are fewer than the 12 of a DNS header, so the answer cannot be parsed. The false means
    // that it comes from the address that was asked.
    return std::vector<FakeDnsDatagram>{{{static_cast<uint8_t>(q.id >> 8), static_cast<uint8_t>(q.id), 0x81}, false}};
  });
  good.SetA("example.org", "10.0.0.7");
  auto r = CreateDNSResolver({}, {broken.Address(), broken.Address(), good.Address()}, flush_.get_executor());
  EXPECT_EQ(Text(r->LookUpBlocking("example.org")), "ok:10.0.0.7");
  // Two attempts per server; had the repeated address been kept, it would have been asked four
  // times before the good one.
  EXPECT_EQ(broken.Queries().size(), 2u);
  EXPECT_EQ(good.Queries().size(), 1u);
}

TEST_F(DnsResolverTest, SilentServerGetsTwoAttemptsOfTwoSeconds) {
  FakeDnsServer silentA, silentB, good;
  silentA.SetSilent(true);
  silentB.SetSilent(true);
  good.SetA("example.org", "10.0.0.8");
  auto next = Resolver({silentA.Address(), good.Address()});
  auto none = Resolver({silentB.Address()});

  // Both look-ups run at once on one context: the data-plane path, and about 4 seconds in all.
  net::io_context context;
  const auto start = Clock::now();
  auto first = net::co_spawn(context, next->LookUp("example.org"), net::use_future);
  auto second = net::co_spawn(context, none->LookUp("example.org"), net::use_future);
  // Returns once both coroutines are done, so the get calls below do not block. Run one after the
  // other, the look-ups would take about 8 seconds, which the upper bound would catch.
  context.run();
  const auto elapsed = Clock::now() - start;

  EXPECT_EQ(Text(first.get()), "ok:10.0.0.8");
  EXPECT_EQ(Text(second.get()), "error:lookup domain failed");
  // Two attempts of 2 seconds each make 4; the bound is a little lower to allow for timer
  // inaccuracy.
  EXPECT_GE(elapsed, std::chrono::milliseconds(3900));
  EXPECT_LT(elapsed, std::chrono::milliseconds(6000));
  ASSERT_EQ(silentA.Queries().size(), 2u);
  EXPECT_EQ(silentB.Queries().size(), 2u);
  EXPECT_EQ(good.Queries().size(), 1u);
  EXPECT_NE(silentA.Queries()[0].id, silentA.Queries()[1].id) << "each attempt draws a fresh id (1 in 65536 flake)";
}

// The blocking look-up gives up at its deadline instead of trying server after server: one already past asks
// nobody; one that falls in the first server's attempt never reaches the second server.
TEST_F(DnsResolverTest, BlockingLookUpGivesUpAtItsDeadline) {
  FakeDnsServer silent, good;
  silent.SetSilent(true);
  good.SetA("example.org", "10.0.0.8");
  auto r = Resolver({silent.Address(), good.Address()});

  EXPECT_EQ(Text(r->LookUpBlocking("example.org", Clock::now())), "error:lookup domain failed");
  EXPECT_TRUE(silent.Queries().empty());

  // 500 milliseconds end within the first attempt, which would otherwise wait 2 seconds.
  EXPECT_EQ(Text(r->LookUpBlocking("example.org", Clock::now() + std::chrono::milliseconds(500))),
            "error:lookup domain failed");
  // An upper bound and not an exact count, as the test only rules out a second attempt. The last
  // look-up below has 10 seconds, enough for the 4 that the silent server uses up before the good
  // one is asked.
  EXPECT_LE(silent.Queries().size(), 1u);
  EXPECT_TRUE(good.Queries().empty());
  // Nothing of the cut look-up is left behind: the next one starts afresh and succeeds.
  EXPECT_EQ(Text(r->LookUpBlocking("example.org", Clock::now() + std::chrono::seconds(10))), "ok:10.0.0.8");
}

// A response code is a definite answer, unlike silence or garbage, so it ends the look-up after
// one query. Code 13 shows the form used for a code without a name of its own: RCODE and the
// number.
TEST_F(DnsResolverTest, ResponseCodesFailAtOnceWithoutAskingFurtherServers) {
  const std::pair<uint8_t, const char*> cases[] = {{3, "NXDOMAIN"}, {2, "SERVFAIL"}, {5, "REFUSED"}, {13, "RCODE13"}};
  for (auto [rcode, text] : cases) {
    FakeDnsServer first, second;
    first.SetAnswer("example.org", {rcode, {{"", 1, "10.0.0.1"}}});  // records of a failed answer are ignored
    second.SetA("example.org", "10.0.0.2");
    auto r = Resolver({first.Address(), second.Address()});
    EXPECT_EQ(Text(r->LookUpBlocking("example.org")), std::string("error:") + text);
    EXPECT_EQ(first.Queries().size(), 1u) << text;
    EXPECT_TRUE(second.Queries().empty()) << text;
  }
}

TEST_F(DnsResolverTest, CnameChainResolvesToItsARecord) {
  FakeDnsServer fake, second;
  fake.SetAnswer("www.example.org", {0,
                                     {{"", 5, "edge.example.net"},
                                      {"edge.example.net", 5, "cdn.example.net"},
                                      {"cdn.example.net", 1, "10.1.2.3"},
                                      {"cdn.example.net", 1, "10.1.2.4"}}});
  fake.SetAnswer("cname-only.example", {0, {{"", 5, "elsewhere.example"}}});
  fake.SetAnswer("v6-only.example", {0, {{"", 28, "2001:db8::5"}}});
  second.SetA("cname-only.example", "10.0.0.9");
  auto r = Resolver({fake.Address(), second.Address()});
  EXPECT_EQ(Text(r->LookUpBlocking("www.example.org")), "ok:10.1.2.3");
  // No A record: fails at once, the next server is not asked.
  EXPECT_EQ(Text(r->LookUpBlocking("cname-only.example")), "error:can not resolve host cname-only.example");
  EXPECT_EQ(Text(r->LookUpBlocking("v6-only.example")), "error:can not resolve host v6-only.example");
  EXPECT_TRUE(second.Queries().empty());
}

TEST_F(DnsResolverTest, CacheIsKeyedByTheCallersTextUntilFlushed) {
  FakeDnsServer fake;
  fake.SetA("example.org", "10.0.0.1");
  auto r = Resolver({fake.Address()});
  EXPECT_EQ(Text(r->LookUpBlocking("example.org")), "ok:10.0.0.1");
  EXPECT_EQ(Text(r->LookUpBlocking("example.org")), "ok:10.0.0.1");
  EXPECT_EQ(fake.Queries().size(), 1u);
  // Reads the cache alone, without sending a query; after the flush below it therefore finds
  // nothing.
  EXPECT_EQ(r->LookUpCached("example.org"), std::optional<std::string>("10.0.0.1"));
  // The same name written with its root dot is another cache key, asked for the same name.
  EXPECT_EQ(Text(r->LookUpBlocking("example.org.")), "ok:10.0.0.1");
  // One query for each of the two spellings. The lookup after the flush brings it to 3 and returns
  // the changed address, which proves that the old one is gone.
  EXPECT_EQ(fake.QueryCount("example.org"), 2u);

  fake.SetA("example.org", "10.0.0.2");
  r->Flush();
  EXPECT_FALSE(r->LookUpCached("example.org"));
  EXPECT_EQ(Text(r->LookUpBlocking("example.org")), "ok:10.0.0.2");
  EXPECT_EQ(fake.QueryCount("example.org"), 3u);
  // Failures are not cached.
  EXPECT_EQ(Text(r->LookUpBlocking("missing.example")), "error:NXDOMAIN");
  EXPECT_EQ(Text(r->LookUpBlocking("missing.example")), "error:NXDOMAIN");
  // Both failed look-ups reached the server, so a name that starts to exist is found on the next
  // try.
  EXPECT_EQ(fake.QueryCount("missing.example"), 2u);
}

TEST_F(DnsResolverTest, FlushTaskEmptiesTheCacheAndStopsAtOnce) {
  FakeDnsServer fake;
  fake.SetA("example.org", "10.0.0.1");
  auto r = Resolver({fake.Address()});
  net::io_context context;
  r->StartTask(context.get_executor(), std::chrono::milliseconds(100));
  // The flush task needs its context to be running, while the blocking look-ups below are made
  // from the test's own thread.
  std::thread runner([&] { context.run(); });

  EXPECT_EQ(Text(r->LookUpBlocking("example.org")), "ok:10.0.0.1");
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  // Polls until the task has emptied the cache; the limit of 5 seconds turns a flush that never
  // comes into a failed check instead of an endless loop.
  while (r->LookUpCached("example.org") && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(r->LookUpCached("example.org"));
  EXPECT_EQ(Text(r->LookUpBlocking("example.org")), "ok:10.0.0.1");
  EXPECT_EQ(fake.Queries().size(), 2u);

  // Stopping wakes the task: the context runs out of work long before a period of a minute would end.
  r->StopTask();
  // Returns only when the context has no work left, which the repeating flush timer would prevent
  // if the task were still active.
  runner.join();
}

TEST_F(DnsResolverTest, NonPositiveCacheTimeTurnsCachingOff) {
  for (const char* minutes : {"0", "-5"}) {
    config::Set("dns_cache_time", minutes);
    // A new server for each value, so the count of queries starts at zero.
    FakeDnsServer fake;
    fake.SetA("example.org", "10.0.0.1");
    auto r = CreateDNSResolver({}, {fake.Address()}, flush_.get_executor());
    EXPECT_EQ(Text(r->LookUpBlocking("example.org")), "ok:10.0.0.1");
    EXPECT_EQ(Text(r->LookUpBlocking("example.org")), "ok:10.0.0.1");
    EXPECT_EQ(fake.Queries().size(), 2u) << minutes;
  }
  // poll runs whatever is ready and returns how many handlers that were; zero means that nothing
  // was queued on this executor.
  EXPECT_EQ(flush_.poll(), 0u) << "no flush task was started";
}

TEST_F(DnsResolverTest, ForeignDatagramsAreIgnoredWhileWaiting) {
  FakeDnsServer fake;
  fake.SetResponder([](const FakeDnsQuery& q, const std::vector<uint8_t>& raw) {
    FakeDnsQuery wrongId = q;
    // The cast wraps 65535 to 0, so the id differs from the real one in every case.
    wrongId.id = static_cast<uint16_t>(q.id + 1);
    return std::vector<FakeDnsDatagram>{
        {FakeDnsServer::Encode(wrongId, raw, {0, {{"", 1, "6.6.6.1"}}}), false},  // not our id
        {FakeDnsServer::Encode(q, raw, {0, {{"", 1, "6.6.6.2"}}}), true},         // our id, another address
        {FakeDnsServer::Encode(q, raw, {0, {{"", 1, "10.0.0.1"}}}), false},
    };
  });
  auto r = Resolver({fake.Address()});
  EXPECT_EQ(Text(r->LookUpBlocking("example.org")), "ok:10.0.0.1");
  // A single query shows that the two foreign datagrams did not use up an attempt: the resolver
  // kept waiting on the same one until the proper answer came.
  EXPECT_EQ(fake.Queries().size(), 1u);
}

TEST_F(DnsResolverTest, MalformedAnswersUseUpAttemptsWithoutWaiting) {
  using Corrupt = std::function<void(std::vector<uint8_t>&)>;
  // Each entry damages a valid answer that still has the right id and sender. The first cuts off
  // three of the four address bytes, the second keeps just the 12-byte header with its record
  // count, and the last clears the top bit of the third byte, which marks a message as a response.
  const std::pair<const char*, Corrupt> cases[] = {
      {"truncated", [](std::vector<uint8_t>& m) { m.resize(m.size() - 3); }},
      {"header only, answers claimed", [](std::vector<uint8_t>& m) { m.resize(12); }},
      {"pointer loop",
       [](std::vector<uint8_t>& m) {
         // After its name an A record takes 14 bytes: type 2, class 2, TTL 4, length 2 and address
         // 4. The two bytes before that, at size - 16, end the name and are turned into a
         // compression pointer to their own position, which a reader without a guard would follow
         // forever. One byte is enough for the offset because the message is short.
         m[m.size() - 16] = 0xc0, m[m.size() - 15] = static_cast<uint8_t>(m.size() - 16);
       }},
      {"query echoed back", [](std::vector<uint8_t>& m) { m[2] &= 0x7f; }},
  };
  for (const auto& [what, corrupt] : cases) {
    FakeDnsServer fake;
    fake.SetResponder([corrupt](const FakeDnsQuery& q, const std::vector<uint8_t>& raw) {
      auto m = FakeDnsServer::Encode(q, raw, {0, {{"", 1, "10.0.0.1"}}});
      corrupt(m);
      return std::vector<FakeDnsDatagram>{{m, false}};
    });
    auto r = Resolver({fake.Address()});
    const auto start = Clock::now();
    EXPECT_EQ(Text(r->LookUpBlocking("example.org")), "error:lookup domain failed") << what;
    // Waiting out even one attempt would take 2 seconds, so staying below 1 shows that both
    // attempts failed on the answer itself.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(1)) << what;
    EXPECT_EQ(fake.Queries().size(), 2u) << what;
  }
}

TEST_F(DnsResolverTest, UnroutableAndUnwritableNames) {
  FakeDnsServer fake;
  auto ruled = std::make_shared<DNSResolver>();
  ruled->AddDetect("full:a.example", {fake.Address()});
  // No rule matches and there is no catch-all, so the error names the host. With the empty default
  // list below, the outcome is the general failure instead, as if every server had been tried in
  // vain.
  EXPECT_EQ(Text(ruled->LookUpBlocking("b.example")), "error:can not find detector for host:b.example");

  auto empty = CreateDNSResolver({}, {}, flush_.get_executor());
  EXPECT_EQ(Text(empty->LookUpBlocking("b.example")), "error:lookup domain failed");

  auto r = Resolver({fake.Address(), "not-an-address:53", "127.0.0.1:99999"});
  // The empty label between the two dots cannot be written into a query, so the working server is
  // not asked either. The other two entries, one without a valid address and one with a port above
  // 65535, must not cause more than the same ordinary failure.
  EXPECT_EQ(Text(r->LookUpBlocking("a..example")), "error:lookup domain failed");
  EXPECT_TRUE(fake.Queries().empty());
}

TEST_F(DnsResolverTest, PanelResolverAsksTheFourPublicServersInOrder) {
  auto r = PanelResolver();
  ASSERT_EQ(r->RuleCount(), 1u);
  EXPECT_EQ(r->ServersOf(0), (std::vector<std::string>{"8.8.8.8:53", "8.8.4.4:53", "1.1.1.1:53", "208.67.222.222:53"}));
  // Literals are used on purpose: they are answered without a query, so the test does not depend
  // on reaching the public servers.
  EXPECT_EQ(ResolvePanelHost("127.0.0.1"), std::optional<std::string>("127.0.0.1"));
  EXPECT_EQ(Text(LookUpPanelHost("::1")), "ok:::1");
}

}  // namespace
}  // namespace tarv::dns
