// VLESSServer: the VLESS protocol on the node's port over TCP, TLS (XTLS when `xtls` is "true"), WebSocket or
// WebSocket over TLS, as the node says. A connection's version byte and 16-byte UUID name the user directly: every
// ID of every user (the UUID and its alter IDs) is a key of the table. Unknown clients go, with the bytes read,
// to the fallback target.
//
// Thread safety: Server operations run on the driver's thread, one at a time; connections run on the pool's
// contexts and read the user tables meanwhile (concurrent maps).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "server/base_server.h"
#include "server/vmess/vmess_user.h"
#include "util/concurrent_map.h"

namespace tarv::util {
class Buffer;
class WSBuffer;
}  // namespace tarv::util
namespace tarv::util::network {
class Conn;
}  // namespace tarv::util::network

namespace tarv::server::vless {

using vmess::VMessUser;
using vmess::VMessUserPtr;

class VLESSServer final : public BaseServer, public ClientHandler, public std::enable_shared_from_this<VLESSServer> {
 public:
  // Use CreateVLESSServer (the process's pool) or make_shared with a pool of the test's own, then Init.
  VLESSServer();
  explicit VLESSServer(util::network::IoPool& pool);
  ~VLESSServer() override;

  // The creation steps after init: XTLS from the settings, the node, the log line.
  void Init(NodePtr node);

  // Server
  StartResult StartServer() override;
  void StopServer() override;
  void UpdateUsers(const UserList& users) override;

  // ---- for tests and benchmarks ----
  bool IsXTls() const { return isXTls_; }
  // The user an ID authenticates, or null.
  VMessUserPtr FindById(std::span<const uint8_t, 16> id) const;

 private:
  struct AuthResult {
    VMessUserPtr user;
    std::vector<uint8_t> head;     // the bytes read (version included) when no user matched
    boost::system::error_code ec;  // why reading stopped short: eof or timed_out
    uint8_t version = 0;
  };

  // ClientHandler: one accepted connection or WebSocket (run by runClient, which keeps the server alive meanwhile).
  net::awaitable<void> serveClient(std::shared_ptr<util::Buffer> client) override;
  // serveClient up to the relay, returned unstarted; none (not valid()) when the client was refused, fell back
  // or sent no valid request.
  net::awaitable<net::awaitable<void>> accept(std::shared_ptr<util::Buffer> client);
  net::awaitable<AuthResult> auth(util::Buffer& buffer);
  void storeIds(const VMessUserPtr& user, const vmess::UserIdList& ids);
  void dropIds(const VMessUserPtr& user, const vmess::UserIdList& ids);

  // 16 ID bytes (as a string) -> the user.
  util::ConcurrentMap<util::FixedKey<16>, VMessUserPtr> authUserMap_;
  bool isXTls_ = false;
  std::string vlessFlow_;
};

}  // namespace tarv::server::vless
