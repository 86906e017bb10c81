#include "util/network/listener.h"

#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "loopback_helpers.h"
#include "support/mailbox.h"
#include "support/net_clients.h"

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

TEST(Listener, SpreadsConnectionsAndStopLeavesAcceptedOnesRunning) {
  IoPool pool(2);
  auto l = *Listener::Open(pool, ListenConfig{"", 0});  // all addresses: IPv4 clients arrive unmapped
  testing::Mailbox<std::pair<std::string, std::thread::id>> seen;
  l->Start([&](std::shared_ptr<Conn> conn) -> net::awaitable<void> {
    seen.Put({conn->RemoteAddr().address().to_string(), std::this_thread::get_id()});
    auto buf = CreateTCPBuffer(conn);
    uint8_t b[4];
    auto r = co_await buf->ReadFull(b);
    co_await buf->Write(std::span<const uint8_t>(b, r.n));
  });
  pool.Start();
  net::io_context ctx;
  auto a = testing::ConnectLoopback(ctx, l->LocalAddr().port());
  auto b = testing::ConnectLoopback(ctx, l->LocalAddr().port());
  auto sa = seen.Take(), sb = seen.Take();
  ASSERT_TRUE(sa && sb);
  EXPECT_EQ(sa->first, "127.0.0.1");
  EXPECT_NE(sa->second, sb->second);  // handed to different contexts in turn

  EXPECT_FALSE(l->Stop());
  boost::system::error_code ec;
  tcp::socket refused(ctx);
  refused.connect(tcp::endpoint(net::ip::address_v4::loopback(), l->LocalAddr().port()), ec);
  EXPECT_TRUE(ec);
  net::write(a, net::buffer("abcd", 4));  // an accepted connection runs on
  EXPECT_EQ(testing::ReadN(a, 4), "abcd");
  pool.Stop();
}

}  // namespace
}  // namespace tarv::util::network
