/*
 * Opens and seals Shadowsocks UDP datagrams, each laid out as salt, ciphertext and tag. Datagrams
 * carry no user id, so unpackUdp finds the sender by trial decryption, first with users cached for
 * the client's IP and then with the rest of the port's table. Salts pass through a shared replay
 * filter: tested before decryption, recorded after a successful one. SealUdpReply builds a reply
 * in place, while SealUdpPacket allocates its own.
 */
#include "server/shadowsocks/shadowsocks_udp.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "server/shadowsocks/bloom_ring.h"
#include "server/shadowsocks/ss_error.h"
#include "util/network/addr.h"
#include "util/random.h"

namespace tarv::server::shadowsocks {

namespace {

// Salt lengths are at most 32: one flag per length says whether it was checked against the filter already.
struct SaltChecks {
  // Indexed by the salt length itself, hence one slot more than the maximum.
  std::array<bool, kSSMaxSaltSize + 1> checked{};
};

}  // namespace

boost::system::result<UnpackedUdp> unpackUdp(IpUserCache& cache, const std::string& ip, std::span<const uint8_t> packet,
                                             const SSUserTable& table, std::span<uint8_t> out) {
  const auto portUsers = table.Load();
  const auto cached = cache.GetUserMap(ip);
  const auto cachedEntries = cached ? cached->Snapshot() : std::vector<UserWrapperPtr>{};
  SaltChecks salts;
  // Returned unchanged when there is no user to try; otherwise the last failed attempt replaces
  // it.
  boost::system::error_code lastError = SSErrc::kNoUser;
  size_t matchedSalt = 0;

  // Tries one user; kSaltRepeated aborts the whole search, a failed open goes on with the next user.
  auto attempt = [&](const ShadowsocksUserPtr& user) -> boost::system::error_code {
    const auto cred = user->Credential();
    const size_t s = cred->SaltSize();
    // Must precede the slicing below. Salt sizes differ between ciphers, so a packet too short for
    // one user may still suit the next.
    if (packet.size() < s + kSSTagSize) return SSErrc::kDecrypt;
    const auto salt = packet.first(s);
    // Users with equal salt sizes share the same leading bytes, so one filter test per length is
    // enough.
    if (!salts.checked[s]) {
      if (TestSalt(salt)) return SSErrc::kSaltRepeated;
      salts.checked[s] = true;
    }
    if (!cred->TrialOpen(salt, packet.subspan(s), out.data())) return SSErrc::kDecrypt;
    matchedSalt = s;
    return {};
  };
  auto matched = [&](const ShadowsocksUserPtr& user) -> boost::system::result<UnpackedUdp> {
    // Recorded only after a successful open, so undecryptable datagrams do not fill the filter.
    AddSalt(packet.first(matchedSalt));
    // A cached user of another port is not accepted here: the port's own table decides.
    auto portUser = portUsers->Get(user->Id());
    if (!portUser) return boost::system::error_code(SSErrc::kUserGone);
    const size_t n = packet.size() - matchedSalt - kSSTagSize;
    return UnpackedUdp{out.first(n), portUser};
  };

  for (const auto& entry : cachedEntries) {
    auto ec = attempt(entry->SSUser);
    if (ec == SSErrc::kSaltRepeated) return ec;
    if (ec) {
      lastError = ec;
      continue;
    }
    entry->Refresh(CacheNow());
    return matched(entry->SSUser);
  }
  for (const auto& user : portUsers->users) {
    // Cached users were already tried above, and a second decryption would fail again.
    if (std::any_of(cachedEntries.begin(), cachedEntries.end(),
                    [&](const auto& e) { return e->SSUser->Id() == user->Id(); })) {
      continue;
    }
    auto ec = attempt(user);
    if (ec == SSErrc::kSaltRepeated) return ec;
    if (ec) {
      lastError = ec;
      continue;
    }
    cache.AddUser(ip, user);
    return matched(user);
  }
  return lastError;
}

namespace {}  // namespace

std::span<const uint8_t> SealUdpReply(const SSCredential& cred, std::span<uint8_t> buf, size_t n,
                                      const boost::asio::ip::udp::endpoint& source) {
  // An empty span tells ReplyRelay to drop the reply and carry on.
  if (buf.size() < kSSUdpBufferSize || n > kSSMaxReplyData) return {};
  std::array<uint8_t, util::network::kMaxEndpointBlock> addr;
  const size_t addrLen = util::network::EncodeAtypAddrPort(source, addr);
  const size_t s = cred.SaltSize();
  // Works backwards from the data: with a 7-byte address and a 32-byte salt, the address starts 7
  // bytes before the offset and the salt 39 before it.
  uint8_t* plain = buf.data() + kSSReplyDataOffset - addrLen;
  std::memcpy(plain, addr.data(), addrLen);
  uint8_t* salt = plain - s;
  if (!util::PublicRandom(std::span(salt, s))) return {};
  auto aead = cred.GetEncrypter(std::span(salt, s));
  if (!aead) return {};
  // A fixed nonce is acceptable because the session key is derived from a fresh random salt per
  // packet.
  const std::array<uint8_t, kSSMaxNonceSize> zeroNonce{};
  if (!aead->Seal(std::span(zeroNonce.data(), cred.NonceSize()), std::span(plain, addrLen + n), plain)) return {};
  return {salt, s + addrLen + n + kSSTagSize};
}

std::vector<uint8_t> SealUdpPacket(const SSCredential& cred, std::span<const uint8_t> salt,
                                   std::span<const uint8_t> payload) {
  std::vector<uint8_t> out(salt.size() + payload.size() + kSSTagSize);
  std::copy(salt.begin(), salt.end(), out.begin());
  auto aead = cred.GetEncrypter(salt);
  if (!aead) return {};
  const std::array<uint8_t, kSSMaxNonceSize> zeroNonce{};
  aead->Seal(std::span(zeroNonce.data(), cred.NonceSize()), payload, out.data() + salt.size());
  return out;
}

}  // namespace tarv::server::shadowsocks
