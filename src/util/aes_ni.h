// AES-NI steps shared by the trial decryptions (Shadowsocks' AES-GCM, VMess's AEAD authentication IDs). A file
// that includes this is built without the precompiled header (CMakeLists.txt): unoptimised with it, the
// intrinsics take their function forms, whose shift counts are then no immediates.
#pragma once

#include <immintrin.h>

namespace tarv::util::aesni {

#define TARV_AESNI_INLINE __attribute__((target("aes,sse4.1"), always_inline)) inline

// Each word of the next round key: the previous key's words xored up to it, then the assist word.
TARV_AESNI_INLINE __m128i ExpandWith(__m128i key, __m128i assistWord) {
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  return _mm_xor_si128(key, assistWord);
}

// A round key from the one before (AES-128) or two before (AES-256, even keys): RotWord, SubWord and rcon, from
// `assist` = _mm_aeskeygenassist_si128(previous, rcon).
TARV_AESNI_INLINE __m128i NextRoundKey(__m128i key, __m128i assist) {
  return ExpandWith(key, _mm_shuffle_epi32(assist, 0xff));
}

#undef TARV_AESNI_INLINE

}  // namespace tarv::util::aesni
