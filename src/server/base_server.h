// BaseServer: what every server kind shares — the node in force, the user table, the DNS resolver, the node's
// speed limiter, the audit rules and their hits, the blocked client IPs, the destinations users may not reach and
// the fallback target — and the Server operations that are the same for every kind.
//
// How a kind is built on it (TrojanServer as the example):
//
//   class TrojanServer final : public BaseServer {
//    public:
//     // Server
//     StartResult StartServer() override;
//     void StopServer() override;
//     void UpdateUsers(const UserList& users) override;
//    private:
//     util::ConcurrentMap<std::string, std::shared_ptr<TrojanUser>> authUserMap_;
//   };
//
//   ServerPtr CreateTrojanServer(NodePtr node) {
//     auto server = std::make_shared<TrojanServer>();   // BaseServer's constructor is `init`
//     server->UpdateNode(std::move(node));               // result not used here
//     log::Println("create trojan server");
//     return server;
//   }
//
// User table: `idUserMap_` maps the panel user id to the kind's user, stored as a BaseUserPtr (the kind's user
// derives from BaseUser); the kind casts back with std::static_pointer_cast<TrojanUser>. In UpdateUsers the kind
// creates each new user with GetNodeSpeedLimiter() as its node limiter, stores it in idUserMap_ (and in its own
// credential table), and ends with removeUsersNotIn(present ids, callback dropping the credential) which also stops
// a removed user's limiter task.
//
// An authenticated connection goes to the session (session/session.h: admission, screening, counting, dial and
// relay); an unauthenticated one to handleFallback.
// Background work (limiter resets, DNS flush, the kind's own tasks) runs on BackgroundExecutor().
//
// StopServer of every kind: stop its listener(s) and tasks first, then call stopBase(), which stops every user's
// limiter task, marks the resolver closed and stops the node limiter's reset task.
//
// Thread safety: Server operations run on the driver's thread, one at a time. Everything a connection reads —
// the user table, the block sets, the rule lists, the node — is safe to read from any thread meanwhile: maps and
// sets are concurrent, the node and the rule lists are immutable snapshots replaced whole.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "panel/paneldata/paneldata.h"
#include "server/server.h"
#include "server/serveruser/base_user.h"
#include "server/session/destinations.h"
#include "util/concurrent_map.h"
#include "util/network/speed_limiter.h"

namespace tarv::util {
class Buffer;
class TCPBuffer;
}  // namespace tarv::util
namespace tarv::dns {
class DNSResolver;
}
namespace tarv::util::network {
class Conn;
class IoPool;
class Listener;
struct ListenConfig;
class TlsContext;
struct WsUpgradeOptions;
}  // namespace tarv::util::network

namespace tarv::server {

namespace net = boost::asio;
namespace network = tarv::util::network;

// Audit-rule hits since the last report: rule id -> the users who hit it. A hit and a take never lose each other:
// both run under one lock (hits are rare; a connection records at most one).
class DetectHits {
 public:
  void Record(int64_t ruleId, int64_t userId);
  // Every hit once, and the table emptied.
  std::vector<paneldata::DetectData> Take();

 private:
  std::mutex mu_;
  std::unordered_map<int64_t, std::unordered_set<int64_t>> hits_;
};

// A kind whose connections each carry one client stream (Trojan, VMess, VLESS); Shadowsocks serves its ports
// itself.
class ClientHandler {
 public:
  virtual ~ClientHandler() = default;
  // One client connection from its accept (after TLS and any WebSocket upgrade) to the end of its handling.
  virtual net::awaitable<void> serveClient(std::shared_ptr<util::Buffer> client) = 0;
};

class BaseServer : public Server {
 public:
  // `init`: an unlimited node limiter, empty tables and rules, the fallback target of the configured kind, the
  // refused and allowed networks and the local block-list rules. The kind's create operation calls UpdateNode next.
  // Connections and background tasks run on `pool` (default: the process's data-plane pool).
  BaseServer();
  explicit BaseServer(util::network::IoPool& pool);
  ~BaseServer() override;
  BaseServer(const BaseServer&) = delete;
  BaseServer& operator=(const BaseServer&) = delete;

  // Server (the shared operations)
  std::vector<paneldata::AliveIpData> GetAliveIPDatas() override;
  std::vector<paneldata::DetectData> GetDetectDatas() override;
  std::vector<paneldata::TrafficData> GetTrafficDatas() override;
  void UpdateBlockIP(const IpList& ips) override;
  void UpdateDetectRules(const RuleList& rules) override;
  bool UpdateNode(NodePtr node) override;
  void ReloadBlockList() override;
  // StartServer, StopServer and UpdateUsers are each kind's own.

  // True when a destination name is to be refused: panel rules first (the first match is recorded as a hit),
  // then the local block-list rules (not recorded). The session's screening calls it for names only.
  bool TestDomain(std::string_view domain, const serveruser::BaseUser& user);

  // ---- for the kinds and their connections; any thread ----
  // The node in force (null before the first UpdateNode with a node).
  NodePtr GetPanelNode() const { return panelNode_.load(std::memory_order_acquire); }
  const network::SpeedLimiterPtr& GetNodeSpeedLimiter() const { return speedLimiter_; }
  // Created by the first UpdateNode with a node; null before.
  std::shared_ptr<dns::DNSResolver> Resolver() const { return resolver_; }
  bool IsBlockedIp(std::string_view ip) const { return blockIpSet_.Contains(ip); }
  // The networks users may not reach (refused_networks less allowed_networks), fixed after init.
  const session::Destinations& DestinationRules() const { return destinations_; }
  // The fallback target as dialled and logged: "host:port", an IPv6 address in brackets; empty when there is none
  // (no address or a port below 1).
  std::string FallbackTarget() const;
  util::network::IoPool& Pool() const { return *pool_; }
  // The node's listening address while it runs (tests pick port 0); none before StartServer.
  std::optional<net::ip::tcp::endpoint> LocalAddr() const;
  // An executor of the pool for the server's background tasks.
  net::any_io_executor BackgroundExecutor() const;

  // The rule lists in force (tests, diagnostics).
  std::shared_ptr<const std::vector<rules::DetectRule>> DetectRules() const {
    return detectRules_.load(std::memory_order_acquire);
  }
  std::shared_ptr<const std::vector<rules::DetectRule>> ConfigDetectRules() const {
    return configDetectRules_.load(std::memory_order_acquire);
  }
  util::ConcurrentMap<int64_t, serveruser::BaseUserPtr>& UserTable() { return idUserMap_; }

 protected:
  // Passes a connection that failed authentication to the fallback target, writing `head` (the bytes already
  // read from the client) first, then relaying both ways until one direction ends. Returns at once when there is
  // no fallback target. Closes the target connection; the caller closes the client connection afterwards.
  // Runs on the client connection's context. True when the target was reached and the client handed to it.
  net::awaitable<bool> handleFallback(std::shared_ptr<util::Buffer> client, std::vector<uint8_t> head);
  // A client that failed authentication or sent too little to decide, `head` being every byte read from it and
  // `ec` why reading stopped (timed_out: its time to authenticate ran out): to the fallback target when there is
  // one and it can be reached, else drained (util/network/drain.h). The caller closes the client afterwards (a no-op
  // once drained).
  net::awaitable<void> refuseClient(std::shared_ptr<util::Buffer> client, std::vector<uint8_t> head,
                                    boost::system::error_code ec);

  // One client connection from accept to close, for every kind whose connections take one Buffer: serveClient
  // runs while `self` is alive (null when the server was dropped before the connection came), a fault it lets
  // out is logged as `panicLine` and the fault and ends this connection only, `endLine` (if any) is logged at
  // debug level, and the client is closed on every way out. Runs on the client connection's context.
  static net::awaitable<void> runClient(std::shared_ptr<ClientHandler> self, std::shared_ptr<util::Buffer> client,
                                        std::string_view panicLine, std::string_view endLine = {});

  // Opens the node's listener; a failure is the StartServer error "listen tcp <address>: <reason>", refused (no
  // retry) when the process may not bind the port.
  boost::system::result<std::shared_ptr<util::network::Listener>, StartError> openListener(
      util::network::ListenConfig listen);

  // Opens the node's listener as listener_: the configured `listen` address and `proxy_protocol`, `tls` (null for
  // none) and the client's deadline to authenticate. Errors: "invalid port <port>" outside 0..65535, else as
  // openListener.
  StartResult listenOnNode(int64_t port, std::shared_ptr<const util::network::TlsContext> tls);

  // How a kind serving one Buffer per connection (VMess, VLESS) takes them on listener_. The texts are static:
  // the handlers keep views of them.
  struct StreamServing {
    std::string_view name;      // the start line: "<name> TCP+<security> start at <address>", "<name> WS ..."
    std::string_view security;  // "TLS", "XTLS" or empty
    std::string_view panicLine;
    std::string_view endLine;  // see runClient
    // An accepted TCP connection as the kind's Buffer; null: util::CreateTCPBuffer.
    std::shared_ptr<util::TCPBuffer> (*wrap)(std::shared_ptr<util::network::Conn>) = nullptr;
  };
  // Logs the start line and starts listener_: WebSocket upgrades (`ws`) on the node's path when its stream type
  // is "ws", else the accepted connections themselves, each run by runClient while `self` lives.
  void serveNodeStreams(std::weak_ptr<ClientHandler> self, const paneldata::Node& node,
                        const util::network::WsUpgradeOptions& ws, const StreamServing& how);

  // Stops listener_, if any; a failure is logged after `errorLine`.
  void stopListener(std::string_view errorLine);

  // The common end of every kind's StopServer: every user's limiter task, the resolver and the node limiter's
  // reset task are stopped.
  void stopBase();

  // Removes every user whose id is not in `present` from idUserMap_, stops its limiter's reset task and hands it
  // to `onRemoved` (for the kind's credential table). Open connections keep their reference and run on. Every id
  // in `present` (any order, repeats allowed) must be in the table: then a table no larger holds nobody else, and
  // a sync that removes no one walks no table.
  void removeUsersNotIn(std::vector<int64_t> present,
                        const std::function<void(const serveruser::BaseUserPtr&)>& onRemoved = {});

  // Sets the node limiter from the node's SpeedLimit: unlimited and no reset task for 0 or less, otherwise the
  // rate in bytes per second and its reset task running.
  void updateSpeedLimiter();

  util::network::IoPool* const pool_;
  std::shared_ptr<util::network::Listener> listener_;  // the node's, for the kinds that listen on its port
  std::atomic<NodePtr> panelNode_;
  util::ConcurrentMap<int64_t, serveruser::BaseUserPtr> idUserMap_;
  std::shared_ptr<dns::DNSResolver> resolver_;  // set once, by the driver's thread, before StartServer
  const network::SpeedLimiterPtr speedLimiter_;
  std::atomic<std::shared_ptr<const std::vector<rules::DetectRule>>> detectRules_;
  // The local block list's rules, replaced whole by ReloadBlockList.
  std::atomic<std::shared_ptr<const std::vector<rules::DetectRule>>> configDetectRules_;
  DetectHits detectMap_;
  util::ConcurrentSet<std::string> blockIpSet_;
  const session::Destinations destinations_;
  std::string fallbackAddr_;
  int64_t fallbackPort_ = 0;
};

}  // namespace tarv::server
