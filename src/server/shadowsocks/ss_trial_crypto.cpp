#include "server/shadowsocks/ss_trial_crypto.h"

#include <immintrin.h>
#include <openssl/crypto.h>

#include <cstring>

namespace tarv::server::shadowsocks {

namespace {

#define TARV_GCM_TARGET __attribute__((target("aes,pclmul,sse4.1")))

// Each word of the next round key: the previous key's words xored up to it, then the assist word.
TARV_GCM_TARGET inline __m128i ExpandWith(__m128i key, __m128i assistWord) {
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  return _mm_xor_si128(key, assistWord);
}

// A round key from the one before (AES-128) or two before (AES-256, even keys): RotWord, SubWord and rcon.
TARV_GCM_TARGET inline __m128i NextRoundKey(__m128i key, __m128i assist) {
  return ExpandWith(key, _mm_shuffle_epi32(assist, 0xff));
}

TARV_GCM_TARGET void Expand128(const uint8_t* k, __m128i* ks) {
  ks[0] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(k));
#define TARV_STEP(i, rcon) ks[i] = NextRoundKey(ks[i - 1], _mm_aeskeygenassist_si128(ks[i - 1], rcon))
  TARV_STEP(1, 0x01);
  TARV_STEP(2, 0x02);
  TARV_STEP(3, 0x04);
  TARV_STEP(4, 0x08);
  TARV_STEP(5, 0x10);
  TARV_STEP(6, 0x20);
  TARV_STEP(7, 0x40);
  TARV_STEP(8, 0x80);
  TARV_STEP(9, 0x1b);
  TARV_STEP(10, 0x36);
#undef TARV_STEP
}

// The odd round keys of AES-256: SubWord of the key just made, without rotation or rcon.
TARV_GCM_TARGET inline __m128i Expand256Odd(__m128i a, __m128i b) {
  return ExpandWith(b, _mm_shuffle_epi32(_mm_aeskeygenassist_si128(a, 0x00), 0xaa));
}

TARV_GCM_TARGET void Expand256(const uint8_t* k, __m128i* ks) {
  ks[0] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(k));
  ks[1] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(k + 16));
#define TARV_STEP(i, rcon)                                                          \
  ks[i] = NextRoundKey(ks[i - 2], _mm_aeskeygenassist_si128(ks[i - 1], rcon)); \
  if (i + 1 < 15) ks[i + 1] = Expand256Odd(ks[i], ks[i - 1])
  TARV_STEP(2, 0x01);
  TARV_STEP(4, 0x02);
  TARV_STEP(6, 0x04);
  TARV_STEP(8, 0x08);
  TARV_STEP(10, 0x10);
  TARV_STEP(12, 0x20);
  ks[14] = NextRoundKey(ks[12], _mm_aeskeygenassist_si128(ks[13], 0x40));
#undef TARV_STEP
}

TARV_GCM_TARGET inline __m128i Encrypt(const __m128i* ks, int rounds, __m128i x) {
  x = _mm_xor_si128(x, ks[0]);
  for (int i = 1; i < rounds; ++i) x = _mm_aesenc_si128(x, ks[i]);
  return _mm_aesenclast_si128(x, ks[rounds]);
}

// Multiplication in GCM's field on byte-reversed operands (Intel's carry-less multiplication white paper).
TARV_GCM_TARGET inline __m128i GfMul(__m128i a, __m128i b) {
  __m128i lo = _mm_clmulepi64_si128(a, b, 0x00);
  __m128i mid = _mm_xor_si128(_mm_clmulepi64_si128(a, b, 0x10), _mm_clmulepi64_si128(a, b, 0x01));
  __m128i hi = _mm_clmulepi64_si128(a, b, 0x11);
  lo = _mm_xor_si128(lo, _mm_slli_si128(mid, 8));
  hi = _mm_xor_si128(hi, _mm_srli_si128(mid, 8));
  // Shift the 256-bit product left by one bit.
  __m128i c1 = _mm_srli_epi32(lo, 31);
  __m128i c2 = _mm_srli_epi32(hi, 31);
  lo = _mm_slli_epi32(lo, 1);
  hi = _mm_slli_epi32(hi, 1);
  const __m128i c3 = _mm_srli_si128(c1, 12);
  c2 = _mm_slli_si128(c2, 4);
  c1 = _mm_slli_si128(c1, 4);
  lo = _mm_or_si128(lo, c1);
  hi = _mm_or_si128(_mm_or_si128(hi, c2), c3);
  // Reduce modulo x^128 + x^7 + x^2 + x + 1.
  __m128i t = _mm_xor_si128(_mm_xor_si128(_mm_slli_epi32(lo, 31), _mm_slli_epi32(lo, 30)), _mm_slli_epi32(lo, 25));
  const __m128i t2 = _mm_srli_si128(t, 4);
  t = _mm_slli_si128(t, 12);
  lo = _mm_xor_si128(lo, t);
  __m128i r = _mm_xor_si128(_mm_xor_si128(_mm_srli_epi32(lo, 1), _mm_srli_epi32(lo, 2)), _mm_srli_epi32(lo, 7));
  r = _mm_xor_si128(r, t2);
  lo = _mm_xor_si128(lo, r);
  return _mm_xor_si128(hi, lo);
}

TARV_GCM_TARGET inline __m128i Load(const uint8_t* p, size_t n) {
  alignas(16) uint8_t block[16] = {};
  std::memcpy(block, p, n);
  return _mm_load_si128(reinterpret_cast<const __m128i*>(block));
}

TARV_GCM_TARGET bool Open(const __m128i* ks, int rounds, std::span<const uint8_t, 12> nonce,
                          std::span<const uint8_t> sealed, uint8_t* out) {
  const __m128i swap = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m128i h = _mm_shuffle_epi8(Encrypt(ks, rounds, _mm_setzero_si128()), swap);
  alignas(16) uint8_t counter[16] = {};
  std::memcpy(counter, nonce.data(), 12);
  counter[15] = 1;
  const __m128i j0 = _mm_load_si128(reinterpret_cast<const __m128i*>(counter));
  const size_t n = sealed.size() - 16;
  __m128i x = _mm_setzero_si128();
  for (size_t at = 0; at < n; at += 16) {
    const size_t len = n - at < 16 ? n - at : 16;
    x = GfMul(_mm_xor_si128(x, _mm_shuffle_epi8(Load(sealed.data() + at, len), swap)), h);
  }
  x = GfMul(_mm_xor_si128(x, _mm_set_epi64x(0, int64_t(n) * 8)), h);
  const __m128i tag = _mm_xor_si128(_mm_shuffle_epi8(x, swap), Encrypt(ks, rounds, j0));
  alignas(16) uint8_t want[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(want), tag);
  if (CRYPTO_memcmp(want, sealed.data() + n, 16) != 0) return false;
  // The counter's last 32 bits count big-endian from 2.
  uint32_t c = 2;
  for (size_t at = 0; at < n; at += 16, ++c) {
    counter[12] = uint8_t(c >> 24);
    counter[13] = uint8_t(c >> 16);
    counter[14] = uint8_t(c >> 8);
    counter[15] = uint8_t(c);
    alignas(16) uint8_t stream[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(stream),
                    Encrypt(ks, rounds, _mm_load_si128(reinterpret_cast<const __m128i*>(counter))));
    const size_t len = n - at < 16 ? n - at : 16;
    for (size_t i = 0; i < len; ++i) out[at + i] = sealed[at + i] ^ stream[i];
  }
  return true;
}

#undef TARV_GCM_TARGET

bool Supported() {
  static const bool yes = __builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul") &&
                          __builtin_cpu_supports("sse4.1");
  return yes;
}


#define TARV_SHA_TARGET __attribute__((target("sha,sse4.1")))

}  // namespace

std::optional<bool> FastGcmOpen(std::span<const uint8_t> key, std::span<const uint8_t, 12> nonce,
                                std::span<const uint8_t> sealed, uint8_t* out) {
  if (!Supported() || (key.size() != 16 && key.size() != 32) || sealed.size() < 16) return std::nullopt;
  __m128i ks[15];
  int rounds;
  if (key.size() == 16) {
    Expand128(key.data(), ks);
    rounds = 10;
  } else {
    Expand256(key.data(), ks);
    rounds = 14;
  }
  const bool ok = Open(ks, rounds, nonce, sealed, out);
  OPENSSL_cleanse(ks, sizeof ks);
  return ok;
}

}  // namespace tarv::server::shadowsocks
