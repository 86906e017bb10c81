#include "server/shadowsocks/ss_cipher.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <initializer_list>
#include <stdexcept>
#include <utility>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "server/shadowsocks/ss_trial_crypto.h"

namespace tarv::server::shadowsocks {
namespace {

constexpr std::array<CipherParams, 4> kCiphers{{
    {"chacha20-ietf-poly1305", 32, 12, "ChaCha20-Poly1305", 0},
    {"aes-256-gcm", 32, 12, "AES-256-GCM", 1},
    {"aes-192-gcm", 24, 12, "AES-192-GCM", 2},
    {"aes-128-gcm", 16, 12, "AES-128-GCM", 3},
}};

// Algorithms are fetched once: an implicit fetch per context (EVP_aes_256_gcm() and friends) takes OpenSSL's
// provider lock and a name lookup every time, which dominated the cost of a trial decryption.
const EVP_CIPHER* Fetched(const CipherParams& params) {
  static const std::array<EVP_CIPHER*, kCiphers.size()> fetched = [] {
    std::array<EVP_CIPHER*, kCiphers.size()> a{};
    for (size_t i = 0; i < kCiphers.size(); ++i) a[i] = EVP_CIPHER_fetch(nullptr, kCiphers[i].algorithm, nullptr);
    return a;
  }();
  return fetched[params.index];
}

constexpr std::string_view kChaCha = "chacha20-ietf-poly1305";

constexpr size_t kSha1Size = 20;
constexpr size_t kSha1Block = 64;

// The low-level SHA-1 calls: an HMAC here is a few compressions of 64-byte blocks, and the EVP layer's per-call
// dispatch cost several times the compressions themselves. They are deprecated, not removed, in OpenSSL 3.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

// The SHA-1 states after the key's inner and outer pad: HMAC(key, m) = H(outer ‖ H(inner ‖ m)).
void HmacPads(std::span<const uint8_t> key, SHA_CTX& inner, SHA_CTX& outer) {
  std::array<uint8_t, kSha1Block> block{};
  if (key.size() > kSha1Block) {
    SHA1(key.data(), key.size(), block.data());
  } else if (!key.empty()) {
    std::memcpy(block.data(), key.data(), key.size());
  }
  std::array<uint8_t, kSha1Block> pad;
  for (size_t i = 0; i < pad.size(); ++i) pad[i] = block[i] ^ 0x36;
  SHA1_Init(&inner);
  SHA1_Update(&inner, pad.data(), pad.size());
  for (size_t i = 0; i < pad.size(); ++i) pad[i] = block[i] ^ 0x5c;
  SHA1_Init(&outer);
  SHA1_Update(&outer, pad.data(), pad.size());
}

// Finishes a hash that has taken exactly one block (a pad) with a message of at most 55 bytes: one compression
// of the message's own padded block, without the general update and final steps.
void FinishAfterPad(const SHA_CTX& state, const uint8_t* msg, size_t n, uint8_t* out) {
  std::array<uint8_t, kSha1Block> block{};
  std::memcpy(block.data(), msg, n);
  block[n] = 0x80;
  const uint64_t bits = uint64_t(kSha1Block + n) * 8;
  for (int i = 0; i < 8; ++i) block[kSha1Block - 1 - i] = uint8_t(bits >> (8 * i));
  SHA_CTX c = state;
  SHA1_Transform(&c, block.data());
  const SHA_LONG h[5] = {c.h0, c.h1, c.h2, c.h3, c.h4};
  for (int i = 0; i < 5; ++i) {
    out[4 * i] = uint8_t(h[i] >> 24);
    out[4 * i + 1] = uint8_t(h[i] >> 16);
    out[4 * i + 2] = uint8_t(h[i] >> 8);
    out[4 * i + 3] = uint8_t(h[i]);
  }
}

void HmacFinish(const SHA_CTX& inner, const SHA_CTX& outer, std::initializer_list<std::span<const uint8_t>> parts,
                uint8_t* out) {
  std::array<uint8_t, kSha1Size> ih;
  size_t total = 0;
  for (auto part : parts) total += part.size();
  if (total <= kSha1Block - 9) {
    std::array<uint8_t, kSha1Block - 9> msg;
    size_t at = 0;
    for (auto part : parts) {
      if (!part.empty()) std::memcpy(msg.data() + at, part.data(), part.size());
      at += part.size();
    }
    FinishAfterPad(inner, msg.data(), total, ih.data());
  } else {
    SHA_CTX c = inner;
    for (auto part : parts) SHA1_Update(&c, part.data(), part.size());
    SHA1_Final(ih.data(), &c);
  }
  FinishAfterPad(outer, ih.data(), ih.size(), out);
}

#pragma GCC diagnostic pop

// T(1) ‖ T(2) ‖ ... of RFC 5869's expand step into out.
void HkdfExpand(std::span<const uint8_t> prk, std::string_view info, std::span<uint8_t> out) {
  SHA_CTX inner, outer;
  HmacPads(prk, inner, outer);
  const std::span<const uint8_t> infoBytes(reinterpret_cast<const uint8_t*>(info.data()), info.size());
  std::array<uint8_t, kSha1Size> t;
  size_t done = 0;
  for (uint8_t i = 1; done < out.size(); ++i) {
    const uint8_t counter[1] = {i};
    const std::span<const uint8_t> previous(t.data(), i == 1 ? 0 : t.size());
    HmacFinish(inner, outer, {previous, infoBytes, std::span<const uint8_t>(counter)}, t.data());
    const size_t n = std::min(t.size(), out.size() - done);
    std::memcpy(out.data() + done, t.data(), n);
    done += n;
  }
}

constexpr std::string_view kSubkeyInfo = "ss-subkey";

// The block that ends a message whose first n (at most 55) bytes are already in b, one block having been hashed
// before it: the message, 0x80, zeros and the bit length of both.
void EndBlock(Sha1Block& b, size_t n) {
  b[n] = 0x80;
  std::memset(b.data() + n + 1, 0, kSha1Block - 8 - n - 1);
  const uint64_t bits = uint64_t(kSha1Block + n) * 8;
  for (int i = 0; i < 8; ++i) b[kSha1Block - 1 - size_t(i)] = uint8_t(bits >> (8 * i));
}

void PutDigest(const Sha1State& st, uint8_t* out) {
  for (size_t i = 0; i < 5; ++i) {
    out[4 * i] = uint8_t(st[i] >> 24);
    out[4 * i + 1] = uint8_t(st[i] >> 16);
    out[4 * i + 2] = uint8_t(st[i] >> 8);
    out[4 * i + 3] = uint8_t(st[i]);
  }
}

constexpr Sha1State kSha1Iv{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};

}  // namespace

SaltKdf::SaltKdf(std::span<const uint8_t> salt) {
  HmacPads(salt, inner_, outer_);
  innerState_ = {inner_.h0, inner_.h1, inner_.h2, inner_.h3, inner_.h4};
  outerState_ = {outer_.h0, outer_.h1, outer_.h2, outer_.h3, outer_.h4};
}

void SaltKdf::Derive(std::span<const uint8_t> secret, std::span<uint8_t> out) const {
  if (secret.size() <= kSha1Block - 9 && out.size() <= kSSMaxSaltSize) {
    std::array<std::array<uint8_t, kSSMaxSaltSize>, 1> key;
    const std::span<const uint8_t> secrets[1] = {secret};
    DeriveMany(secrets, out.size(), key);
    std::memcpy(out.data(), key[0].data(), out.size());
    Wipe(key.data(), sizeof key);
    return;
  }
  std::array<uint8_t, kSha1Size> prk;
  HmacFinish(inner_, outer_, {secret}, prk.data());
  HkdfExpand(prk, kSubkeyInfo, out);
}

// PRK = HMAC(salt, secret), T(1) = HMAC(PRK, info ‖ 1), T(2) = HMAC(PRK, T(1) ‖ info ‖ 2): every message fits
// one block after its pad's, so each step is one compression per secret, all secrets' side by side.
void SaltKdf::DeriveMany(std::span<const std::span<const uint8_t>> secrets, size_t outLen,
                         std::span<std::array<uint8_t, kSSMaxSaltSize>> outs, bool portable) const {
  const size_t n = secrets.size();
  if (n > kMaxBatch || outs.size() < n || outLen > kSSMaxSaltSize) throw std::runtime_error("hkdf: bad batch");
  std::array<uint8_t*, kMaxBatch> outPtrs{};
  for (size_t i = 0; i < n; ++i) outPtrs[i] = outs[i].data();
  if (!portable && FastSubkeys(innerState_, outerState_, secrets, outLen, outPtrs.data())) return;
  std::array<Sha1State, 2 * kMaxBatch> st;
  std::array<Sha1Block, 2 * kMaxBatch> blk;
  std::array<Sha1State, kMaxBatch> ipad, opad;
  std::array<uint8_t, kSha1Size> digest;
  const auto states = [&](size_t k) { return std::span(st.data(), k); };
  const auto blocks = [&](size_t k) { return std::span<const Sha1Block>(blk.data(), k); };
  // The inner and outer hash of an HMAC whose pads are hashed into ipad / opad (or the salt's), message in blk.
  const auto hmac = [&](const Sha1State* in, const Sha1State* ou, bool sameKey) {
    for (size_t i = 0; i < n; ++i) st[i] = sameKey ? *in : in[i];
    Sha1CompressMany(states(n), blocks(n));
    for (size_t i = 0; i < n; ++i) {
      PutDigest(st[i], blk[i].data());
      EndBlock(blk[i], kSha1Size);
      st[i] = sameKey ? *ou : ou[i];
    }
    Sha1CompressMany(states(n), blocks(n));
  };

  for (size_t i = 0; i < n; ++i) {
    if (secrets[i].size() > kSha1Block - 9) throw std::runtime_error("hkdf: secret too long for a batch");
    if (!secrets[i].empty()) std::memcpy(blk[i].data(), secrets[i].data(), secrets[i].size());
    EndBlock(blk[i], secrets[i].size());
  }
  hmac(&innerState_, &outerState_, true);

  // The PRK's pads, both for every secret at once.
  for (size_t i = n; i-- > 0;) {
    PutDigest(st[i], digest.data());
    for (size_t j = 0; j < kSha1Block; ++j) {
      const uint8_t k = j < kSha1Size ? digest[j] : 0;
      blk[2 * i][j] = k ^ 0x36;
      blk[2 * i + 1][j] = k ^ 0x5c;
    }
  }
  for (size_t i = 0; i < 2 * n; ++i) st[i] = kSha1Iv;
  Sha1CompressMany(states(2 * n), blocks(2 * n));
  for (size_t i = 0; i < n; ++i) {
    ipad[i] = st[2 * i];
    opad[i] = st[2 * i + 1];
  }

  for (uint8_t round = 1, done = 0; done < outLen; ++round) {
    for (size_t i = 0; i < n; ++i) {
      size_t at = 0;
      if (round > 1) {
        std::memcpy(blk[i].data(), outs[i].data() + done - kSha1Size, kSha1Size);
        at = kSha1Size;
      }
      std::memcpy(blk[i].data() + at, kSubkeyInfo.data(), kSubkeyInfo.size());
      blk[i][at + kSubkeyInfo.size()] = round;
      EndBlock(blk[i], at + kSubkeyInfo.size() + 1);
    }
    hmac(ipad.data(), opad.data(), false);
    const size_t take = std::min(kSha1Size, outLen - done);
    for (size_t i = 0; i < n; ++i) {
      PutDigest(st[i], digest.data());
      std::memcpy(outs[i].data() + done, digest.data(), take);
    }
    done = uint8_t(done + take);
  }
  Wipe(st.data(), sizeof st);
  Wipe(blk.data(), sizeof blk);
  Wipe(ipad.data(), sizeof ipad);
  Wipe(opad.data(), sizeof opad);
  Wipe(digest.data(), sizeof digest);
}

const CipherParams* FindSSCipher(std::string_view name) {
  for (const auto& c : kCiphers) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

std::vector<uint8_t> kdf(std::string_view password, size_t n) {
  std::vector<uint8_t> out;
  out.reserve(n + 16);
  std::array<uint8_t, 16> prev{};
  bool first = true;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  while (out.size() < n) {
    unsigned int len = 0;
    EVP_DigestInit_ex(md, EVP_md5(), nullptr);
    if (!first) EVP_DigestUpdate(md, prev.data(), prev.size());
    EVP_DigestUpdate(md, password.data(), password.size());
    EVP_DigestFinal_ex(md, prev.data(), &len);
    out.insert(out.end(), prev.begin(), prev.end());
    first = false;
  }
  EVP_MD_CTX_free(md);
  out.resize(n);
  return out;
}

// RFC 5869: PRK = HMAC(salt, secret); T(i) = HMAC(PRK, T(i-1) ‖ info ‖ i); out = T(1) ‖ T(2) ‖ ...
void hkdfSHA1(std::span<const uint8_t> secret, std::span<const uint8_t> salt, std::string_view info,
              std::span<uint8_t> out) {
  if (out.size() > 255 * kSha1Size) throw std::runtime_error("hkdf: output too long");
  SHA_CTX inner, outer;
  HmacPads(salt, inner, outer);
  std::array<uint8_t, kSha1Size> prk;
  HmacFinish(inner, outer, {secret}, prk.data());
  HkdfExpand(prk, info, out);
}

bool TrialOpen(const CipherParams& params, std::span<const uint8_t> key, std::span<const uint8_t> nonce,
               std::span<const uint8_t> sealed, uint8_t* out) {
  thread_local struct Contexts {
    std::array<EVP_CIPHER_CTX*, kCiphers.size()> ctx{};
    ~Contexts() {
      for (auto* c : ctx) EVP_CIPHER_CTX_free(c);
    }
  } contexts;
  if (key.size() != params.keySize || nonce.size() != params.nonceSize || sealed.size() < kSSTagSize) return false;
  if (params.name.starts_with("aes-") && nonce.size() == 12) {
    if (auto opened = FastGcmOpen(key, nonce.first<12>(), sealed, out)) return *opened;
  } else if (params.name == kChaCha && key.size() == 32 && nonce.size() == 12) {
    auto opened = FastChaChaPolyOpen(key.first<32>(), nonce.first<12>(), sealed, out);
    // nullopt: the tag verified and the plaintext is long; OpenSSL decrypts it below.
    if (opened) return *opened;
  }
  EVP_CIPHER_CTX*& ctx = contexts.ctx[params.index];
  const EVP_CIPHER* cipher = nullptr;
  if (!ctx) {
    ctx = EVP_CIPHER_CTX_new();
    cipher = Fetched(params);
    if (!ctx || !cipher) return false;
  }
  const size_t n = sealed.size() - kSSTagSize;
  std::array<uint8_t, kSSTagSize> tag;
  std::copy(sealed.begin() + long(n), sealed.end(), tag.begin());
  int len = 0;
  int fin = 0;
  // Re-keying the kept context: only the key schedule runs, nothing is allocated or looked up.
  if (EVP_CipherInit_ex2(ctx, cipher, key.data(), nonce.data(), 0, nullptr) != 1) return false;
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, int(kSSTagSize), tag.data()) != 1) return false;
  if (n > 0 && EVP_CipherUpdate(ctx, out, &len, sealed.data(), int(n)) != 1) return false;
  return EVP_CipherFinal_ex(ctx, out + len, &fin) == 1;
}

int TrialOpenFirst(std::span<const TrialCandidate> candidates, const SaltKdf& salt, std::span<const uint8_t> sealed,
                   uint8_t* out, std::span<uint8_t> subkey) {
  const size_t n = std::min(candidates.size(), SaltKdf::kMaxBatch);
  if (n == 0) return -1;
  const size_t keySize = candidates[0].psk.size();
  std::array<std::span<const uint8_t>, SaltKdf::kMaxBatch> secrets;
  for (size_t i = 0; i < n; ++i) {
    // A key of another length cannot open this salt's stream: it derives nothing.
    secrets[i] = candidates[i].psk.size() == keySize ? candidates[i].psk : std::span<const uint8_t>();
  }
  std::array<std::array<uint8_t, kSSMaxSaltSize>, SaltKdf::kMaxBatch> keys;
  salt.DeriveMany(std::span(secrets.data(), n), keySize, keys);
  const std::array<uint8_t, kSSMaxNonceSize> zero{};
  const auto usable = [&](size_t i) {
    const auto* params = candidates[i].params;
    return params && candidates[i].psk.size() == keySize && params->keySize == keySize;
  };
  // The ChaCha20 candidates' Poly1305 keys, all in one go.
  std::array<const uint8_t*, SaltKdf::kMaxBatch> chachaKeys;
  std::array<size_t, SaltKdf::kMaxBatch> chachaSlot{};
  size_t chachas = 0;
  for (size_t i = 0; i < n; ++i) {
    if (usable(i) && candidates[i].params->name == kChaCha) {
      chachaSlot[i] = chachas;
      chachaKeys[chachas++] = keys[i].data();
    }
  }
  std::array<std::array<uint8_t, 32>, SaltKdf::kMaxBatch> polyKeys;
  if (chachas) ChaChaPolyKeys(std::span(chachaKeys.data(), chachas), std::span<const uint8_t, 12>(zero), polyKeys);
  // The AES-GCM candidates' tags, all in one go; only the one that verifies is decrypted.
  std::array<const uint8_t*, SaltKdf::kMaxBatch> aesKeys;
  std::array<size_t, SaltKdf::kMaxBatch> aesSlot{};
  std::array<bool, SaltKdf::kMaxBatch> aesOk{};
  size_t aeses = 0;
  for (size_t i = 0; i < n; ++i) {
    if (usable(i) && candidates[i].params->name.starts_with("aes-") && candidates[i].params->nonceSize == 12) {
      aesSlot[i] = aeses;
      aesKeys[aeses++] = keys[i].data();
    }
  }
  const bool aesChecked = aeses > 0 && FastGcmVerifyMany(std::span(aesKeys.data(), aeses), keySize,
                                                         std::span<const uint8_t, 12>(zero), sealed, aesOk.data());

  int found = -1;
  for (size_t i = 0; i < n && found < 0; ++i) {
    if (!usable(i)) continue;
    const auto& params = *candidates[i].params;
    const std::span<const uint8_t> key(keys[i].data(), keySize);
    bool opened;
    if (params.name == kChaCha) {
      const auto fast = ChaChaPolyOpenWithPolyKey(key.first<32>(), polyKeys[chachaSlot[i]],
                                                  std::span<const uint8_t, 12>(zero), sealed, out);
      // nullopt: the tag verified and the plaintext is long, for OpenSSL to decrypt.
      opened = fast ? *fast : TrialOpen(params, key, std::span(zero.data(), params.nonceSize), sealed, out);
    } else if (aesChecked && params.name.starts_with("aes-") && params.nonceSize == 12) {
      opened = aesOk[aesSlot[i]] && TrialOpen(params, key, std::span(zero.data(), params.nonceSize), sealed, out);
    } else {
      opened = TrialOpen(params, key, std::span(zero.data(), params.nonceSize), sealed, out);
    }
    if (opened) found = int(i);
  }
  if (found >= 0 && subkey.size() >= keySize) std::memcpy(subkey.data(), keys[size_t(found)].data(), keySize);
  Wipe(keys.data(), sizeof keys);
  Wipe(polyKeys.data(), sizeof polyKeys);
  return found;
}

namespace {

// Contexts of ended or idle streams, kept per thread and cipher: a stream that goes idle gives its context
// back and takes one again on its next chunk, and re-keying a kept context costs only the key schedule where a
// new one costs allocations and the provider's set-up. Bounded, so a burst of streams does not stay resident.
constexpr size_t kMaxPooledContexts = 64;

struct ContextPool {
  std::array<std::vector<EVP_CIPHER_CTX*>, kCiphers.size()> free;
  ~ContextPool();
};

thread_local bool t_poolGone = false;  // trivially destructible: safe to read during thread teardown
thread_local ContextPool t_pool;

ContextPool::~ContextPool() {
  t_poolGone = true;
  for (auto& list : free)
    for (auto* c : list) EVP_CIPHER_CTX_free(c);
}

}  // namespace

std::optional<Aead> Aead::Create(const CipherParams& params, std::span<const uint8_t> key) {
  if (key.size() != params.keySize) return std::nullopt;
  if (!t_poolGone && !t_pool.free[params.index].empty()) {
    EVP_CIPHER_CTX* ctx = t_pool.free[params.index].back();
    t_pool.free[params.index].pop_back();
    // The kept context already has this cipher: only the key changes.
    if (EVP_CipherInit_ex2(ctx, nullptr, key.data(), nullptr, 1, nullptr) == 1) return Aead(ctx, params);
    EVP_CIPHER_CTX_free(ctx);
    return std::nullopt;
  }
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return std::nullopt;
  const EVP_CIPHER* cipher = Fetched(params);
  if (!cipher || EVP_CipherInit_ex2(ctx, cipher, key.data(), nullptr, 1, nullptr) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return std::nullopt;
  }
  return Aead(ctx, params);
}

Aead::Aead(Aead&& o) noexcept
    : ctx_(std::exchange(o.ctx_, nullptr)), nonceSize_(o.nonceSize_), cipherIndex_(o.cipherIndex_) {}

Aead& Aead::operator=(Aead&& o) noexcept {
  if (this != &o) {
    Recycle();
    ctx_ = std::exchange(o.ctx_, nullptr);
    nonceSize_ = o.nonceSize_;
    cipherIndex_ = o.cipherIndex_;
  }
  return *this;
}

Aead::~Aead() { Recycle(); }

void Aead::Recycle() {
  if (!ctx_) return;
  if (!t_poolGone && t_pool.free[cipherIndex_].size() < kMaxPooledContexts) {
    t_pool.free[cipherIndex_].push_back(ctx_);
  } else {
    EVP_CIPHER_CTX_free(ctx_);
  }
  ctx_ = nullptr;
}

// Re-initialising with only a nonce keeps the key schedule; the direction is chosen per call.
bool Aead::Seal(std::span<const uint8_t> nonce, std::span<const uint8_t> plain, uint8_t* out) {
  if (!ctx_ || nonce.size() != nonceSize_) return false;
  int len = 0;
  int fin = 0;
  if (EVP_CipherInit_ex2(ctx_, nullptr, nullptr, nonce.data(), 1, nullptr) != 1) return false;
  if (!plain.empty() && EVP_CipherUpdate(ctx_, out, &len, plain.data(), int(plain.size())) != 1) return false;
  if (EVP_CipherFinal_ex(ctx_, out + len, &fin) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, int(kSSTagSize), out + plain.size()) == 1;
}

bool Aead::Open(std::span<const uint8_t> nonce, std::span<const uint8_t> sealed, uint8_t* out) {
  if (!ctx_ || nonce.size() != nonceSize_ || sealed.size() < kSSTagSize) return false;
  const size_t n = sealed.size() - kSSTagSize;
  // The tag is copied first so that out may overlap sealed.
  std::array<uint8_t, kSSTagSize> tag;
  std::copy(sealed.begin() + n, sealed.end(), tag.begin());
  int len = 0;
  int fin = 0;
  if (EVP_CipherInit_ex2(ctx_, nullptr, nullptr, nonce.data(), 0, nullptr) != 1) return false;
  if (EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, int(kSSTagSize), tag.data()) != 1) return false;
  if (n > 0 && EVP_CipherUpdate(ctx_, out, &len, sealed.data(), int(n)) != 1) return false;
  return EVP_CipherFinal_ex(ctx_, out + len, &fin) == 1;
}

}  // namespace tarv::server::shadowsocks
