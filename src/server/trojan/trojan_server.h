// TrojanServer: the Trojan protocol over TLS on the node's port. A connection whose first 56 bytes are a user's
// credential is checked (blocked client IPs, the user's IP limit), its request read and its target checked and
// resolved, then relayed; any other connection is passed with the bytes already read to the fallback target.
//
// Thread safety: the Server operations run on the driver's thread, one at a time; connections run on the pool's
// contexts and read the user and credential tables (concurrent maps) meanwhile.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "server/base_server.h"
#include "server/trojan/trojan_request.h"
#include "server/trojan/trojan_user.h"
#include "util/concurrent_map.h"

namespace tarv::util {
class Buffer;
}
namespace tarv::util::network {
class Conn;
}  // namespace tarv::util::network

namespace tarv::server::trojan {

class TrojanServer final : public BaseServer, public ClientHandler, public std::enable_shared_from_this<TrojanServer> {
 public:
  // Use CreateTrojanServer (the process's pool) or make_shared with a pool of the test's own.
  TrojanServer();
  explicit TrojanServer(util::network::IoPool& pool);
  ~TrojanServer() override;

  // Server
  StartResult StartServer() override;
  void StopServer() override;
  void UpdateUsers(const UserList& users) override;

  // The user a 56-byte credential authenticates, or null.
  TrojanUserPtr FindByAuth(std::string_view auth) const;

 private:
  struct AuthResult {
    TrojanUserPtr user;
    std::vector<uint8_t> head;  // the bytes read when no user matched
    // Why reading stopped short: eof, or timed_out (the client's time to authenticate or the patience ran out).
    boost::system::error_code ec;
  };

  // ClientHandler: one accepted connection (run by runClient, which keeps the server alive meanwhile).
  net::awaitable<void> serveClient(std::shared_ptr<util::Buffer> client) override;
  // serveClient up to the relay, returned unstarted; none (not valid()) when the client was refused, fell back
  // or sent no valid request.
  net::awaitable<net::awaitable<void>> accept(std::shared_ptr<util::Buffer> client);
  net::awaitable<AuthResult> auth(util::Buffer& buffer);

  util::ConcurrentMap<util::FixedKey<kTrojanAuthSize>, TrojanUserPtr> authUserMap_;
};

}  // namespace tarv::server::trojan
