// The small cryptographic pieces the VMess code shares: digests, the nested-HMAC key derivation of VMess AEAD,
// AES-128 block decryption for the AEAD authentication ID, AES-128-CFB for the legacy header, and the AEAD
// ciphers of the data stream (AES-128-GCM, ChaCha20-Poly1305) with a 12-byte nonce and a 16-byte tag.
//
// Thread safety: the free functions may run on any thread; AesBlock may be used by many threads at once (its key
// schedule is only read); Aes128Cfb and AeadCipher belong to one task.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string_view>

#include <boost/system/error_code.hpp>

namespace tarv::server::vmess {

using Bytes16 = std::array<uint8_t, 16>;
using Bytes32 = std::array<uint8_t, 32>;

Bytes16 Md5(std::span<const uint8_t> data);
Bytes32 Sha256(std::span<const uint8_t> data);
Bytes16 HmacMd5(std::span<const uint8_t> key, std::span<const uint8_t> data);
uint32_t Fnv1a32(std::span<const uint8_t> data);

inline std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// KDF(key, p1 ... pn): HMAC-SHA256 keyed with "VMess AEAD KDF", then for each path element an HMAC keyed with it
// whose hash function is the previous level; the last level over `key`.
Bytes32 Kdf(std::span<const uint8_t> key, std::initializer_list<std::span<const uint8_t>> path);
inline Bytes16 Kdf16(std::span<const uint8_t> key, std::initializer_list<std::span<const uint8_t>> path) {
  Bytes32 full = Kdf(key, path);
  Bytes16 out;
  std::copy_n(full.begin(), 16, out.begin());
  return out;
}

// HMAC-MD5 under a fixed 16-byte key, with the keyed inner and outer states computed once: the legacy hash table
// computes one per ID and second, hundreds of thousands per round.
class HmacMd5Key {
 public:
  explicit HmacMd5Key(std::span<const uint8_t, 16> key);
  ~HmacMd5Key();
  HmacMd5Key(const HmacMd5Key&) = delete;
  HmacMd5Key& operator=(const HmacMd5Key&) = delete;
  Bytes16 Sum(std::span<const uint8_t> data) const;

 private:
  struct States;
  std::unique_ptr<States> states_;
};

// AES-128 single-block decryption under a fixed key.
class AesBlock {
 public:
  explicit AesBlock(const Bytes16& key);
  ~AesBlock();
  AesBlock(const AesBlock&) = delete;
  AesBlock& operator=(const AesBlock&) = delete;
  Bytes16 Decrypt(std::span<const uint8_t, 16> in) const;
  Bytes16 Encrypt(std::span<const uint8_t, 16> in) const;

 private:
  struct Keys;
  std::unique_ptr<Keys> keys_;
};

// AES-128 in CFB mode with full-block feedback, as a stream over any number of updates.
class Aes128Cfb {
 public:
  Aes128Cfb(const Bytes16& key, const Bytes16& iv, bool encrypt);
  ~Aes128Cfb();
  Aes128Cfb(const Aes128Cfb&) = delete;
  Aes128Cfb& operator=(const Aes128Cfb&) = delete;
  void Update(std::span<uint8_t> data);  // in place

 private:
  void* ctx_;
};

enum class AeadKind { kAes128Gcm, kChacha20Poly1305 };

// One key, many messages: each Seal/Open takes its own 12-byte nonce.
class AeadCipher {
 public:
  // key: 16 bytes for AES-128-GCM, 32 for ChaCha20-Poly1305.
  AeadCipher(AeadKind kind, std::span<const uint8_t> key, bool encrypt);
  ~AeadCipher();
  AeadCipher(const AeadCipher&) = delete;
  AeadCipher& operator=(const AeadCipher&) = delete;

  static constexpr size_t kTagSize = 16;
  // Seals data in place and writes the tag into the kTagSize bytes that follow it (data.data() + data.size()).
  bool Seal(std::span<const uint8_t, 12> nonce, std::span<uint8_t> data, std::span<const uint8_t> aad = {});
  // Opens sealed (ciphertext then tag) in place; the plaintext is its first size - kTagSize bytes. False when the
  // tag does not verify or the input is shorter than a tag.
  bool Open(std::span<const uint8_t, 12> nonce, std::span<uint8_t> sealed, std::span<const uint8_t> aad = {});

 private:
  void* ctx_;
};

// One-shot AES-128-GCM as the header code uses it: `Encrypt` writes ciphertext and tag to `out`
// (plaintext size + 16 bytes), `Decrypt` the plaintext; the error is the authentication failure.
void GcmSeal(const Bytes16& key, std::span<const uint8_t, 12> nonce, std::span<const uint8_t> plaintext,
             std::span<const uint8_t> aad, std::span<uint8_t> out);
boost::system::error_code GcmOpen(const Bytes16& key, std::span<const uint8_t, 12> nonce,
                                  std::span<const uint8_t> sealed, std::span<const uint8_t> aad,
                                  std::span<uint8_t> out);

}  // namespace tarv::server::vmess
