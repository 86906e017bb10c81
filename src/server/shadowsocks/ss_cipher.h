// Shadowsocks AEAD ciphers: the supported cipher table, the password-to-key derivation, the per-salt subkey and
// an AEAD object that seals and opens with one reusable OpenSSL context.
//
// Thread safety: the table and the free functions may be used from any thread. An Aead belongs to one task.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/sha.h>
#include <openssl/types.h>

namespace tarv::server::shadowsocks {

inline constexpr size_t kSSTagSize = 16;
inline constexpr size_t kSSMaxNonceSize = 12;
inline constexpr size_t kSSMaxSaltSize = 32;

struct CipherParams {
  std::string_view name;
  size_t keySize;
  size_t nonceSize;
  const char* algorithm;  // OpenSSL's name, fetched once
  size_t index;           // position in the table
  // The salt is as long as the key, but never shorter than 16 bytes.
  size_t SaltSize() const { return keySize < 16 ? 16 : keySize; }
};

// The table entry of `name`, or null when the cipher is not supported (stream ciphers included).
const CipherParams* FindSSCipher(std::string_view name);

// EVP_BytesToKey with MD5, no salt, one round: MD5 blocks of (previous block ‖ password) until n bytes.
std::vector<uint8_t> kdf(std::string_view password, size_t n);

// HKDF-SHA1 (RFC 5869) filling `out` completely. Throws std::runtime_error when OpenSSL fails (a programming
// error, not an input error: every length used here is valid).
void hkdfSHA1(std::span<const uint8_t> secret, std::span<const uint8_t> salt, std::string_view info,
              std::span<uint8_t> out);

// HKDF-SHA1 with one salt and the info "ss-subkey", for deriving the subkeys of many secrets against the same
// salt (trial decryption tries every candidate user's key on one stream's salt): the salt is the HMAC key of the
// extract step, so its padded key blocks are hashed once here rather than once per candidate.
class SaltKdf {
 public:
  // The most secrets DeriveMany takes at once.
  static constexpr size_t kMaxBatch = 8;

  explicit SaltKdf(std::span<const uint8_t> salt);
  // hkdfSHA1(secret, salt, "ss-subkey", out); out at most 40 bytes.
  void Derive(std::span<const uint8_t> secret, std::span<uint8_t> out) const;
  // The same for several secrets at once, whose compressions interleave: outs[i] takes the first outLen bytes
  // (at most 32) of the subkey of secrets[i]. At most kMaxBatch secrets, each at most 55 bytes (a pre-shared
  // key is at most 32).
  // `portable`: the way taken on processors without SHA instructions, whatever this one has (tests).
  void DeriveMany(std::span<const std::span<const uint8_t>> secrets, size_t outLen,
                  std::span<std::array<uint8_t, kSSMaxSaltSize>> outs, bool portable = false) const;

 private:
  SHA_CTX inner_;                       // after the salt's inner pad
  SHA_CTX outer_;                       // after the salt's outer pad
  std::array<uint32_t, 5> innerState_;  // the same chaining states, for the batched compressions
  std::array<uint32_t, 5> outerState_;
};

// Opens `sealed` (ciphertext ‖ tag) into out with a throw-away key, as trial decryption does once per candidate
// user: the OpenSSL context is kept per thread and cipher and only re-keyed, so a trial costs a key schedule and
// the open itself. False when the tag does not verify.
bool TrialOpen(const CipherParams& params, std::span<const uint8_t> key, std::span<const uint8_t> nonce,
               std::span<const uint8_t> sealed, uint8_t* out);

// One candidate of a batched trial.
struct TrialCandidate {
  const CipherParams* params = nullptr;
  std::span<const uint8_t> psk;
};

// Trial decryption of up to SaltKdf::kMaxBatch candidates on the salt that `salt` was prepared with, their
// subkeys derived together: the index of the first candidate (in their order) whose subkey and a zero nonce open
// `sealed` into out, or -1 when none does. The pre-shared keys are as long as the salt. The subkey that opened it
// is left in `subkey` (when it has room) for the stream that goes on with it.
int TrialOpenFirst(std::span<const TrialCandidate> candidates, const SaltKdf& salt, std::span<const uint8_t> sealed,
                   uint8_t* out, std::span<uint8_t> subkey = {});


// One keyed AEAD. The key schedule is done once; each Seal/Open only sets the nonce on the same context, so a
// stream pays for its key once and not per chunk. No associated data (Shadowsocks uses none).
class Aead {
 public:
  // A context for `params` keyed with `key` (params.keySize bytes); nullopt when OpenSSL refuses.
  static std::optional<Aead> Create(const CipherParams& params, std::span<const uint8_t> key);

  Aead(Aead&& o) noexcept;
  Aead& operator=(Aead&& o) noexcept;
  Aead(const Aead&) = delete;
  Aead& operator=(const Aead&) = delete;
  ~Aead();

  size_t NonceSize() const { return nonceSize_; }
  static constexpr size_t TagSize() { return kSSTagSize; }

  // Seals plain into out (plain.size() + 16 bytes: ciphertext, then the tag). out may equal plain.data().
  bool Seal(std::span<const uint8_t> nonce, std::span<const uint8_t> plain, uint8_t* out);
  // Opens sealed (ciphertext ‖ tag, at least 16 bytes) into out (sealed.size() - 16 bytes); false when the tag
  // does not verify (out then holds garbage). out may equal sealed.data().
  bool Open(std::span<const uint8_t> nonce, std::span<const uint8_t> sealed, uint8_t* out);

 private:
  Aead(EVP_CIPHER_CTX* ctx, const CipherParams& params)
      : ctx_(ctx), nonceSize_(params.nonceSize), cipherIndex_(params.index) {}
  // Gives the context back to this thread's pool of its cipher (or frees it when the pool is full).
  void Recycle();
  EVP_CIPHER_CTX* ctx_ = nullptr;
  size_t nonceSize_ = 0;
  size_t cipherIndex_ = 0;
};

// Adds one to the nonce read as a little-endian number (byte 0 first, carrying only when a byte wraps).
inline void Increment(std::span<uint8_t> nonce) {
  for (auto& b : nonce) {
    if (++b != 0) return;
  }
}

}  // namespace tarv::server::shadowsocks
