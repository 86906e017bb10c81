// ShadowsocksServer: Shadowsocks AEAD over TCP and UDP. There is no single listener: every port that at least
// one user is configured for gets a TCP listener and a UDP socket of its own, opened with the port's first user
// and closed with its last. Users sharing a port are told apart by trial decryption (see shadowsocks_request.h
// and shadowsocks_udp.h).
//
// Threads: Server operations run on the driver's thread. Each port's TCP connections are spread over the I/O
// pool by its listener; all UDP work of a port (its receive loop, the associations' sockets and reply tasks)
// runs on the one I/O thread its socket was opened on, so the port's socket needs no lock for the replies that
// many associations send through it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/result.hpp>

#include "server/base_server.h"
#include "server/shadowsocks/ip_user_cache.h"
#include "server/shadowsocks/nat_map.h"
#include "server/shadowsocks/shadowsocks_user.h"
#include "server/shadowsocks/ss_user_table.h"
#include "util/text_result.h"

namespace tarv::util::network {
class Conn;
class Listener;
}  // namespace tarv::util::network

namespace tarv::server::shadowsocks {

class ShadowsocksServer;

// How long a UDP association lives after the last reply it received: 240 seconds. Process-wide; tests shorten it.
std::atomic<std::chrono::milliseconds>& UdpAssociationIdle();

// Errors of the port manager: empty on success, else the text that is logged.
using ManagerResult = util::TextResult<void>;

// The per-port listeners, sockets and user tables of one server.
class PortManager {
 public:
  explicit PortManager(ShadowsocksServer& server) : server_(server) {}

  // One port's part of a synchronisation: the users to store in its table (replacing those of their ids) and the
  // ids to remove, applied in one step. A port without a table is opened first when `put` is not empty; a port
  // left without users is closed. On an open error nothing is stored and the error is returned.
  ManagerResult applyPort(int64_t port, std::vector<ShadowsocksUserPtr> put, std::vector<int64_t> drop);

  // Stores the user in its port's table, opening the port (TCP listener on `listen` and the port, UDP socket on
  // all addresses and the port) when it has no table yet.
  ManagerResult addUser(const ShadowsocksUserPtr& user);
  // Removes the id from the port's table; the port's last user closes the port.
  ManagerResult removeUser(int64_t port, int64_t id);
  // Moves the user to its new port, or stores it again in its port's table.
  ManagerResult updateUser(const ShadowsocksUserPtr& user, int64_t previousPort);
  // Closes every port; the last close error, if any.
  ManagerResult close();

  // The open ports and their user counts (tests).
  std::map<int64_t, int64_t> PortUserCount() const;
  SSUserTablePtr Table(int64_t port) const;

 private:
  struct PortState {
    SSUserTablePtr users;
    std::shared_ptr<util::network::Listener> listener;
    UdpSocketPtr udp;
  };
  ManagerResult applyLocked(int64_t port, std::vector<ShadowsocksUserPtr> put, std::vector<int64_t> drop);
  // Starts the port's TCP accept loop and UDP receive task.
  void startPort(const PortState& state);
  static boost::system::error_code closePort(PortState& state);

  ShadowsocksServer& server_;
  mutable std::shared_mutex lock_;  // guards ports_
  std::map<int64_t, PortState> ports_;
};

class ShadowsocksServer final : public BaseServer, public std::enable_shared_from_this<ShadowsocksServer> {
 public:
  // Use CreateShadowsocksServer (or the pool form in tests).
  explicit ShadowsocksServer(util::network::IoPool& pool);
  ~ShadowsocksServer() override;

  // Server
  StartResult StartServer() override;
  void StopServer() override;
  void UpdateUsers(const UserList& users) override;

  bool isClosed() const { return closed_.load(std::memory_order_acquire); }
  PortManager& Manager() { return manager_; }
  IpUserCache& Cache() { return *ipUserCache_; }
  NatMap& Nat() { return *natMap_; }

 private:
  friend class PortManager;

  // One TCP connection; `self` keeps the server alive while it runs (null: the server is gone, nothing to do).
  static net::awaitable<void> handleConn(std::shared_ptr<ShadowsocksServer> self,
                                         std::shared_ptr<util::network::Conn> conn, SSUserTablePtr table);
  static net::awaitable<void> udpLoop(std::weak_ptr<ShadowsocksServer> weak, UdpSocketPtr socket, SSUserTablePtr table);
  // One datagram, on the port's loop. A destination name is looked up in the association's lane, off the loop.
  struct UdpLanes;
  net::awaitable<void> handleUDP(const UdpSocketPtr& socket, const net::ip::udp::endpoint& client,
                                 std::span<const uint8_t> packet, const SSUserTable& table, std::span<uint8_t> out,
                                 const std::shared_ptr<UdpLanes>& lanes);
  // The datagrams an association queued behind a look-up, sent in the order they came.
  static net::awaitable<void> drainLane(std::shared_ptr<ShadowsocksServer> self, UdpSocketPtr socket,
                                        net::ip::udp::endpoint client, std::string key,
                                        std::shared_ptr<UdpLanes> lanes);
  net::awaitable<void> sendUdp(const UdpSocketPtr& socket, const net::ip::udp::endpoint& client,
                               const std::string& key, const ShadowsocksUserPtr& user,
                               const net::ip::address& address, uint16_t port, std::span<const uint8_t> data);
  boost::system::result<UdpSocketPtr> createRemoteUdp(const UdpSocketPtr& socket, const net::ip::udp::endpoint& client,
                                                      const std::string& key, const ShadowsocksUserPtr& user);

  std::atomic<bool> closed_{false};
  bool started_ = false;       // StartServer ran (driver thread)
  std::string openFailure_;    // the first port that could not be opened before the start, and why
  PortManager manager_;
  NatMapPtr natMap_;
  IpUserCachePtr ipUserCache_;
};

// The pool form: connections and tasks on `pool` (tests). CreateShadowsocksServer uses the process's pool.
ServerPtr CreateShadowsocksServer(NodePtr node, util::network::IoPool& pool);

}  // namespace tarv::server::shadowsocks
