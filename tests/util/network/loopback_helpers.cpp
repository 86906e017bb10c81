#include "loopback_helpers.h"

#include <stdexcept>

#include "util/network/trusted_proxies.h"

namespace tarv::test {

using namespace util::network;

// The initializer list saves the old values before the body overwrites them, so nested overrides
// must end in reverse order.
ScopedTimeouts::ScopedTimeouts(Clock::duration io, Clock::duration wsHandshake, Clock::duration wsClose)
    : io_(Timeouts().io.load()), wsHandshake_(Timeouts().wsHandshake.load()), wsClose_(Timeouts().wsClose.load()) {
  Timeouts().io = io;
  Timeouts().wsHandshake = wsHandshake;
  Timeouts().wsClose = wsClose;
}

ScopedTimeouts::~ScopedTimeouts() {
  Timeouts().io = io_;
  Timeouts().wsHandshake = wsHandshake_;
  Timeouts().wsClose = wsClose_;
}

namespace {
std::shared_ptr<Listener> OpenLoopback(IoPool& pool, bool proxy, std::shared_ptr<const TlsContext> tls) {
  auto l = Listener::Open(pool, ListenConfig{"127.0.0.1", 0, proxy, std::move(tls)});
  // Throwing from here makes the server's constructor fail before any thread starts.
  if (!l) throw std::runtime_error("listen: " + l.error().message());
  return *l;
}
}  // namespace

ScopedTrustedProxies::ScopedTrustedProxies(std::string_view blocks) {
  auto parsed = util::network::IpBlockList::Parse(blocks);
  if (!parsed) throw std::invalid_argument(parsed.error());
  util::network::SetTrustedProxies(std::move(*parsed));
}
ScopedTrustedProxies::~ScopedTrustedProxies() { util::network::SetTrustedProxies({}); }

LoopbackServer::LoopbackServer(Body body, bool proxyProtocol, std::shared_ptr<const TlsContext> tls, size_t threads)
    : trusted_(proxyProtocol ? std::make_unique<ScopedTrustedProxies>("127.0.0.0/8") : nullptr), pool_(threads) {
  listener_ = OpenLoopback(pool_, proxyProtocol, std::move(tls));
  auto shared = std::make_shared<Body>(std::move(body));
  listener_->Start([shared](std::shared_ptr<Conn> conn) -> net::awaitable<void> {
    auto buffer = util::CreateTCPBuffer(std::move(conn));
    co_await (*shared)(buffer);
    co_await buffer->Close();
  });
  pool_.Start();
}

LoopbackServer::LoopbackServer(std::shared_ptr<const HttpRouter> router, bool proxyProtocol,
                               std::shared_ptr<const TlsContext> tls)
    : trusted_(proxyProtocol ? std::make_unique<ScopedTrustedProxies>("127.0.0.0/8") : nullptr), pool_(1) {
  listener_ = OpenLoopback(pool_, proxyProtocol, std::move(tls));
  listener_->Start(ServeHttp(std::move(router)));
  pool_.Start();
}

LoopbackServer::~LoopbackServer() {
  listener_->Stop();
  pool_.Stop();
}

}  // namespace tarv::test
