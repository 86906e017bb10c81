// The fallback relay: a connection that failed authentication is passed on, bytes already read first.
#include "server/base_server.h"
#include "util/buffer.h"
#include "util/logger/logger.h"
#include "util/metrics/metrics.h"
#include "util/network/bridge.h"
#include "util/network/dial.h"
#include "util/network/drain.h"
#include "util/network/listener.h"

namespace tarv::server {

net::awaitable<void> BaseServer::refuseClient(std::shared_ptr<util::Buffer> client, std::vector<uint8_t> head,
                                              boost::system::error_code ec) {
  if (!FallbackTarget().empty()) {
    // (One await per statement: g++ 12 mishandles co_await inside a conditional expression.)
    const bool handedOn = co_await handleFallback(client, std::move(head));
    if (handedOn) co_return;
  }
  util::network::DrainClient(
      *client, ec == net::error::timed_out ? util::network::DrainStart::kSinceAccept : util::network::DrainStart::kNow);
}

net::awaitable<bool> BaseServer::handleFallback(std::shared_ptr<util::Buffer> client, std::vector<uint8_t> head) {
  const std::string target = FallbackTarget();
  if (target.empty()) co_return false;
  LOG_DEBUG("Handle Fallback start:", target);
  if (fallbackPort_ > 65535) co_return false;  // no such port: dialling it fails

  auto dialled = co_await util::network::DialTCP(fallbackAddr_, static_cast<uint16_t>(fallbackPort_));
  if (!dialled) co_return false;
  util::metrics::Node().fallbacks.Add();
  auto remote = util::CreateTCPBuffer(std::move(*dialled));
  // The target must see exactly what the client sent, so what authentication consumed goes first.
  if (!head.empty()) {
    auto written = co_await remote->Write(head);
    if (written.ec) {
      co_await remote->Close();
      co_return true;  // the client was the target's already: it is closed, not drained
    }
  }
  // From here the fallback's own rules apply to the client, as to any visitor of that target.
  client->EndAuthDeadline();
  co_await util::network::BufferBridge(client, remote);
  LOG_DEBUG("Handle fallback end");
  co_await remote->Close();
  co_return true;
}

}  // namespace tarv::server
