#include "server/shadowsocks/ss_cipher.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <initializer_list>
#include <stdexcept>
#include <utility>
#include <vector>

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

}  // namespace

SaltKdf::SaltKdf(std::span<const uint8_t> salt) { HmacPads(salt, inner_, outer_); }

void SaltKdf::Derive(std::span<const uint8_t> secret, std::span<uint8_t> out) const {
  std::array<uint8_t, kSha1Size> prk;
  HmacFinish(inner_, outer_, {secret}, prk.data());
  HkdfExpand(prk, kSubkeyInfo, out);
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

bool TrialOpenWithPsk(const CipherParams& params, std::span<const uint8_t> psk, const SaltKdf& salt,
                      std::span<const uint8_t> sealed, uint8_t* out, std::span<uint8_t> subkey) {
  if (psk.size() != params.keySize) return false;
  std::array<uint8_t, kSSMaxSaltSize> key;
  salt.Derive(psk, std::span(key.data(), psk.size()));
  if (subkey.size() >= psk.size()) std::memcpy(subkey.data(), key.data(), psk.size());
  const std::array<uint8_t, kSSMaxNonceSize> zero{};
  return TrialOpen(params, std::span(key.data(), psk.size()), std::span(zero.data(), params.nonceSize), sealed, out);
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
