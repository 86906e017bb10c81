// VMessServer: the VMess protocol on the node's port over TCP, TLS, WebSocket or WebSocket over TLS, as the node
// says. A connection's first 16 bytes authenticate it, as an AEAD authentication ID (when AEAD is on) that one of
// the users' keys decrypts to a fresh, checksummed time, or as a legacy hash looked up in the table that the
// hash-generation thread keeps filled for W seconds either side of the present. Unknown bytes go, with the 16
// already read, to the fallback target; a hash of a user removed meanwhile closes the connection.
//
// Thread safety: Server operations run on the driver's thread, one at a time; connections run on the pool's
// contexts and read the user table, the legacy table, the AEAD key snapshot and the replay set meanwhile. The
// hash-generation thread reads the user table and writes the legacy table.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "server/base_server.h"
#include "server/vmess/legacy_replay.h"
#include "server/vmess/vmess_auth_map.h"
#include "server/vmess/vmess_request.h"
#include "server/vmess/vmess_user.h"

namespace tarv::util {
class Buffer;
class WSBuffer;
}  // namespace tarv::util
namespace tarv::util::network {
class Conn;
}  // namespace tarv::util::network

namespace tarv::server::vmess {

// Accepted AEAD authentication IDs: a repeated ID is refused until its time has left the accepted window.
class AeadReplaySet {
 public:
  // Adds the ID unless present; false when it was (a replay). `until`: Unix second after which it may go.
  bool Add(const Bytes16& id, int64_t until);
  bool Contains(const Bytes16& id) const;
  // Removes the IDs whose time has passed.
  void Expire(int64_t now);
  void Clear();
  size_t Size() const;

 private:
  struct Hash {
    size_t operator()(const Bytes16& k) const noexcept;
  };
  mutable std::mutex mu_;
  std::unordered_map<Bytes16, int64_t, Hash> ids_;
};

class VMessServer final : public BaseServer, public ClientHandler, public std::enable_shared_from_this<VMessServer> {
 public:
  // Use CreateVMessServer (the process's pool) or make_shared with a pool of the test's own, then Init.
  VMessServer();
  explicit VMessServer(util::network::IoPool& pool);
  ~VMessServer() override;

  // The creation steps after init: the node, AEAD on or off, the hash window, the log lines.
  void Init(NodePtr node);

  // Server
  StartResult StartServer() override;
  void StopServer() override;
  void UpdateUsers(const UserList& users) override;

  // ---- for tests and benchmarks ----
  bool IsVMessAEAD() const { return isVMessAEAD_.load(std::memory_order_acquire); }
  uint32_t HashWindow() const { return window_; }
  VMessAuthMap& AuthMap() { return vmessAuthMap_; }
  const AeadReplaySet& ReplaySet() const { return vmessAEADAuthedMap_; }
  const LegacyReplaySet& LegacyReplays() const { return legacyReplays_; }
  // `genAuthData`: the legacy hashes of every user ID for the seconds first..last.
  void GenerateAuthRange(uint32_t first, uint32_t last);
  // `vmessAEADAuth` against the given time; the key that last matched from `ip` is tried first.
  std::optional<VMessAuthInfo> AeadAuth(std::span<const uint8_t, 16> authId, int64_t now, std::string_view ip = {});

 private:
  struct AuthResult {
    std::optional<VMessAuthInfo> info;
    std::vector<uint8_t> head;     // the bytes read when no user matched
    bool removedUser = false;      // the hash named a user no longer served: drained, no fallback
    boost::system::error_code ec;  // why reading stopped short: eof or timed_out
    bool replayed = false;         // an AEAD ID seen already: drained, no fallback
  };
  using AeadKeys = std::vector<AeadKey>;  // ascending by user id

  // ClientHandler: one accepted connection or WebSocket (run by runClient, which keeps the server alive meanwhile).
  net::awaitable<void> serveClient(std::shared_ptr<util::Buffer> client) override;
  net::awaitable<AuthResult> auth(util::Buffer& buffer);
  void buildAeadKey(VMessUser& user);
  void publishAeadKeys();
  void genAuthLoop(std::stop_token stop);
  // Every ID of every user, for the legacy table.
  std::vector<VMessAuthMap::Key> legacyKeys();

  VMessAuthMap vmessAuthMap_;
  std::atomic<bool> isVMessAEAD_{false};
  uint32_t window_ = 70;
  // AEAD keys: each user holds its own (VMessUser::AeadAuthKey), connections walk a snapshot of all of them
  // (published after each change: the last one merged with the users touched since).
  bool aeadKeysChanged_ = true;  // the users' keys differ from the published snapshot
  std::vector<int64_t> aeadKeysTouched_;  // users whose key was built or dropped since the snapshot
  std::atomic<std::shared_ptr<const AeadKeys>> vmessAEADDecrypterMap_;
  AeadReplaySet vmessAEADAuthedMap_;
  AeadIpHints aeadIpHints_;
  LegacyReplaySet legacyReplays_;
  std::mutex genLock_;  // guards genThread_ against StopServer from another thread in tests
  std::jthread genThread_;
};

}  // namespace tarv::server::vmess
