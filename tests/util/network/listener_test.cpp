#include "util/network/listener.h"

#include <sys/socket.h>

#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "loopback_helpers.h"
#include "support/mailbox.h"
#include "support/net_clients.h"
#include "util/network/dial.h"

namespace tarv::util::network {
namespace {

TEST(Listener, BindsAllAddressesUnlessGivenAnIp) {
  IoPool pool(1);
  for (std::string listen : {"", "not-an-ip", "fe80::1%nosuchif", "0.0.0.0"}) {
    auto l = Listener::Open(pool, ListenConfig{listen, 0});
    ASSERT_TRUE(l) << listen << ": " << l.error().message();
    EXPECT_EQ((*l)->LocalAddrText(), "[::]:" + std::to_string((*l)->LocalAddr().port())) << listen;
    (*l)->Stop();
  }
  auto v4 = Listener::Open(pool, ListenConfig{"127.0.0.1", 0});
  ASSERT_TRUE(v4);
  EXPECT_EQ((*v4)->LocalAddrText(), "127.0.0.1:" + std::to_string((*v4)->LocalAddr().port()));
  auto busy = Listener::Open(pool, ListenConfig{"127.0.0.1", (*v4)->LocalAddr().port()});
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), net::error::address_in_use);
}

TEST(Listener, EveryContextAcceptsAndStopLeavesAcceptedOnesRunning) {
  IoPool pool(2);
  auto l = *Listener::Open(pool, ListenConfig{"", 0});  // all addresses: IPv4 clients arrive unmapped
  test::Mailbox<std::pair<std::string, std::thread::id>> seen;
  l->Start([&](std::shared_ptr<Conn> conn) -> net::awaitable<void> {
    seen.Put({conn->RemoteAddr().address().to_string(), std::this_thread::get_id()});
    auto buf = CreateTCPBuffer(conn);
    uint8_t b[4];
    auto r = co_await buf->ReadFull(b);
    co_await buf->Write(std::span<const uint8_t>(b, r.n));
  });
  pool.Start();
  net::io_context ctx;
  // The kernel picks the listening socket by the connection's addresses: within a few connections both
  // contexts have served one (64 all on one side would be a 1 in 2^63 chance).
  std::vector<tcp::socket> clients;
  std::set<std::thread::id> threads;
  for (int i = 0; i < 64 && threads.size() < 2; ++i) {
    clients.push_back(test::ConnectLoopback(ctx, l->LocalAddr().port()));
    auto s = seen.Take();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->first, "127.0.0.1");
    threads.insert(s->second);
  }
  EXPECT_EQ(threads.size(), 2u);

  EXPECT_FALSE(l->Stop());
  boost::system::error_code ec;
  tcp::socket refused(ctx);
  refused.connect(tcp::endpoint(net::ip::address_v4::loopback(), l->LocalAddr().port()), ec);
  EXPECT_TRUE(ec);
  net::write(clients.front(), net::buffer("abcd", 4));  // an accepted connection runs on
  EXPECT_EQ(test::ReadN(clients.front(), 4), "abcd");
  pool.Stop();
}

// Once started (or stopped) a listener holds nothing of its pool's: the accept loops own their sockets and go with
// the contexts, so the listener may outlive the pool (the sanitizer pass checks this).
TEST(Listener, MayOutliveItsPoolOnceStartedOrStopped) {
  for (bool start : {false, true}) {
    std::shared_ptr<Listener> kept;
    {
      IoPool pool(2);
      kept = *Listener::Open(pool, ListenConfig{"127.0.0.1", 0});
      if (start) {
        kept->Start([](std::shared_ptr<Conn>) -> net::awaitable<void> { co_return; });
        pool.Start();
        pool.Stop();
      } else {
        EXPECT_FALSE(kept->Stop());
      }
    }
    kept.reset();
  }
}

// Several contexts listen on one port together (SO_REUSEPORT); a port held by anything else, also by another
// such group, is still reported busy instead of being shared.
TEST(Listener, AGroupOfListeningSocketsNeverJoinsAnother) {
  IoPool pool(2);
  auto first = Listener::Open(pool, ListenConfig{"127.0.0.1", 0});
  ASSERT_TRUE(first);
  const uint16_t port = (*first)->LocalAddr().port();
  auto second = Listener::Open(pool, ListenConfig{"127.0.0.1", port});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), net::error::address_in_use);
  (*first)->Stop();

  // Another program's group: a listening socket with SO_REUSEPORT on the port.
  net::io_context ctx;
  tcp::acceptor other(ctx, tcp::v4());
  const int on = 1;
  ASSERT_EQ(::setsockopt(other.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on), 0);
  other.bind(tcp::endpoint(net::ip::address_v4::loopback(), 0));
  other.listen();
  auto joined = Listener::Open(pool, ListenConfig{"127.0.0.1", other.local_endpoint().port()});
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error(), net::error::address_in_use);
}

// Dialling an IP: the connection is made (no-delay on, the peer known), or the system's refusal comes back.
TEST(DialTCP, ConnectsOrReportsTheRefusal) {
  net::io_context ctx;
  tcp::acceptor target(ctx, tcp::endpoint(net::ip::address_v4::loopback(), 0));
  const uint16_t open = target.local_endpoint().port();
  uint16_t closed = 0;
  {
    tcp::acceptor gone(ctx, tcp::endpoint(net::ip::address_v4::loopback(), 0));
    closed = gone.local_endpoint().port();
  }
  std::shared_ptr<Conn> made;
  boost::system::error_code refused;
  net::co_spawn(
      ctx,
      [&]() -> net::awaitable<void> {
        auto a = co_await DialTCP("127.0.0.1", open);
        if (a) made = *a;
        auto b = co_await DialTCP("127.0.0.1", closed);
        refused = b ? boost::system::error_code() : b.error();
      },
      net::detached);
  ctx.run();
  ASSERT_TRUE(made);
  EXPECT_EQ(made->RemoteAddr(), tcp::endpoint(net::ip::address_v4::loopback(), open));
  tcp::no_delay noDelay;
  made->Socket().get_option(noDelay);
  EXPECT_TRUE(noDelay.value());
  EXPECT_EQ(refused, net::error::connection_refused);
}

}  // namespace
}  // namespace tarv::util::network
