#include "server/shadowsocks/shadowsocks_udp.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "server/shadowsocks/bloom_ring.h"
#include "server/shadowsocks/ss_candidates.h"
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
  CandidateWalk walk(cache, ip, table.Load());
  CandidateBatches batches(walk);
  SaltKdfs kdfs;
  SaltChecks salts;
  boost::system::error_code lastError = SSErrc::kNoUser;

  for (auto group = batches.Next(); !group.empty(); group = batches.Next()) {
    const size_t s = group[0].key->SaltSize();
    if (packet.size() < s + kSSTagSize) {
      lastError = SSErrc::kDecrypt;
      continue;
    }
    const auto salt = packet.first(s);
    if (!salts.checked[s]) {
      // A repeated salt ends the whole search.
      if (TestSalt(salt)) return boost::system::error_code(SSErrc::kSaltRepeated);
      salts.checked[s] = true;
    }
    std::array<TrialCandidate, SaltKdf::kMaxBatch> trial;
    for (size_t i = 0; i < group.size(); ++i) trial[i] = {group[i].key->params, group[i].key->Psk()};
    const int hit =
        TrialOpenFirst(std::span(trial.data(), group.size()), kdfs.For(salt), packet.subspan(s), out.data());
    if (hit < 0) {
      lastError = SSErrc::kDecrypt;
      continue;
    }
    const auto& c = group[size_t(hit)];
    AddSalt(salt);
    if (c.cached) {
      c.cached->Refresh(CacheNow());
    } else {
      cache.AddUser(ip, *c.user);
    }
    return UnpackedUdp{out.first(packet.size() - s - kSSTagSize), *c.user};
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
