#include "server/shadowsocks/ss_trial_crypto.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "util/aes_ni.h"

namespace tarv::server::shadowsocks {

namespace {

#define TARV_GCM_TARGET __attribute__((target("aes,pclmul,sse4.1")))

constexpr size_t kMaxGcmBatch = 8;

using util::aesni::ExpandWith;
using util::aesni::NextRoundKey;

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
#define TARV_STEP(i, rcon)                                                     \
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

// AES-192's key words come six at a time, so its round keys straddle the 128-bit registers (Intel's AES-NI white
// paper): t1 holds the last four words made, t3 (low half) the two after them.
TARV_GCM_TARGET inline void Assist192(__m128i& t1, __m128i assist, __m128i& t3) {
  assist = _mm_shuffle_epi32(assist, 0x55);
  __m128i t4 = _mm_slli_si128(t1, 4);
  t1 = _mm_xor_si128(t1, t4);
  t4 = _mm_slli_si128(t4, 4);
  t1 = _mm_xor_si128(t1, t4);
  t4 = _mm_slli_si128(t4, 4);
  t1 = _mm_xor_si128(_mm_xor_si128(t1, t4), assist);
  assist = _mm_shuffle_epi32(t1, 0xff);
  t3 = _mm_xor_si128(_mm_xor_si128(t3, _mm_slli_si128(t3, 4)), assist);
}

TARV_GCM_TARGET inline __m128i Halves(__m128i lo, __m128i hi, int which) {
  return which == 0 ? _mm_castpd_si128(_mm_shuffle_pd(_mm_castsi128_pd(lo), _mm_castsi128_pd(hi), 0))
                    : _mm_castpd_si128(_mm_shuffle_pd(_mm_castsi128_pd(lo), _mm_castsi128_pd(hi), 1));
}

TARV_GCM_TARGET void Expand192(const uint8_t* k, __m128i* ks) {
  __m128i t1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(k));
  __m128i t3 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(k + 16));  // the key's last 8 bytes, no further
  ks[0] = t1;
  ks[1] = t3;
  // Every two steps make three round keys.
#define TARV_STEP2(i, rcon1, rcon2)                        \
  Assist192(t1, _mm_aeskeygenassist_si128(t3, rcon1), t3); \
  ks[i] = Halves(ks[i], t1, 0);                            \
  ks[i + 1] = Halves(t1, t3, 1);                           \
  Assist192(t1, _mm_aeskeygenassist_si128(t3, rcon2), t3); \
  ks[i + 2] = t1;                                          \
  ks[i + 3] = t3
  TARV_STEP2(1, 0x01, 0x02);
  TARV_STEP2(4, 0x04, 0x08);
  TARV_STEP2(7, 0x10, 0x20);
#undef TARV_STEP2
  Assist192(t1, _mm_aeskeygenassist_si128(t3, 0x40), t3);
  ks[10] = Halves(ks[10], t1, 0);
  ks[11] = Halves(t1, t3, 1);
  Assist192(t1, _mm_aeskeygenassist_si128(t3, 0x80), t3);
  ks[12] = t1;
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

// The tags of several keys (of one length) over one sealed text, checked without decrypting: the lanes' H and
// E(J0) interleaved round by round, since each alone is a chain of dependent AES instructions.
TARV_GCM_TARGET void VerifyMany(const uint8_t* const* keys, size_t n, size_t keySize,
                                std::span<const uint8_t, 12> nonce, std::span<const uint8_t> sealed, bool* ok) {
  __m128i ks[kMaxGcmBatch][15];
  const int rounds = keySize == 16 ? 10 : keySize == 24 ? 12 : 14;
  // One lane's schedule after another: each is a chain, and the processor overlaps neighbouring lanes' chains.
  for (size_t l = 0; l < n; ++l) {
    if (keySize == 16) {
      Expand128(keys[l], ks[l]);
    } else if (keySize == 24) {
      Expand192(keys[l], ks[l]);
    } else {
      Expand256(keys[l], ks[l]);
    }
  }
  const __m128i swap = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  alignas(16) uint8_t counter[16] = {};
  std::memcpy(counter, nonce.data(), 12);
  counter[15] = 1;
  const __m128i j0 = _mm_load_si128(reinterpret_cast<const __m128i*>(counter));
  __m128i h[kMaxGcmBatch], mask[kMaxGcmBatch], x[kMaxGcmBatch];
  for (size_t l = 0; l < n; ++l) {
    h[l] = ks[l][0];
    mask[l] = _mm_xor_si128(j0, ks[l][0]);
  }
  for (int r = 1; r < rounds; ++r) {
    for (size_t l = 0; l < n; ++l) {
      h[l] = _mm_aesenc_si128(h[l], ks[l][r]);
      mask[l] = _mm_aesenc_si128(mask[l], ks[l][r]);
    }
  }
  for (size_t l = 0; l < n; ++l) {
    h[l] = _mm_shuffle_epi8(_mm_aesenclast_si128(h[l], ks[l][rounds]), swap);
    mask[l] = _mm_aesenclast_si128(mask[l], ks[l][rounds]);
    x[l] = _mm_setzero_si128();
  }
  Wipe(ks, sizeof ks);
  const size_t len = sealed.size() - 16;
  for (size_t at = 0; at < len; at += 16) {
    const __m128i block = _mm_shuffle_epi8(Load(sealed.data() + at, len - at < 16 ? len - at : 16), swap);
    for (size_t l = 0; l < n; ++l) x[l] = GfMul(_mm_xor_si128(x[l], block), h[l]);
  }
  const __m128i lengths = _mm_set_epi64x(0, int64_t(len) * 8);
  for (size_t l = 0; l < n; ++l) {
    x[l] = GfMul(_mm_xor_si128(x[l], lengths), h[l]);
    alignas(16) uint8_t want[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(want), _mm_xor_si128(_mm_shuffle_epi8(x[l], swap), mask[l]));
    ok[l] = CRYPTO_memcmp(want, sealed.data() + len, 16) == 0;
  }
  Wipe(h, sizeof h);
  Wipe(mask, sizeof mask);
}

#undef TARV_GCM_TARGET

bool Supported() {
  static const bool yes =
      __builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return yes;
}

#define TARV_SHA_TARGET __attribute__((target("sha,ssse3,sse4.1")))
#define TARV_SHA_INLINE __attribute__((target("sha,ssse3,sse4.1"), always_inline)) inline

// Compressions interleaved on the SHA instructions. One alone waits on each round's latency; four keep the unit
// busy (measured: 41 ns for one, 16 ns each for four at a time); more only spill registers.
constexpr size_t kShaLanes = 4;

// Four rounds G*4 .. G*4+3 of every lane, with the schedule words W(G) made from the four before them in place.
template <size_t G, size_t L>
TARV_SHA_INLINE void ShaGroup(__m128i* abcd, __m128i* prev, const __m128i* e, __m128i (*w)[4]) {
  _Pragma("GCC unroll 8") for (size_t l = 0; l < L; ++l) {
    if constexpr (G >= 4) {
      w[l][G & 3] = _mm_sha1msg2_epu32(
          _mm_xor_si128(_mm_sha1msg1_epu32(w[l][G & 3], w[l][(G + 1) & 3]), w[l][(G + 2) & 3]), w[l][(G + 3) & 3]);
    }
    __m128i next;
    if constexpr (G == 0) {
      next = _mm_add_epi32(e[l], w[l][0]);
    } else {
      next = _mm_sha1nexte_epu32(prev[l], w[l][G & 3]);
    }
    prev[l] = abcd[l];
    abcd[l] = _mm_sha1rnds4_epu32(abcd[l], next, G / 5);
  }
}

template <size_t L, size_t... G>
TARV_SHA_INLINE void ShaRounds(std::index_sequence<G...>, __m128i* abcd, __m128i* prev, const __m128i* e,
                               __m128i (*w)[4]) {
  (ShaGroup<G, L>(abcd, prev, e, w), ...);
}

// One compression of every lane in registers: ABCD with A in the highest lane, E alone in the highest lane (the
// others zero), the block's words W0..W15 with W0, W4, ... in the highest lanes.
template <size_t L>
TARV_SHA_INLINE void ShaCompressRegs(__m128i* abcd, __m128i* e, __m128i (*w)[4]) {
  __m128i start[L], prev[L];
  _Pragma("GCC unroll 8") for (size_t l = 0; l < L; ++l) start[l] = abcd[l];
  ShaRounds<L>(std::make_index_sequence<20>{}, abcd, prev, e, w);
  _Pragma("GCC unroll 8") for (size_t l = 0; l < L; ++l) {
    e[l] = _mm_sha1nexte_epu32(prev[l], e[l]);
    abcd[l] = _mm_add_epi32(abcd[l], start[l]);
  }
}

TARV_SHA_INLINE __m128i ReverseBytes(__m128i x) {
  return _mm_shuffle_epi8(x, _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL));
}

TARV_SHA_INLINE void LoadState(const Sha1State& st, __m128i& abcd, __m128i& e) {
  abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(st.data())), 0x1b);
  e = _mm_set_epi32(int(st[4]), 0, 0, 0);
}

template <size_t L>
TARV_SHA_TARGET void ShaCompress(Sha1State* st, const Sha1Block* blk) {
  __m128i abcd[L], e[L], w[L][4];
  _Pragma("GCC unroll 8") for (size_t l = 0; l < L; ++l) {
    LoadState(st[l], abcd[l], e[l]);
    for (size_t k = 0; k < 4; ++k) {
      w[l][k] = ReverseBytes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blk[l].data() + 16 * k)));
    }
  }
  ShaCompressRegs<L>(abcd, e, w);
  _Pragma("GCC unroll 8") for (size_t l = 0; l < L; ++l) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(st[l].data()), _mm_shuffle_epi32(abcd[l], 0x1b));
    st[l][4] = uint32_t(_mm_extract_epi32(e[l], 3));
  }
}

// The block after a pad's that holds a 20-byte digest (ABCD, E) and ends the message: 0x80, zeros, 84 * 8 bits.
TARV_SHA_INLINE void DigestBlock(__m128i abcd, __m128i e, __m128i* w) {
  w[0] = abcd;
  w[1] = _mm_or_si128(e, _mm_set_epi32(0, int(0x80000000u), 0, 0));
  w[2] = _mm_setzero_si128();
  w[3] = _mm_set_epi32(0, 0, 0, (64 + 20) * 8);
}

// The states after an HMAC key's pad block, for L 20-byte keys (ABCD, E): the key's five words xored with the
// pad, then eleven words of pad alone.
template <size_t L>
TARV_SHA_INLINE void PadStates(const __m128i* keyAbcd, const __m128i* keyE, int pad, __m128i* abcd, __m128i* e) {
  const __m128i p = _mm_set1_epi32(pad);
  __m128i w[L][4];
  _Pragma("GCC unroll 8") for (size_t l = 0; l < L; ++l) {
    w[l][0] = _mm_xor_si128(keyAbcd[l], p);
    w[l][1] = _mm_xor_si128(keyE[l], p);
    w[l][2] = p;
    w[l][3] = p;
    abcd[l] = _mm_set_epi32(0x67452301, int(0xefcdab89u), int(0x98badcfeu), 0x10325476);
    e[l] = _mm_set_epi32(int(0xc3d2e1f0u), 0, 0, 0);
  }
  ShaCompressRegs<L>(abcd, e, w);
}

// HKDF-SHA1 subkeys of L secrets against one salt, the HMAC chains of all of them in registers side by side:
// PRK = HMAC(salt, secret), T(1) = HMAC(PRK, "ss-subkey" ‖ 1), T(2) = HMAC(PRK, T(1) ‖ "ss-subkey" ‖ 2).
template <size_t L>
TARV_SHA_TARGET void SubkeysShaNi(const Sha1State& saltInner, const Sha1State& saltOuter,
                                  const std::span<const uint8_t>* secrets, size_t outLen, uint8_t* const* outs) {
  __m128i abcd[L], e[L], w[L][4];
  __m128i ipadAbcd[L], ipadE[L], opadAbcd[L], opadE[L];
  __m128i sAbcd, sE;

  // PRK's inner hash: the secret's own block, from memory.
  LoadState(saltInner, sAbcd, sE);
  _Pragma("GCC unroll 8") for (size_t l = 0; l < L; ++l) {
    alignas(16) Sha1Block b{};
    const size_t n = secrets[l].size();
    if (n) std::memcpy(b.data(), secrets[l].data(), n);
    b[n] = 0x80;
    const uint32_t bits = uint32_t(64 + n) * 8;
    b[62] = uint8_t(bits >> 8);
    b[63] = uint8_t(bits);
    for (size_t k = 0; k < 4; ++k)
      w[l][k] = ReverseBytes(_mm_load_si128(reinterpret_cast<const __m128i*>(b.data() + 16 * k)));
    Wipe(b.data(), b.size());
    abcd[l] = sAbcd;
    e[l] = sE;
  }
  ShaCompressRegs<L>(abcd, e, w);
  LoadState(saltOuter, sAbcd, sE);
  _Pragma("GCC unroll 8") for (size_t l = 0; l < L; ++l) {
    DigestBlock(abcd[l], e[l], w[l]);
    abcd[l] = sAbcd;
    e[l] = sE;
  }
  ShaCompressRegs<L>(abcd, e, w);

  // The PRK's two pads.
  PadStates<L>(abcd, e, 0x36363636, ipadAbcd, ipadE);
  PadStates<L>(abcd, e, 0x5c5c5c5c, opadAbcd, opadE);

  // "ss-subkey" is 73 73 2d 73 | 75 62 6b 65 | 79, then the counter and the end of the message.
  __m128i t1Abcd[L]{}, t1E[L]{};  // set in the first round, read in the second
  for (int round = 1; round <= (outLen > 20 ? 2 : 1); ++round) {
    _Pragma("GCC unroll 8") for (size_t l = 0; l < L; ++l) {
      if (round == 1) {
        w[l][0] = _mm_set_epi32(0x73732d73, 0x75626b65, int(0x79018000u), 0);
        w[l][1] = _mm_setzero_si128();
        w[l][2] = _mm_setzero_si128();
        w[l][3] = _mm_set_epi32(0, 0, 0, (64 + 10) * 8);
      } else {
        w[l][0] = t1Abcd[l];
        w[l][1] = _mm_or_si128(t1E[l], _mm_set_epi32(0, 0x73732d73, 0x75626b65, int(0x79028000u)));
        w[l][2] = _mm_setzero_si128();
        w[l][3] = _mm_set_epi32(0, 0, 0, (64 + 30) * 8);
      }
      abcd[l] = ipadAbcd[l];
      e[l] = ipadE[l];
    }
    ShaCompressRegs<L>(abcd, e, w);
    _Pragma("GCC unroll 8") for (size_t l = 0; l < L; ++l) {
      DigestBlock(abcd[l], e[l], w[l]);
      abcd[l] = opadAbcd[l];
      e[l] = opadE[l];
    }
    ShaCompressRegs<L>(abcd, e, w);
    _Pragma("GCC unroll 8") for (size_t l = 0; l < L; ++l) {
      alignas(16) uint8_t t[32];
      _mm_store_si128(reinterpret_cast<__m128i*>(t), ReverseBytes(abcd[l]));
      _mm_store_si128(reinterpret_cast<__m128i*>(t + 16), ReverseBytes(e[l]));
      // Reversed, E's bytes come first in the second half.
      uint8_t* out = outs[l] + (round - 1) * 20;
      const size_t take = std::min<size_t>(20, outLen - size_t(round - 1) * 20);
      std::memcpy(out, t, std::min<size_t>(16, take));
      if (take > 16) std::memcpy(out + 16, t + 16, take - 16);
      Wipe(t, sizeof t);
      t1Abcd[l] = abcd[l];
      t1E[l] = e[l];
    }
  }
}

#undef TARV_SHA_TARGET
#undef TARV_SHA_INLINE

bool ShaSupported() {
  static const bool yes =
      __builtin_cpu_supports("sha") && __builtin_cpu_supports("ssse3") && __builtin_cpu_supports("sse4.1");
  return yes;
}

// OpenSSL's own compression (the low-level call is deprecated in OpenSSL 3, not removed).
void PortableCompress(Sha1State& st, const Sha1Block& blk) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  SHA_CTX c{};
  c.h0 = st[0];
  c.h1 = st[1];
  c.h2 = st[2];
  c.h3 = st[3];
  c.h4 = st[4];
  SHA1_Transform(&c, blk.data());
  st = {c.h0, c.h1, c.h2, c.h3, c.h4};
#pragma GCC diagnostic pop
}

}  // namespace

bool FastSubkeys(const Sha1State& saltInner, const Sha1State& saltOuter,
                 std::span<const std::span<const uint8_t>> secrets, size_t outLen, uint8_t* const* outs) {
  if (!ShaSupported() || outLen > 32) return false;
  for (auto s : secrets) {
    if (s.size() > 55) return false;
  }
  size_t i = 0;
  const size_t n = secrets.size();
  for (; i + kShaLanes <= n; i += kShaLanes)
    SubkeysShaNi<kShaLanes>(saltInner, saltOuter, &secrets[i], outLen, outs + i);
  if (i + 2 <= n) {
    SubkeysShaNi<2>(saltInner, saltOuter, &secrets[i], outLen, outs + i);
    i += 2;
  }
  if (i < n) SubkeysShaNi<1>(saltInner, saltOuter, &secrets[i], outLen, outs + i);
  return true;
}

namespace {

uint32_t Le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint64_t Le64(const uint8_t* p) { return uint64_t(Le32(p)) | uint64_t(Le32(p + 4)) << 32; }
void PutLe64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}
uint32_t Rotl(uint32_t x, int n) { return x << n | x >> (32 - n); }

// One ChaCha20 block of the key, counter and nonce (RFC 8439, 2.3).
void ChaChaBlock(const uint8_t* key, uint32_t counter, const uint8_t* nonce, uint8_t* out) {
  uint32_t s[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (int i = 0; i < 8; ++i) s[4 + i] = Le32(key + 4 * i);
  s[12] = counter;
  for (int i = 0; i < 3; ++i) s[13 + i] = Le32(nonce + 4 * i);
  uint32_t x[16];
  std::memcpy(x, s, sizeof x);
  const auto quarter = [&x](int a, int b, int c, int d) {
    x[a] += x[b], x[d] = Rotl(x[d] ^ x[a], 16);
    x[c] += x[d], x[b] = Rotl(x[b] ^ x[c], 12);
    x[a] += x[b], x[d] = Rotl(x[d] ^ x[a], 8);
    x[c] += x[d], x[b] = Rotl(x[b] ^ x[c], 7);
  };
  for (int i = 0; i < 10; ++i) {
    quarter(0, 4, 8, 12), quarter(1, 5, 9, 13), quarter(2, 6, 10, 14), quarter(3, 7, 11, 15);
    quarter(0, 5, 10, 15), quarter(1, 6, 11, 12), quarter(2, 7, 8, 13), quarter(3, 4, 9, 14);
  }
  for (int i = 0; i < 16; ++i) {
    const uint32_t v = x[i] + s[i];
    out[4 * i] = uint8_t(v), out[4 * i + 1] = uint8_t(v >> 8), out[4 * i + 2] = uint8_t(v >> 16),
            out[4 * i + 3] = uint8_t(v >> 24);
  }
  Wipe(x, sizeof x);
  Wipe(s, sizeof s);
}

// Poly1305 (RFC 8439, 2.5) in three limbs of 44, 44 and 42 bits, fed whole 16-byte blocks.
class Poly1305 {
 public:
  explicit Poly1305(const uint8_t* key) {
    const uint64_t t0 = Le64(key), t1 = Le64(key + 8);
    r0_ = t0 & 0xffc0fffffffULL;
    r1_ = ((t0 >> 44) | (t1 << 20)) & 0xfffffc0ffffULL;
    r2_ = (t1 >> 24) & 0x00ffffffc0fULL;
    s1_ = r1_ * (5 << 2);
    s2_ = r2_ * (5 << 2);
    pad0_ = Le64(key + 16);
    pad1_ = Le64(key + 24);
  }
  ~Poly1305() { Wipe(this, sizeof *this); }

  void Block(const uint8_t* m) {
    using u128 = unsigned __int128;
    const uint64_t t0 = Le64(m), t1 = Le64(m + 8);
    h0_ += t0 & kMask44;
    h1_ += ((t0 >> 44) | (t1 << 20)) & kMask44;
    h2_ += ((t1 >> 24) & kMask42) | (uint64_t(1) << 40);
    const u128 d0 = u128(h0_) * r0_ + u128(h1_) * s2_ + u128(h2_) * s1_;
    u128 d1 = u128(h0_) * r1_ + u128(h1_) * r0_ + u128(h2_) * s2_;
    u128 d2 = u128(h0_) * r2_ + u128(h1_) * r1_ + u128(h2_) * r0_;
    uint64_t c = uint64_t(d0 >> 44);
    h0_ = uint64_t(d0) & kMask44;
    d1 += c;
    c = uint64_t(d1 >> 44);
    h1_ = uint64_t(d1) & kMask44;
    d2 += c;
    c = uint64_t(d2 >> 42);
    h2_ = uint64_t(d2) & kMask42;
    h0_ += c * 5;
    c = h0_ >> 44;
    h0_ &= kMask44;
    h1_ += c;
  }
  // Blocks of data, the last padded with zeros (the AEAD's padding, not Poly1305's own).
  void Padded(const uint8_t* p, size_t n) {
    for (; n >= 16; p += 16, n -= 16) Block(p);
    if (n) {
      uint8_t last[16] = {};
      std::memcpy(last, p, n);
      Block(last);
    }
  }
  void Tag(uint8_t* out) {
    // Carried twice, h is reduced but for at most one subtraction of p.
    for (int pass = 0; pass < 2; ++pass) {
      uint64_t carry = h1_ >> 44;
      h1_ &= kMask44;
      h2_ += carry;
      carry = h2_ >> 42;
      h2_ &= kMask42;
      h0_ += carry * 5;
      carry = h0_ >> 44;
      h0_ &= kMask44;
      h1_ += carry;
    }
    uint64_t c;
    // h - p, taken when it does not go below zero.
    uint64_t g0 = h0_ + 5;
    c = g0 >> 44;
    g0 &= kMask44;
    uint64_t g1 = h1_ + c;
    c = g1 >> 44;
    g1 &= kMask44;
    uint64_t g2 = h2_ + c - (uint64_t(1) << 42);
    c = (g2 >> 63) - 1;
    g0 &= c, g1 &= c, g2 &= c;
    c = ~c;
    h0_ = (h0_ & c) | g0, h1_ = (h1_ & c) | g1, h2_ = (h2_ & c) | g2;
    h0_ += pad0_ & kMask44;
    c = h0_ >> 44;
    h0_ &= kMask44;
    h1_ += (((pad0_ >> 44) | (pad1_ << 20)) & kMask44) + c;
    c = h1_ >> 44;
    h1_ &= kMask44;
    h2_ += ((pad1_ >> 24) & kMask42) + c;
    h2_ &= kMask42;
    PutLe64(out, h0_ | (h1_ << 44));
    PutLe64(out + 8, (h1_ >> 20) | (h2_ << 24));
  }

 private:
  static constexpr uint64_t kMask44 = 0xfffffffffffULL;
  static constexpr uint64_t kMask42 = 0x3ffffffffffULL;
  uint64_t r0_, r1_, r2_, s1_, s2_, pad0_, pad1_;
  uint64_t h0_ = 0, h1_ = 0, h2_ = 0;
};

// Plaintexts up to this long are decrypted here; longer ones by OpenSSL's vector code, once, after the tag.
constexpr size_t kChaChaDecryptHere = 256;

#define TARV_AVX2_TARGET __attribute__((target("avx2")))
#define TARV_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline

TARV_AVX2_INLINE __m256i Rotl256(__m256i x, int n) {
  return _mm256_or_si256(_mm256_slli_epi32(x, n), _mm256_srli_epi32(x, 32 - n));
}

TARV_AVX2_INLINE void Quarter8(__m256i* x, int a, int b, int c, int d, __m256i rot16, __m256i rot8) {
  x[a] = _mm256_add_epi32(x[a], x[b]), x[d] = _mm256_shuffle_epi8(_mm256_xor_si256(x[d], x[a]), rot16);
  x[c] = _mm256_add_epi32(x[c], x[d]), x[b] = Rotl256(_mm256_xor_si256(x[b], x[c]), 12);
  x[a] = _mm256_add_epi32(x[a], x[b]), x[d] = _mm256_shuffle_epi8(_mm256_xor_si256(x[d], x[a]), rot8);
  x[c] = _mm256_add_epi32(x[c], x[d]), x[b] = Rotl256(_mm256_xor_si256(x[b], x[c]), 7);
}

// Block 0 of eight keys under one nonce, one key per 32-bit lane: the first eight words of each go to polyKeys.
TARV_AVX2_TARGET void ChaChaBlock0x8(const uint8_t* const* keys, const uint8_t* nonce,
                                     std::array<uint8_t, 32>* polyKeys) {
  const __m256i rot16 = _mm256_set_epi8(13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2, 13, 12, 15, 14, 9, 8, 11,
                                        10, 5, 4, 7, 6, 1, 0, 3, 2);
  const __m256i rot8 = _mm256_set_epi8(14, 13, 12, 15, 10, 9, 8, 11, 6, 5, 4, 7, 2, 1, 0, 3, 14, 13, 12, 15, 10, 9, 8,
                                       11, 6, 5, 4, 7, 2, 1, 0, 3);
  __m256i s[16];
  s[0] = _mm256_set1_epi32(0x61707865);
  s[1] = _mm256_set1_epi32(0x3320646e);
  s[2] = _mm256_set1_epi32(0x79622d32);
  s[3] = _mm256_set1_epi32(0x6b206574);
  for (int i = 0; i < 8; ++i) {
    s[4 + i] = _mm256_set_epi32(int(Le32(keys[7] + 4 * i)), int(Le32(keys[6] + 4 * i)), int(Le32(keys[5] + 4 * i)),
                                int(Le32(keys[4] + 4 * i)), int(Le32(keys[3] + 4 * i)), int(Le32(keys[2] + 4 * i)),
                                int(Le32(keys[1] + 4 * i)), int(Le32(keys[0] + 4 * i)));
  }
  s[12] = _mm256_setzero_si256();
  for (int i = 0; i < 3; ++i) s[13 + i] = _mm256_set1_epi32(int(Le32(nonce + 4 * i)));
  __m256i x[16];
  for (int i = 0; i < 16; ++i) x[i] = s[i];
  for (int i = 0; i < 10; ++i) {
    Quarter8(x, 0, 4, 8, 12, rot16, rot8), Quarter8(x, 1, 5, 9, 13, rot16, rot8);
    Quarter8(x, 2, 6, 10, 14, rot16, rot8), Quarter8(x, 3, 7, 11, 15, rot16, rot8);
    Quarter8(x, 0, 5, 10, 15, rot16, rot8), Quarter8(x, 1, 6, 11, 12, rot16, rot8);
    Quarter8(x, 2, 7, 8, 13, rot16, rot8), Quarter8(x, 3, 4, 9, 14, rot16, rot8);
  }
  alignas(32) uint32_t words[8][8];  // words[i][lane]
  for (int i = 0; i < 8; ++i) {
    _mm256_store_si256(reinterpret_cast<__m256i*>(words[i]), _mm256_add_epi32(x[i], s[i]));
  }
  for (int l = 0; l < 8; ++l) {
    for (int i = 0; i < 8; ++i) {
      const uint32_t v = words[i][l];
      uint8_t* p = polyKeys[l].data() + 4 * i;
      p[0] = uint8_t(v), p[1] = uint8_t(v >> 8), p[2] = uint8_t(v >> 16), p[3] = uint8_t(v >> 24);
    }
  }
  Wipe(words, sizeof words);
  Wipe(x, sizeof x);
  Wipe(s, sizeof s);
}

#undef TARV_AVX2_TARGET
#undef TARV_AVX2_INLINE

bool Avx2Supported() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

}  // namespace

void ChaChaPolyKeys(std::span<const uint8_t* const> keys, std::span<const uint8_t, 12> nonce,
                    std::span<std::array<uint8_t, 32>> polyKeys) {
  const size_t n = std::min(keys.size(), polyKeys.size());
  size_t i = 0;
  if (Avx2Supported()) {
    for (; i < n; i += 8) {
      const uint8_t* lane[8];
      std::array<uint8_t, 32> out[8];
      for (size_t l = 0; l < 8; ++l) lane[l] = keys[i + l < n ? i + l : i];
      ChaChaBlock0x8(lane, nonce.data(), out);
      for (size_t l = 0; l < 8 && i + l < n; ++l) polyKeys[i + l] = out[l];
      Wipe(out, sizeof out);
    }
    return;
  }
  for (; i < n; ++i) {
    uint8_t block[64];
    ChaChaBlock(keys[i], 0, nonce.data(), block);
    std::memcpy(polyKeys[i].data(), block, 32);
    Wipe(block, sizeof block);
  }
}

std::optional<bool> ChaChaPolyOpenWithPolyKey(std::span<const uint8_t, 32> key, std::span<const uint8_t, 32> polyKey,
                                              std::span<const uint8_t, 12> nonce, std::span<const uint8_t> sealed,
                                              uint8_t* out) {
  if (sealed.size() < 16) return false;
  const size_t n = sealed.size() - 16;
  uint8_t tag[16];
  {
    Poly1305 mac(polyKey.data());
    mac.Padded(sealed.data(), n);
    uint8_t lengths[16] = {};
    PutLe64(lengths + 8, n);
    mac.Block(lengths);
    mac.Tag(tag);
  }
  if (CRYPTO_memcmp(tag, sealed.data() + n, 16) != 0) return false;
  if (n > kChaChaDecryptHere) return std::nullopt;
  uint8_t block[64];
  for (size_t at = 0; at < n; at += 64) {
    ChaChaBlock(key.data(), uint32_t(1 + at / 64), nonce.data(), block);
    const size_t len = std::min<size_t>(64, n - at);
    for (size_t i = 0; i < len; ++i) out[at + i] = sealed[at + i] ^ block[i];
  }
  Wipe(block, sizeof block);
  return true;
}

std::optional<bool> FastChaChaPolyOpen(std::span<const uint8_t, 32> key, std::span<const uint8_t, 12> nonce,
                                       std::span<const uint8_t> sealed, uint8_t* out) {
  uint8_t block[64];
  ChaChaBlock(key.data(), 0, nonce.data(), block);
  auto opened = ChaChaPolyOpenWithPolyKey(key, std::span<const uint8_t, 32>(block, 32), nonce, sealed, out);
  Wipe(block, sizeof block);
  return opened;
}

void Sha1CompressMany(std::span<Sha1State> states, std::span<const Sha1Block> blocks) {
  const size_t n = std::min(states.size(), blocks.size());
  if (!ShaSupported()) {
    for (size_t i = 0; i < n; ++i) PortableCompress(states[i], blocks[i]);
    return;
  }
  size_t i = 0;
  for (; i + kShaLanes <= n; i += kShaLanes) ShaCompress<kShaLanes>(&states[i], &blocks[i]);
  if (i + 2 <= n) {
    ShaCompress<2>(&states[i], &blocks[i]);
    i += 2;
  }
  if (i < n) ShaCompress<1>(&states[i], &blocks[i]);
}

bool FastGcmVerifyMany(std::span<const uint8_t* const> keys, size_t keySize, std::span<const uint8_t, 12> nonce,
                       std::span<const uint8_t> sealed, bool* ok) {
  if (!Supported() || (keySize != 16 && keySize != 24 && keySize != 32) || sealed.size() < 16) return false;
  for (size_t i = 0; i < keys.size(); i += kMaxGcmBatch) {
    VerifyMany(keys.data() + i, std::min(kMaxGcmBatch, keys.size() - i), keySize, nonce, sealed, ok + i);
  }
  return true;
}

std::optional<bool> FastGcmOpen(std::span<const uint8_t> key, std::span<const uint8_t, 12> nonce,
                                std::span<const uint8_t> sealed, uint8_t* out) {
  if (!Supported() || (key.size() != 16 && key.size() != 24 && key.size() != 32) || sealed.size() < 16) {
    return std::nullopt;
  }
  __m128i ks[15];
  int rounds;
  if (key.size() == 16) {
    Expand128(key.data(), ks);
    rounds = 10;
  } else if (key.size() == 24) {
    Expand192(key.data(), ks);
    rounds = 12;
  } else {
    Expand256(key.data(), ks);
    rounds = 14;
  }
  const bool ok = Open(ks, rounds, nonce, sealed, out);
  Wipe(ks, sizeof ks);
  return ok;
}

}  // namespace tarv::server::shadowsocks
