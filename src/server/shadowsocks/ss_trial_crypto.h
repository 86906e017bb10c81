// The primitives of trial decryption on the processor's own instructions, where it has them: every candidate
// user costs a subkey (eight SHA-1 compressions) and an opening of a few blocks under that fresh key, and at that
// size OpenSSL's per-call and per-key set-up (provider dispatch, parameter look-ups, GHASH tables for bulk data)
// cost several times the work itself.
#pragma once

#include <string.h>  // explicit_bzero

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace tarv::server::shadowsocks {

// Whether each key (all of 16, 24 or 32 bytes) opens `sealed` with AES-GCM as FastGcmOpen would, into ok[i], with
// nothing decrypted: the keys' schedules and tag masks computed side by side. False, with nothing written, where
// FastGcmOpen is not served.
bool FastGcmVerifyMany(std::span<const uint8_t* const> keys, size_t keySize, std::span<const uint8_t, 12> nonce,
                       std::span<const uint8_t> sealed, bool* ok);

// Clears key material on the stack: explicit_bzero is not optimised away, and unlike OPENSSL_cleanse (a byte at a
// time) it runs at memset's speed, which counts when every candidate leaves keys behind.
inline void Wipe(void* p, size_t n) { explicit_bzero(p, n); }

// One SHA-1 chaining state (h0..h4) and one 64-byte message block.
using Sha1State = std::array<uint32_t, 5>;
using Sha1Block = std::array<uint8_t, 64>;

// Compresses blocks[i] into states[i] for every i (the two spans as long). The compressions are independent, so
// on the SHA instructions several run interleaved: one compression alone is a chain of dependent rounds that
// leaves most of the unit idle. Elsewhere OpenSSL's compression runs them one after another.
void Sha1CompressMany(std::span<Sha1State> states, std::span<const Sha1Block> blocks);

// The HKDF-SHA1 subkeys (info "ss-subkey", at most 32 bytes) of every secret (at most 55 bytes) against one salt
// whose HMAC pads have been hashed into saltInner and saltOuter: outs[i] takes outLen bytes. All of each chain
// stays in registers and the secrets' chains run side by side. False, with nothing written, where the processor
// has no SHA instructions (the caller derives them another way).
bool FastSubkeys(const Sha1State& saltInner, const Sha1State& saltOuter,
                 std::span<const std::span<const uint8_t>> secrets, size_t outLen, uint8_t* const* outs);

// Opens `sealed` (ciphertext ‖ 16-byte tag) with AES-GCM (a key of 16, 24 or 32 bytes), a 12-byte
// nonce and no associated data, into out (sealed.size() - 16 bytes). nullopt when this processor or key length
// is not served here (the caller opens it another way); otherwise whether the tag verified (out holds the
// plaintext only then).
std::optional<bool> FastGcmOpen(std::span<const uint8_t> key, std::span<const uint8_t, 12> nonce,
                                std::span<const uint8_t> sealed, uint8_t* out);

// Opens `sealed` (ciphertext ‖ 16-byte tag) with ChaCha20-Poly1305 (RFC 8439), a 32-byte key, a 12-byte nonce
// and no associated data, into out (sealed.size() - 16 bytes): whether the tag verified (out holds the plaintext
// only then). Portable; the tag is checked before anything is decrypted, so a wrong candidate costs one ChaCha20
// block and the Poly1305 of the ciphertext. Long plaintexts (datagrams) are left to the caller to decrypt once
// the tag has verified: nullopt then, out untouched.
std::optional<bool> FastChaChaPolyOpen(std::span<const uint8_t, 32> key, std::span<const uint8_t, 12> nonce,
                                       std::span<const uint8_t> sealed, uint8_t* out);

// The same in two steps, for a batch of candidates: the Poly1305 keys (the first 32 bytes of ChaCha20 block 0) of
// every key under one nonce, eight side by side on AVX2 where the processor has it; then one candidate's opening
// with its Poly1305 key.
void ChaChaPolyKeys(std::span<const uint8_t* const> keys, std::span<const uint8_t, 12> nonce,
                    std::span<std::array<uint8_t, 32>> polyKeys);
std::optional<bool> ChaChaPolyOpenWithPolyKey(std::span<const uint8_t, 32> key, std::span<const uint8_t, 32> polyKey,
                                              std::span<const uint8_t, 12> nonce, std::span<const uint8_t> sealed,
                                              uint8_t* out);

}  // namespace tarv::server::shadowsocks
