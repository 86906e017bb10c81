// Shadowsocks AEAD over TCP. Client to server (lengths big-endian, T = 16-byte tag):
//
//   +------+------------------+-------------------+------------------+-------------------+----
//   | salt | sealed length    | sealed payload    | sealed length    | sealed payload    | ...
//   |  S   | 2 + T            | P + T             | 2 + T            | P + T             |
//   +------+------------------+-------------------+------------------+-------------------+----
//
// S = the user's salt size (16, 24 or 32). The AEAD is keyed with the user's subkey for the salt; its nonce
// starts at zero and is incremented (little-endian) after every seal or open. The first payload starts with the
// target address block (1 IPv4, 3 domain, 4 IPv6; big-endian port), the rest is client data. Server to client
// is the same with the server's own random salt and at most 0x3FFF payload bytes per chunk.
//
// There is no user name: the user is the one whose key opens the first sealed length. The users recently
// matched from the client's IP are tried first, then the port's other users; at most 50 bytes (the largest salt
// and a sealed length) are read before the user is known.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/result.hpp>

#include "server/shadowsocks/ip_user_cache.h"
#include "server/shadowsocks/shadowsocks_user.h"
#include "server/shadowsocks/ss_stream_codec.h"
#include "server/shadowsocks/ss_user_table.h"
#include "util/buffer.h"
#include "util/network/block_pool.h"

namespace tarv::server::shadowsocks {

namespace net = boost::asio;

// The client-to-target read block: a sealed length and the largest sealed payload the opener allows.
inline constexpr size_t kSSReadBlockSize = kSSBlockSize + kSSLengthSize;
// The target-to-client block: the target's bytes are read in one go into up to kSSDownChunks payload slots laid
// out so that, sealed in place, the chunks follow each other with no gap and leave in one write.
inline constexpr size_t kSSDownChunks = 4;
inline constexpr size_t kSSDownSlot = kSSLengthSize + kSSMaxPayload + kSSTagSize;
// Where the first payload slot starts: room in front for the sealed length and the server's salt.
inline constexpr size_t kSSWriteHeadroom = kSSMaxSaltSize + kSSLengthSize;
// The client-to-target block: room for several sealed chunks, read in one go when the client is ahead.
inline constexpr size_t kSSUpBlockSize = 4 * kSSReadBlockSize;
inline constexpr size_t kSSDownBlockSize = kSSMaxSaltSize + kSSDownChunks * kSSDownSlot;

class ShadowsocksRequest : public std::enable_shared_from_this<ShadowsocksRequest> {
 public:
  uint8_t AddrType = 0;  // 1 IPv4, 3 domain, 4 IPv6
  std::string Addr;      // as the client sent it
  uint16_t Port = 0;
  ShadowsocksUserPtr SSUser;
  // The target's screened addresses, tried in turn; empty: Addr itself.
  std::vector<net::ip::address> Addresses;

  // Connects to Addr:Port (the first of Addresses that answers) and relays both ways until one direction ends; then closes both connections.
  // Returns the connect error, or none after a relay. The caller closes the client connection. The client
  // must be on a socket (errc::not_supported otherwise).
  // With `detached`, returns as soon as the relay runs: the relay then owns both connections, this request and
  // its Keep()s, and lets go of them when it ends, so an idle stream holds no coroutine frame at all.
  net::awaitable<boost::system::error_code> StartHandle(bool detached = false);
  // Kept with the request until its relay ends (the connection's admission under the user's limits).
  void Keep(serveruser::Admission admission) { admission_ = std::move(admission); }

  // The bytes after the address in the first payload (tests).
  std::span<const uint8_t> FirstData() const {
    return std::span<const uint8_t>(firstPayload_).subspan(firstDataOffset_, firstDataSize_);
  }
  // The client stream's opener, standing just after the first chunk (tests and the fuzz target go on with it).
  SSChunkOpener& Opener() { return opener_; }

  // Use ParseShadowsocksRequest; public for make_shared. The opener starts at the salt.
  explicit ShadowsocksRequest(SSCredentialPtr credential)
      : credential_(std::move(credential)), opener_(*credential_), sealer_(*credential_) {}
  ShadowsocksRequest(const ShadowsocksRequest&) = delete;
  ShadowsocksRequest& operator=(const ShadowsocksRequest&) = delete;

 private:
  friend net::awaitable<boost::system::result<std::shared_ptr<ShadowsocksRequest>>> ParseShadowsocksRequest(
      IpUserCache&, std::string, util::BufferPtr, const SSUserTable&);

  // Ends both directions: closes both connections, so a direction waiting on either fails at once.
  void closeBoth();

  // The relay on a socket client, driven by readiness callbacks: each direction runs until it would block and
  // then leaves only a pending wait (or a hold-back timer) behind, without a block or a cipher context when it
  // has nothing in hand. Everything runs on the connection's context.
  struct Direction {
    enum class Phase : uint8_t {
      kRead,   // waiting for, or working through, bytes from its source
      kWrite,  // a write to its peer is under way
      kEnded,
    };
    Phase phase = Phase::kRead;
    util::network::Block block;
    size_t begin = 0;  // block[begin, end): read (client side) or sealed (target side), not yet used
    size_t end = 0;
    size_t counted = 0;  // client side: bytes at block[begin] already counted as upload (the piece in hand)
    size_t wBegin = 0;   // target side: block[wBegin, wEnd) is being written
    size_t wEnd = 0;
    std::array<net::const_buffer, 16> pending;  // client side: opened payloads in the block, not yet written
    size_t npending = 0;
    // The next read waits for the socket first rather than try a receive that would most likely find nothing:
    // the client's first after its request, the target's after a first answer that left the socket empty (a
    // short read). The wait re-arms the reactor, so bytes that came meanwhile wake it at once. Only then: in a
    // bulk transfer a short read is soon followed by more, and trying first is cheaper than a wait.
    bool drained = false;
    bool readOnce = false;  // target side: the first answer was read
    std::optional<net::steady_timer> hold;  // the limiter's hold-back, made on first use
  };
  void startRelay(std::function<void()> onDone);
  void upStep();    // client to target
  void downStep();  // target to client
  void runStep(void (ShadowsocksRequest::*step)());
  void waitFor(util::network::Conn& conn, bool write, void (ShadowsocksRequest::*step)());
  void holdFor(Direction& d, std::chrono::nanoseconds wait, void (ShadowsocksRequest::*step)());
  void endDirection(Direction& d);
  // Posts the step instead of running on: a stream that always has data must not starve the others.
  void yieldThen(void (ShadowsocksRequest::*step)());
  // Renews the 1000-second deadline of a read (write) on a side whose keep-alive is not in force.
  void renew(util::network::Conn& conn, bool write) const;
  Direction up_;
  Direction down_;
  std::function<void()> onDone_;
  bool clientDeadlines_ = false;  // the client's (target's) buffer has no keep-alive: deadlines instead
  bool remoteDeadlines_ = false;
  serveruser::Admission admission_;

  SSCredentialPtr credential_;  // the keys the stream matched with; outlives opener_ and sealer_
  SSChunkOpener opener_;        // client to target
  SSChunkSealer sealer_;        // target to client
  util::BufferPtr clientBuffer_;
  util::network::Conn* clientConn_ = nullptr;  // the connection under clientBuffer_, when it has one
  util::BufferPtr remoteBuffer_;
  std::shared_ptr<util::network::Conn> remoteConn_;
  std::vector<uint8_t> firstPayload_;  // the opened first payload; released once written to the target
  size_t firstDataOffset_ = 0;
  size_t firstDataSize_ = 0;
};

using ShadowsocksRequestPtr = std::shared_ptr<ShadowsocksRequest>;

// Finds the user of the stream by trial decryption (the IP's cached users, then the port's others), refuses a
// salt the filter holds ("salt repeated"), opens the first chunk and reads the target address from it. The
// matched user must be one of the port's users. Errors: the failing read's, SSErrc::kSaltRepeated, kDecrypt (the
// last user's failure), kNoUser, kUserGone (empty text), or the address block's. May throw std::runtime_error
// from the salt filter's first use (a bad setting): the handler's fault.
net::awaitable<boost::system::result<ShadowsocksRequestPtr>> ParseShadowsocksRequest(IpUserCache& cache, std::string ip,
                                                                                     util::BufferPtr client,
                                                                                     const SSUserTable& portUsers);

}  // namespace tarv::server::shadowsocks
