#include "server/vmess/vmess_crypto.h"

// AES_KEY keeps a key schedule that many threads may read at once, which the EVP contexts do not allow; the AEAD
// authentication tries every user's key on every connection, so one context per try would cost far more.
#define OPENSSL_SUPPRESS_DEPRECATED
// (The precompiled header may have included OpenSSL already, so the define alone does not always hold.)
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <openssl/aes.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/md5.h>
#include <openssl/sha.h>

#include "server/vmess/vmess_error.h"

namespace tarv::server::vmess {

namespace {

EVP_CIPHER_CTX* Ctx(void* p) { return static_cast<EVP_CIPHER_CTX*>(p); }

// Level 0 of the KDF tower: HMAC-SHA256 under the fixed salt, whose keyed inner and outer states are computed
// once. A VMess AEAD connection runs it 40 times (32 for the request header's keys and nonces, 8 for the
// response's), and a one-shot HMAC() sets up a MAC context and looks its digest up by name every time.
struct SaltStates {
  SHA256_CTX inner;
  SHA256_CTX outer;
};

const SaltStates& KdfSalt() {
  static const SaltStates states = [] {
    SaltStates s;
    const std::span<const uint8_t> salt = AsBytes("VMess AEAD KDF");
    std::array<uint8_t, 64> pad{};
    for (size_t i = 0; i < pad.size(); ++i) pad[i] = uint8_t((i < salt.size() ? salt[i] : 0) ^ 0x36);
    SHA256_Init(&s.inner);
    SHA256_Update(&s.inner, pad.data(), pad.size());
    for (size_t i = 0; i < pad.size(); ++i) pad[i] = uint8_t((i < salt.size() ? salt[i] : 0) ^ 0x5c);
    SHA256_Init(&s.outer);
    SHA256_Update(&s.outer, pad.data(), pad.size());
    return s;
  }();
  return states;
}

Bytes32 KdfBase(std::span<const uint8_t> data) {
  Bytes32 inner, out;
  SHA256_CTX c = KdfSalt().inner;
  SHA256_Update(&c, data.data(), data.size());
  SHA256_Final(inner.data(), &c);
  c = KdfSalt().outer;
  SHA256_Update(&c, inner.data(), inner.size());
  SHA256_Final(out.data(), &c);
  return out;
}

// Level `level` of the KDF hash tower over `data`: level 0 is HMAC-SHA256 under the fixed salt, level i an HMAC
// under path[i-1] whose hash is level i-1 (block 64 bytes, output 32).
Bytes32 KdfLevel(std::span<const std::span<const uint8_t>> path, size_t level, std::span<const uint8_t> data) {
  if (level == 0) return KdfBase(data);
  std::span<const uint8_t> key = path[level - 1];
  std::array<uint8_t, 64> padded{};
  if (key.size() > padded.size()) {
    Bytes32 digest = KdfLevel(path, level - 1, key);
    std::copy(digest.begin(), digest.end(), padded.begin());
  } else {
    std::copy(key.begin(), key.end(), padded.begin());
  }
  std::vector<uint8_t> inner(64 + data.size());
  for (size_t i = 0; i < 64; ++i) inner[i] = padded[i] ^ 0x36;
  std::copy(data.begin(), data.end(), inner.begin() + 64);
  Bytes32 innerDigest = KdfLevel(path, level - 1, inner);
  std::array<uint8_t, 96> outer;
  for (size_t i = 0; i < 64; ++i) outer[i] = padded[i] ^ 0x5c;
  std::copy(innerDigest.begin(), innerDigest.end(), outer.begin() + 64);
  return KdfLevel(path, level - 1, outer);
}

}  // namespace

Bytes16 Md5(std::span<const uint8_t> data) {
  Bytes16 out;
  EVP_Digest(data.data(), data.size(), out.data(), nullptr, EVP_md5(), nullptr);
  return out;
}

Bytes32 Sha256(std::span<const uint8_t> data) {
  Bytes32 out;
  EVP_Digest(data.data(), data.size(), out.data(), nullptr, EVP_sha256(), nullptr);
  return out;
}

Bytes16 HmacMd5(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  Bytes16 out;
  unsigned int len = 0;
  HMAC(EVP_md5(), key.data(), int(key.size()), data.data(), data.size(), out.data(), &len);
  return out;
}

uint32_t Fnv1a32(std::span<const uint8_t> data) {
  uint32_t h = 0x811c9dc5u;
  for (uint8_t b : data) {
    h ^= b;
    h *= 0x01000193u;
  }
  return h;
}

Bytes32 Kdf(std::span<const uint8_t> key, std::initializer_list<std::span<const uint8_t>> path) {
  std::vector<std::span<const uint8_t>> levels(path.begin(), path.end());
  return KdfLevel(levels, levels.size(), key);
}

struct HmacMd5Key::States {
  MD5_CTX inner;
  MD5_CTX outer;
};

HmacMd5Key::HmacMd5Key(std::span<const uint8_t, 16> key) : states_(std::make_unique<States>()) {
  std::array<uint8_t, 64> pad{};
  for (size_t i = 0; i < 64; ++i) pad[i] = uint8_t((i < 16 ? key[i] : 0) ^ 0x36);
  MD5_Init(&states_->inner);
  MD5_Update(&states_->inner, pad.data(), pad.size());
  for (size_t i = 0; i < 64; ++i) pad[i] = uint8_t((i < 16 ? key[i] : 0) ^ 0x5c);
  MD5_Init(&states_->outer);
  MD5_Update(&states_->outer, pad.data(), pad.size());
}
HmacMd5Key::~HmacMd5Key() = default;

Bytes16 HmacMd5Key::Sum(std::span<const uint8_t> data) const {
  Bytes16 inner, out;
  MD5_CTX c = states_->inner;
  MD5_Update(&c, data.data(), data.size());
  MD5_Final(inner.data(), &c);
  c = states_->outer;
  MD5_Update(&c, inner.data(), inner.size());
  MD5_Final(out.data(), &c);
  return out;
}

struct AesBlock::Keys {
  AES_KEY enc;
  AES_KEY dec;
};

AesBlock::AesBlock(const Bytes16& key) : keys_(std::make_unique<Keys>()) {
  AES_set_encrypt_key(key.data(), 128, &keys_->enc);
  AES_set_decrypt_key(key.data(), 128, &keys_->dec);
}
AesBlock::~AesBlock() = default;

Bytes16 AesBlock::Decrypt(std::span<const uint8_t, 16> in) const {
  Bytes16 out;
  AES_decrypt(in.data(), out.data(), &keys_->dec);
  return out;
}

Bytes16 AesBlock::Encrypt(std::span<const uint8_t, 16> in) const {
  Bytes16 out;
  AES_encrypt(in.data(), out.data(), &keys_->enc);
  return out;
}

Aes128Cfb::Aes128Cfb(const Bytes16& key, const Bytes16& iv, bool encrypt) : ctx_(EVP_CIPHER_CTX_new()) {
  if (!ctx_ ||
      EVP_CipherInit_ex(Ctx(ctx_), EVP_aes_128_cfb128(), nullptr, key.data(), iv.data(), encrypt ? 1 : 0) != 1) {
    EVP_CIPHER_CTX_free(Ctx(ctx_));
    throw std::runtime_error("aes-128-cfb set-up failed");
  }
}
Aes128Cfb::~Aes128Cfb() { EVP_CIPHER_CTX_free(Ctx(ctx_)); }

void Aes128Cfb::Update(std::span<uint8_t> data) {
  int outLen = 0;
  if (!data.empty()) EVP_CipherUpdate(Ctx(ctx_), data.data(), &outLen, data.data(), int(data.size()));
}

AeadCipher::AeadCipher(AeadKind kind, std::span<const uint8_t> key, bool encrypt) : ctx_(EVP_CIPHER_CTX_new()) {
  const EVP_CIPHER* cipher = kind == AeadKind::kAes128Gcm ? EVP_aes_128_gcm() : EVP_chacha20_poly1305();
  const size_t keySize = kind == AeadKind::kAes128Gcm ? 16 : 32;
  if (!ctx_ || key.size() != keySize ||
      EVP_CipherInit_ex(Ctx(ctx_), cipher, nullptr, key.data(), nullptr, encrypt ? 1 : 0) != 1) {
    EVP_CIPHER_CTX_free(Ctx(ctx_));
    throw std::runtime_error("aead set-up failed");
  }
}
AeadCipher::~AeadCipher() { EVP_CIPHER_CTX_free(Ctx(ctx_)); }

bool AeadCipher::Seal(std::span<const uint8_t, 12> nonce, std::span<uint8_t> data, std::span<const uint8_t> aad) {
  EVP_CIPHER_CTX* c = Ctx(ctx_);
  int len = 0;
  if (EVP_CipherInit_ex(c, nullptr, nullptr, nullptr, nonce.data(), 1) != 1) return false;
  if (!aad.empty() && EVP_CipherUpdate(c, nullptr, &len, aad.data(), int(aad.size())) != 1) return false;
  if (!data.empty() && EVP_CipherUpdate(c, data.data(), &len, data.data(), int(data.size())) != 1) return false;
  if (EVP_CipherFinal_ex(c, data.data() + data.size(), &len) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, int(kTagSize), data.data() + data.size()) == 1;
}

bool AeadCipher::Open(std::span<const uint8_t, 12> nonce, std::span<uint8_t> sealed, std::span<const uint8_t> aad) {
  if (sealed.size() < kTagSize) return false;
  EVP_CIPHER_CTX* c = Ctx(ctx_);
  const size_t n = sealed.size() - kTagSize;
  int len = 0;
  if (EVP_CipherInit_ex(c, nullptr, nullptr, nullptr, nonce.data(), 0) != 1) return false;
  if (!aad.empty() && EVP_CipherUpdate(c, nullptr, &len, aad.data(), int(aad.size())) != 1) return false;
  if (n > 0 && EVP_CipherUpdate(c, sealed.data(), &len, sealed.data(), int(n)) != 1) return false;
  if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, int(kTagSize), sealed.data() + n) != 1) return false;
  std::array<uint8_t, 16> scratch;
  return EVP_CipherFinal_ex(c, scratch.data(), &len) == 1;
}

void GcmSeal(const Bytes16& key, std::span<const uint8_t, 12> nonce, std::span<const uint8_t> plaintext,
             std::span<const uint8_t> aad, std::span<uint8_t> out) {
  if (out.size() < plaintext.size() + AeadCipher::kTagSize) throw std::length_error("gcm seal: no room");
  std::copy(plaintext.begin(), plaintext.end(), out.begin());
  AeadCipher cipher(AeadKind::kAes128Gcm, key, true);
  if (!cipher.Seal(nonce, out.first(plaintext.size()), aad)) throw std::runtime_error("gcm seal failed");
}

boost::system::error_code GcmOpen(const Bytes16& key, std::span<const uint8_t, 12> nonce,
                                  std::span<const uint8_t> sealed, std::span<const uint8_t> aad,
                                  std::span<uint8_t> out) {
  if (sealed.size() < AeadCipher::kTagSize || out.size() < sealed.size() - AeadCipher::kTagSize) {
    return make_error_code(VMessErrc::kAuthFailed);
  }
  std::vector<uint8_t> work(sealed.begin(), sealed.end());
  AeadCipher cipher(AeadKind::kAes128Gcm, key, false);
  if (!cipher.Open(nonce, work, aad)) return make_error_code(VMessErrc::kAuthFailed);
  std::copy_n(work.begin(), work.size() - AeadCipher::kTagSize, out.begin());
  return {};
}

}  // namespace tarv::server::vmess
