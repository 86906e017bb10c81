#include "server/vless/vless_server.h"

#include <unordered_set>

#include "server/vless/vless_request.h"
#include "util/buffer.h"
#include "util/config/config.h"
#include "util/logger/logger.h"
#include "util/metrics/metrics.h"
#include "util/network/io_pool.h"
#include "util/network/listener.h"
#include "util/network/tls.h"
#include "util/network/ws_server.h"
#include "util/ws_buffer.h"
#include "util/xtls_buffer.h"

namespace tarv::server {

ServerPtr CreateVLESSServer(NodePtr node) {
  auto server = std::make_shared<vless::VLESSServer>();
  server->Init(std::move(node));
  return server;
}

}  // namespace tarv::server

namespace tarv::server::vless {

namespace {

constexpr std::string_view kPanic = "handle vless panic:";

std::shared_ptr<util::TCPBuffer> MakeXtlsBuffer(std::shared_ptr<util::network::Conn> conn) {
  return std::make_shared<util::XtlsBuffer>(std::move(conn));
}

util::FixedKey<16> IdKey(std::span<const uint8_t, 16> id) {
  return util::FixedKey<16>(std::string_view(reinterpret_cast<const char*>(id.data()), id.size()));
}

}  // namespace

VLESSServer::VLESSServer() = default;
VLESSServer::VLESSServer(util::network::IoPool& pool) : BaseServer(pool) {}
VLESSServer::~VLESSServer() = default;

void VLESSServer::Init(NodePtr node) {
  isXTls_ = config::GetBool("xtls");
  vlessFlow_ = config::VlessFlow;
  UpdateNode(std::move(node));
  log::Println("create vless server");
}

StartResult VLESSServer::StartServer() {
  const auto node = GetPanelNode();
  if (!node) return StartResult(boost::system::in_place_error, "no node");
  std::shared_ptr<const util::network::TlsContext> tls;
  if (node->IsTls) {
    auto loaded = util::network::LoadServerTls();
    if (!loaded) return StartResult(boost::system::in_place_error, loaded.error(), true);
    tls = std::move(*loaded);
  }
  const bool ws = node->StreamType == "ws";
  // WebSocket has no TLS connection of its own to switch: its listener is never XTLS.
  bool xtls = false;
  if (tls && !ws) {
    isXTls_ = config::GetBool("xtls");
    xtls = isXTls_;
  } else if (ws) {
    isXTls_ = false;
  }
  if (xtls) {
    auto loaded = util::LoadXtlsServerTls();
    if (!loaded) return StartResult(boost::system::in_place_error, loaded.error(), true);
    tls = std::move(*loaded);
  }
  const std::string_view security = xtls ? "XTLS" : tls ? "TLS" : "";
  auto listening = listenOnNode(node->Port, std::move(tls));
  if (!listening) return listening;
  serveNodeStreams(
      weak_from_this(), *node, util::network::WsUpgradeOptions::VLESS(),
      {.name = "VLESS", .security = security, .panicLine = kPanic, .wrap = xtls ? &MakeXtlsBuffer : nullptr});
  return {};
}

void VLESSServer::StopServer() {
  log::Println("close VLESS server");
  stopListener("close VLESS server error:");
  stopBase();
}

void VLESSServer::storeIds(const VMessUserPtr& user, const vmess::UserIdList& ids) {
  for (const auto& id : *ids) authUserMap_.Store(IdKey(id.Id()), user);
}

void VLESSServer::dropIds(const VMessUserPtr& user, const vmess::UserIdList& ids) {
  // Only this user's entries go: another user with the same ID, stored later, stays findable.
  for (const auto& id : *ids) authUserMap_.CompareAndDelete(IdKey(id.Id()), user);
}

void VLESSServer::UpdateUsers(const UserList& users) {
  if (!users) {
    log::Println("update users failed");
    return;
  }
  const auto node = GetPanelNode();
  std::vector<int64_t> present;
  present.reserve(users->size());
  for (const auto& record : *users) {
    if (auto existing = idUserMap_.Load(record.Id)) {
      auto user = std::static_pointer_cast<VMessUser>(*existing);
      const auto before = user->UserIds();
      if (user->UpdatePanelUser(record, node.get())) {
        dropIds(user, before);
        storeIds(user, user->UserIds());
      }
    } else {
      auto user = vmess::CreateVMessUser(record, node.get(), GetNodeSpeedLimiter());
      idUserMap_.Store(record.Id, user);
      storeIds(user, user->UserIds());
    }
    present.push_back(record.Id);
  }
  removeUsersNotIn(std::move(present), [this](const serveruser::BaseUserPtr& removed) {
    auto user = std::static_pointer_cast<VMessUser>(removed);
    dropIds(user, user->UserIds());
  });
  log::Println(fmt::format("current user num: {}", users->size()));
}

VMessUserPtr VLESSServer::FindById(std::span<const uint8_t, 16> id) const {
  return authUserMap_.Load(std::string_view(reinterpret_cast<const char*>(id.data()), id.size())).value_or(nullptr);
}

net::awaitable<VLESSServer::AuthResult> VLESSServer::auth(util::Buffer& buffer) {
  auto first = co_await ReadFirstBytes(buffer, kAuthSize, &JudgeVLESSHead);
  if (first.verdict == HeadVerdict::kComplete) {
    if (auto user = FindById(std::span<const uint8_t, 16>(first.bytes.data() + 1, 16))) {
      co_return AuthResult{std::move(user), {}, {}, first.bytes[0]};
    }
  }
  co_return AuthResult{nullptr, std::move(first.bytes), first.ec};
}

// The relay runs under serveClient's frame for the connection's whole life, so that frame holds only the relay:
// everything before it (the first bytes, the request, the handover) lives in accept's frame, gone once the relay
// is made.
net::awaitable<void> VLESSServer::serveClient(std::shared_ptr<util::Buffer> client) {
  net::awaitable<void> relay = co_await accept(std::move(client));
  if (relay.valid()) co_await std::move(relay);
}

net::awaitable<net::awaitable<void>> VLESSServer::accept(std::shared_ptr<util::Buffer> client) {
  const std::string ip = client->RemoteAddr().address().to_string();
  if (IsBlockedIp(ip)) co_return net::awaitable<void>{};

  AuthResult authed = co_await auth(*client);
  if (!authed.user) {
    util::metrics::Node().authFailures.Add();
    co_await refuseClient(client, std::move(authed.head), authed.ec);
    co_return net::awaitable<void>{};
  }
  const uint8_t version = authed.version;
  const VMessUserPtr user = std::move(authed.user);
  auto stream = std::make_shared<session::CountingStream>(client, user, kAuthSize);
  auto admission = session::Admit(*this, user, *client, co_await net::this_coro::executor);
  if (!admission) co_return net::awaitable<void>{};

  auto request = co_await ParseVLESSRequest(version, *client);  // the rest of the header is not counted
  if (!request) {
    LOG_DEBUG("Parse VLESS request failed:", request.error().message());
    co_return net::awaitable<void>{};
  }
  client->EndAuthDeadline();  // a whole request from a known user: the client is authenticated
  auto handover = request->HandOver(std::move(admission), std::move(stream), vlessFlow_);
  if (!handover) co_return net::awaitable<void>{};
  co_return session::Run(shared_from_this(), std::move(*handover));
}

}  // namespace tarv::server::vless
