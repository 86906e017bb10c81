#include "util/network/addr.h"

#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "loopback_helpers.h"
#include "support/mailbox.h"
#include "support/net_clients.h"
#include "util/error.h"

namespace tarv::util::network {
namespace {

enum class Err { kNone, kShort, kType };

struct Case {
  std::string name;
  std::vector<int> bytes;
  uint8_t atyp;
  std::string addr;
  uint16_t port;
  int64_t count;
  Err err;
  int64_t indexAfter;  // BytesReader position afterwards
  int badType = -1;
};

std::vector<Case> Cases() {
  std::vector<int> v6 = {4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  std::vector<int> mapped = {4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1};
  auto with = [](std::vector<int> v, std::initializer_list<int> more) {
    v.insert(v.end(), more);
    return v;
  };
  return {
      {"ipv4", {1, 10, 0, 0, 1, 0x01, 0xBB}, 1, "10.0.0.1", 443, 7, Err::kNone, 7},
      {"domain", {3, 3, 'a', 'b', 'c', 0, 80}, 3, "abc", 80, 7, Err::kNone, 7},
      {"empty domain", {3, 0, 0, 80}, 3, "", 80, 4, Err::kNone, 4},
      {"ipv6", with(v6, {0, 53}), 4, "2001:db8::1", 53, 19, Err::kNone, 19},
      {"ipv4-mapped ipv6", with(mapped, {0, 1}), 4, "192.0.2.1", 1, 19, Err::kNone, 19},
      {"nothing", {}, 0, "", 0, 1, Err::kShort, 0},
      {"type 2", {2, 1, 2, 3}, 2, "", 0, 1, Err::kType, 1, 2},
      {"type 0", {0}, 0, "", 0, 1, Err::kType, 1, 0},
      {"ipv4 cut", {1, 10, 0}, 1, "", 0, 5, Err::kShort, 1},
      {"domain length cut", {3}, 3, "", 0, 2, Err::kShort, 1},
      {"domain name cut", {3, 5, 'a', 'b'}, 3, "", 0, 7, Err::kShort, 2},
      {"ipv6 cut", {4, 1, 2}, 4, "", 0, 17, Err::kShort, 1},
      {"ipv4 port cut", {1, 10, 0, 0, 1, 0x01}, 1, "10.0.0.1", 0, 7, Err::kShort, 5},
      {"domain port cut", {3, 1, 'x'}, 3, "x", 0, 5, Err::kShort, 3},
      {"ipv6 port cut", v6, 4, "2001:db8::1", 0, 19, Err::kShort, 17},
  };
}

void Expect(const Case& c, const AtypAddrPort& r, const boost::system::error_code& shortError) {
  EXPECT_EQ(r.atyp, c.atyp) << c.name;
  EXPECT_EQ(r.addr, c.addr) << c.name;
  EXPECT_EQ(r.port, c.port) << c.name;
  EXPECT_EQ(r.count, c.count) << c.name;
  switch (c.err) {
    case Err::kNone:
      EXPECT_FALSE(r.ec) << c.name << ": " << r.ec.message();
      break;
    case Err::kShort:
      EXPECT_EQ(r.ec, shortError) << c.name << ": " << r.ec.message();
      break;
    case Err::kType:
      EXPECT_EQ(AddrTypeOf(r.ec), c.badType) << c.name;
      EXPECT_EQ(r.ec.message(), "addr type wrong: " + std::to_string(c.badType)) << c.name;
      break;
  }
}

TEST(DecodeAtypAddrPort, EveryOutcomeOfTheCountTable) {
  for (auto& c : Cases()) {
    std::vector<uint8_t> bytes(c.bytes.begin(), c.bytes.end());
    BytesReader reader(bytes);
    Expect(c, DecodeAtypAddrPort(reader), Errc::kOutOfData);
    EXPECT_EQ(reader.Index(), c.indexAfter) << c.name;
  }
}

TEST(ReadAtypAddrPort, EveryOutcomeOverALoopbackConnection) {
  test::Mailbox<AtypAddrPort> results;
  test::LoopbackServer server([&](std::shared_ptr<TCPBuffer> buf) -> net::awaitable<void> {
    results.Put(co_await ReadAtypAddrPort(*buf));
  });
  for (auto& c : Cases()) {
    net::io_context ctx;
    auto s = test::ConnectLoopback(ctx, server.port());
    std::string bytes(c.bytes.begin(), c.bytes.end());
    if (!bytes.empty()) net::write(s, net::buffer(bytes));
    boost::system::error_code ignored;  // the server may have closed already (an invalid type)
    s.shutdown(tcp::socket::shutdown_send, ignored);  // a cut block ends with the stream
    auto r = results.Take();
    ASSERT_TRUE(r) << c.name;
    Expect(c, *r, net::error::eof);
  }
}

}  // namespace
}  // namespace tarv::util::network
