// The metrics endpoint over real loopback sockets: what it answers, and that clients which send too much, too
// slowly or too many at once neither hold up a scrape nor keep what they took.
#include "util/metrics/http_endpoint.h"

#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/net_clients.h"

namespace tarv::util::metrics {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace net = boost::asio;

class Endpoint : public ::testing::Test {
 protected:
  void Open(EndpointLimits limits = {}) {
    auto opened = HttpEndpoint::Open(
        net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), 0),
        [this] { return "scrape " + std::to_string(++scrapes_) + "\n"; }, limits);
    ASSERT_TRUE(opened) << opened.error().message();
    endpoint_ = std::move(*opened);
    port_ = endpoint_->LocalAddr().port();
  }

  // Raw bytes in, everything until the endpoint closes out; gives up (empty optional) after `limit`.
  std::optional<std::string> Exchange(const std::string& request, std::chrono::milliseconds limit = 5s) {
    auto done = std::async(std::launch::async, [this, request] {
      net::io_context ctx;
      auto s = test::ConnectLoopback(ctx, port_, request);
      return test::ReadToEnd(s);
    });
    if (done.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return done.get();
  }

  std::optional<test::HttpReply> Scrape(std::chrono::milliseconds limit = 5s) {
    auto done = std::async(std::launch::async, [this] { return test::HttpGet(port_, "/metrics"); });
    if (done.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return done.get();
  }

  std::atomic<int> scrapes_{0};
  std::unique_ptr<HttpEndpoint> endpoint_;
  uint16_t port_ = 0;
};

TEST_F(Endpoint, AnswersGetMetricsOnlyAndClosesEachConnection) {
  Open();
  auto ok = Scrape();
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "scrape 1\n");
  EXPECT_EQ(ok->headers["content-type"], "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(ok->headers["connection"], "close");

  const struct {
    std::string request;
    std::string wantStart;
  } cases[] = {
      {"GET /metrics?x=1 HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
      {"GET /metrics HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK\r\n"},
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 404 Not Found\r\n"},
      {"GET /metrics/x HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 404 Not Found\r\n"},
      {"POST /metrics HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 405 Method Not Allowed\r\n"},
      {"DELETE /metrics HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 405 Method Not Allowed\r\n"},
      // Not HTTP, or a request with a body: closed without an answer.
      {"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", ""},
      {"GET /metrics HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello", ""},
  };
  for (const auto& c : cases) {
    auto got = Exchange(c.request);
    ASSERT_TRUE(got) << c.request;
    if (c.wantStart.empty()) {
      EXPECT_EQ(*got, "") << c.request;
    } else {
      EXPECT_THAT(*got, StartsWith(c.wantStart)) << c.request;
    }
  }
  // A second request on the same connection is never read: the first answer ends it.
  auto twice = Exchange("GET /metrics HTTP/1.1\r\nHost: a\r\n\r\nGET /metrics HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->find("HTTP/1.1", 1), std::string::npos) << *twice;
}

TEST_F(Endpoint, HugeHeaderIsCutAndTheNextScrapeIsServed) {
  Open();
  const std::string huge = "GET /metrics HTTP/1.1\r\nHost: a\r\nX-Fill: " + std::string(1 << 20, 'f') + "\r\n\r\n";
  // The endpoint stops reading at its header limit and closes; the client may see its own write fail.
  auto cut = std::async(std::launch::async, [this, &huge] {
    net::io_context ctx;
    auto s = test::ConnectLoopback(ctx, port_);
    boost::system::error_code ec;
    net::write(s, net::buffer(huge), ec);
    return test::ReadToEnd(s);
  });
  ASSERT_EQ(cut.wait_for(5s), std::future_status::ready) << "a huge header must not hold its connection";
  EXPECT_THAT(cut.get(), ::testing::Not(HasSubstr("200 OK")));
  auto next = Scrape();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
}

TEST_F(Endpoint, SlowClientsDoNotHoldUpAScrapeAndAreCutAtTheDeadline) {
  Open({.requestDeadline = 1500ms, .connections = 3});
  net::io_context ctx;
  // One client drips its header, one sends nothing, and neither ever finishes.
  auto dripping = test::ConnectLoopback(ctx, port_, "GET /metrics HTTP/1.1\r\nHo");
  auto silent = test::ConnectLoopback(ctx, port_);

  auto scrape = Scrape(1s);
  ASSERT_TRUE(scrape) << "a scrape waited behind slow clients";
  EXPECT_EQ(scrape->status, 200);

  // Both are closed once the deadline passes, however the dripping one goes on.
  auto closed = std::async(std::launch::async, [&] {
    for (int i = 0; i < 50; ++i) {
      boost::system::error_code ec;
      net::write(dripping, net::buffer(std::string("x")), ec);
      if (ec) break;
      std::this_thread::sleep_for(100ms);
    }
    return test::ReadToEnd(dripping) + test::ReadToEnd(silent);
  });
  ASSERT_EQ(closed.wait_for(5s), std::future_status::ready) << "slow clients outlived the request deadline";
  EXPECT_EQ(closed.get(), "");
}

TEST_F(Endpoint, AFullEndpointDropsTheOldestHalfReadConnectionForANewOne) {
  Open({.headDeadline = 10s, .requestDeadline = 10s, .connections = 2});
  net::io_context ctx;
  auto first = test::ConnectLoopback(ctx, port_, "GET /metrics HTTP/1.1\r\n");
  std::this_thread::sleep_for(100ms);
  auto second = test::ConnectLoopback(ctx, port_);
  std::this_thread::sleep_for(200ms);  // both accepted and reading
  for (int round = 1; round <= 3; ++round) {
    auto scrape = Scrape(1s);
    ASSERT_TRUE(scrape) << "round " << round << ": a scrape waited behind half-read connections";
    EXPECT_EQ(scrape->status, 200);
  }
  // The oldest gave way first, long before its deadline.
  auto firstEnd = std::async(std::launch::async, [&] { return test::ReadToEnd(first); });
  ASSERT_EQ(firstEnd.wait_for(1s), std::future_status::ready);
  EXPECT_EQ(firstEnd.get(), "");
}

TEST_F(Endpoint, TheRequestHeadHasAShortDeadlineOfItsOwn) {
  Open({.headDeadline = 400ms, .requestDeadline = 10s});
  net::io_context ctx;
  auto dripping = test::ConnectLoopback(ctx, port_, "GET /metrics HTTP/1.1\r\n");
  auto cut = std::async(std::launch::async, [&] {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 30; ++i) {
      boost::system::error_code ec;
      net::write(dripping, net::buffer(std::string("X-A: b\r\n")), ec);
      if (ec) break;
      std::this_thread::sleep_for(100ms);
    }
    test::ReadToEnd(dripping);
    return std::chrono::steady_clock::now() - start;
  });
  ASSERT_EQ(cut.wait_for(5s), std::future_status::ready) << "a dripped head outlived its deadline";
  EXPECT_LT(cut.get(), 2500ms);
}

TEST_F(Endpoint, StopClosesThePortAndABusyPortIsReported) {
  Open();
  auto busy = HttpEndpoint::Open(net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), port_), [] { return ""; });
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), boost::system::errc::address_in_use);
  endpoint_->Stop();
  net::io_context ctx;
  net::ip::tcp::socket s(ctx);
  boost::system::error_code ec;
  s.connect(net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), port_), ec);
  EXPECT_TRUE(ec) << "still accepting after Stop";
}

}  // namespace
}  // namespace tarv::util::metrics
