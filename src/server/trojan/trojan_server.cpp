#include "server/trojan/trojan_server.h"

#include <algorithm>
#include <array>
#include <unordered_set>

#include "util/buffer.h"
#include "util/config/config.h"
#include "util/logger/logger.h"
#include "util/metrics/metrics.h"
#include "util/network/io_pool.h"
#include "util/network/listener.h"
#include "util/network/tls.h"

namespace tarv::server::trojan {

namespace {

util::FixedKey<kTrojanAuthSize> AuthKey(const TrojanAuth& auth) { return util::FixedKey<kTrojanAuthSize>(AuthView(auth)); }

// A credential shorter than 56 characters (an empty one included) is padded with zero bytes, which any client can
// send: such a user is kept for its accounting but never authenticates. Real credentials are 56 hex digits.
bool Authenticates(const TrojanAuth& auth) { return std::find(auth.begin(), auth.end(), '\0') == auth.end(); }

}  // namespace

TrojanServer::TrojanServer() = default;
TrojanServer::TrojanServer(util::network::IoPool& pool) : BaseServer(pool) {}
TrojanServer::~TrojanServer() = default;

StartResult TrojanServer::StartServer() {
  auto tls = util::network::LoadServerTls();
  if (!tls) return StartResult(boost::system::in_place_error, tls.error(), true);
  const auto node = GetPanelNode();
  auto listening = listenOnNode(node ? node->Port : 0, std::move(*tls));
  if (!listening) return listening;
  log::Printf("Trojan start at {}\n", listener_->LocalAddrText());
  // A weak reference: the listener must not keep a stopped and dropped server alive.
  std::weak_ptr<TrojanServer> weak = weak_from_this();
  listener_->Start([weak](std::shared_ptr<util::network::Conn> conn) {
    return runClient(weak.lock(), util::CreateTCPBuffer(std::move(conn)), "handle trojan panic:");
  });
  return {};
}

void TrojanServer::StopServer() {
  log::Println("close trojan server listener");
  stopListener("close trojan server error:");
  stopBase();
}

void TrojanServer::UpdateUsers(const UserList& users) {
  if (!users) {
    log::Println("update users failed");
    return;
  }
  std::vector<int64_t> present;
  present.reserve(users->size());
  for (const auto& record : *users) {
    if (auto existing = idUserMap_.Load(record.Id)) {
      auto user = std::static_pointer_cast<TrojanUser>(*existing);
      if (auto previous = user->UpdatePanelUser(record)) {
        // Only this user's entry goes: another user with the same credential, stored later, stays findable.
        authUserMap_.CompareAndDelete(AuthView(*previous), user);
        if (Authenticates(user->Auth())) authUserMap_.Store(AuthKey(user->Auth()), user);
      }
    } else {
      auto user = CreateTrojanUser(record, GetNodeSpeedLimiter());
      idUserMap_.Store(record.Id, user);
      if (Authenticates(user->Auth())) authUserMap_.Store(AuthKey(user->Auth()), user);
    }
    present.push_back(record.Id);
  }
  removeUsersNotIn(std::move(present), [this](const serveruser::BaseUserPtr& removed) {
    auto user = std::static_pointer_cast<TrojanUser>(removed);
    authUserMap_.CompareAndDelete(AuthView(user->Auth()), user);
  });
  log::Println(fmt::format("current user num: {}", users->size()));
}

TrojanUserPtr TrojanServer::FindByAuth(std::string_view auth) const {
  return authUserMap_.Load(auth).value_or(nullptr);
}

net::awaitable<TrojanServer::AuthResult> TrojanServer::auth(util::Buffer& buffer) {
  auto first = co_await ReadFirstBytes(buffer, kTrojanAuthSize, &JudgeTrojanHead);
  if (first.verdict == HeadVerdict::kComplete) {
    if (auto user = FindByAuth({reinterpret_cast<const char*>(first.bytes.data()), first.bytes.size()})) {
      co_return AuthResult{std::move(user), {}};
    }
  }
  co_return AuthResult{nullptr, std::move(first.bytes), first.ec};
}

// The relay runs under serveClient's frame for the connection's whole life, so that frame holds only the relay:
// everything before it (the credential, the request, the handover) lives in accept's frame, gone once the relay
// is made.
net::awaitable<void> TrojanServer::serveClient(std::shared_ptr<util::Buffer> client) {
  net::awaitable<void> relay = co_await accept(std::move(client));
  if (relay.valid()) co_await std::move(relay);
}

// Every refusal below ends the connection without a log line: a prober learns nothing from it.
net::awaitable<net::awaitable<void>> TrojanServer::accept(std::shared_ptr<util::Buffer> client) {
  auto [user, head, readEc] = co_await auth(*client);
  if (!user) {
    util::metrics::Node().authFailures.Add();
    // Even a client out of time goes on: a server that hangs up on a quiet TLS session is one a prober can tell.
    co_await refuseClient(client, std::move(head), readEc);
    co_return net::awaitable<void>{};
  }
  auto stream = std::make_shared<session::CountingStream>(client, user, kTrojanAuthSize);
  auto admission = session::Admit(*this, user, *client, co_await net::this_coro::executor);
  if (!admission) co_return net::awaitable<void>{};

  auto request = co_await ParseTrojanRequest(*stream);
  if (!request) co_return net::awaitable<void>{};
  client->EndAuthDeadline();
  auto handover = request->HandOver(std::move(admission), std::move(stream));
  if (!handover) co_return net::awaitable<void>{};
  co_return session::Run(shared_from_this(), std::move(*handover));
}

}  // namespace tarv::server::trojan

namespace tarv::server {

ServerPtr CreateTrojanServer(NodePtr node) {
  auto server = std::make_shared<trojan::TrojanServer>();
  server->UpdateNode(std::move(node));
  log::Println("create trojan server");
  return server;
}

}  // namespace tarv::server
