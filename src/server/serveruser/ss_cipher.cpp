/*
 * Supplies key derivation and authenticated encryption for Shadowsocks on top of OpenSSL. A cipher
 * spec fixes the key length; kdf stretches a password to a wanted length, hkdfSHA1 derives a key
 * from a secret and a salt, and Aead::Create accepts only a key of the spec's size. The resulting
 * Aead seals or opens one message per call with a nonce the caller supplies. Wrong sizes and
 * failed tags come back as nullopt or false, while a failed HKDF throws.
 */
#include "server/serveruser/ss_cipher.h"

#include <array>
#include <stdexcept>
#include <utility>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

namespace tarv::server::serveruser {
namespace {

constexpr std::array<SSCipherSpec, 4> kCiphers{{
    {"chacha20-ietf-poly1305", 32, 12, &EVP_chacha20_poly1305},
    {"aes-256-gcm", 32, 12, &EVP_aes_256_gcm},
    {"aes-192-gcm", 24, 12, &EVP_aes_192_gcm},
    {"aes-128-gcm", 16, 12, &EVP_aes_128_gcm},
}};

// Fetched once: fetching per derivation would take OpenSSL's provider lock on every trial decryption.
EVP_KDF* HkdfAlgorithm() {
  static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  return kdf;
}

}  // namespace

// Matches the exact text, case included. The result points into the static table, so it stays
// valid for the whole run; an unlisted name gives null.
const SSCipherSpec* FindSSCipher(std::string_view name) {
  for (const auto& c : kCiphers) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// Chains MD5: the first block is MD5(password), each later one MD5(previous block + password), and
// the joined blocks are cut to n. For n = 24, two rounds give 32 bytes and the last 8 are dropped.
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

void hkdfSHA1(std::span<const uint8_t> secret, std::span<const uint8_t> salt, std::string_view info,
              std::span<uint8_t> out) {
  // One context per thread, reused: derivations happen on every trial decryption.
  thread_local struct CtxHolder {
    EVP_KDF_CTX* ctx = nullptr;
    ~CtxHolder() { EVP_KDF_CTX_free(ctx); }
  } holder;
  if (!holder.ctx) {
    EVP_KDF* alg = HkdfAlgorithm();
    holder.ctx = alg ? EVP_KDF_CTX_new(alg) : nullptr;
  }
  if (!holder.ctx) throw std::runtime_error("hkdf: no HKDF implementation");
  char digest[] = "SHA1";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(secret.data()), secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
      OSSL_PARAM_construct_end(),
  };
  // The context is reused, so the settings of the previous derivation are cleared before the new
  // ones are applied.
  EVP_KDF_CTX_reset(holder.ctx);
  if (EVP_KDF_derive(holder.ctx, out.data(), out.size(), params) != 1) {
    throw std::runtime_error("hkdf: derivation failed");
  }
}

std::optional<Aead> Aead::Create(const SSCipherSpec& spec, std::span<const uint8_t> key) {
  if (key.size() != spec.keySize) return std::nullopt;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return std::nullopt;
  if (EVP_CipherInit_ex2(ctx, spec.evp(), key.data(), nullptr, 1, nullptr) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return std::nullopt;
  }
  // Ownership of ctx passes to the Aead, whose destructor frees it.
  return Aead(ctx, spec.nonceSize);
}

Aead::Aead(Aead&& o) noexcept : ctx_(std::exchange(o.ctx_, nullptr)), nonceSize_(o.nonceSize_) {}

Aead& Aead::operator=(Aead&& o) noexcept {
  if (this != &o) {
    EVP_CIPHER_CTX_free(ctx_);
    ctx_ = std::exchange(o.ctx_, nullptr);
    nonceSize_ = o.nonceSize_;
  }
  return *this;
}

Aead::~Aead() { EVP_CIPHER_CTX_free(ctx_); }

// Re-initialising with only a nonce keeps the key schedule; the direction is chosen per call.
bool Aead::Seal(std::span<const uint8_t> nonce, std::span<const uint8_t> plain, uint8_t* out) {
  // The caller's out needs room for plain.size() + kSSTagSize bytes, since the tag goes right
  // behind the ciphertext; an empty plain yields the tag alone.
  if (!ctx_ || nonce.size() != nonceSize_) return false;
  int len = 0;
  int fin = 0;
  if (EVP_CipherInit_ex2(ctx_, nullptr, nullptr, nonce.data(), 1, nullptr) != 1) return false;
  if (!plain.empty() && EVP_CipherUpdate(ctx_, out, &len, plain.data(), int(plain.size())) != 1) return false;
  if (EVP_CipherFinal_ex(ctx_, out + len, &fin) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, int(kSSTagSize), out + plain.size()) == 1;
}

bool Aead::Open(std::span<const uint8_t> nonce, std::span<const uint8_t> sealed, uint8_t* out) {
  // The length is tested first because the subtraction below would wrap round for input shorter
  // than a tag.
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
  // The tag is checked only here, after the plaintext has been written to out, so on false the
  // caller must discard what out holds.
  return EVP_CipherFinal_ex(ctx_, out + len, &fin) == 1;
}

}  // namespace tarv::server::serveruser
