// AVX2 forms of the quantiser loops (the LSTM's activation quantiser, the convolutions' ReLU-and-
// quantise and input quantiser), 8 lanes at a time with the 16-lane forms' operations, so both write
// the same levels; called only when the processor has AVX2.
#include <immintrin.h>

#include "isa_forms.h"
#include "quantize_kernels.h"

namespace tessarine_kernels::detail {
namespace {

// roundf in 8 lanes: the truncation, one further away from zero when the dropped part is at least a
// half (v - trunc(v) is exact).
TK_TARGET_AVX2 inline __m256 round_half_away(__m256 v) {
  const __m256 sign = _mm256_castsi256_ps(_mm256_set1_epi32(static_cast<int>(0x80000000u)));
  const __m256 t = _mm256_round_ps(v, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
  const __m256 dropped = _mm256_andnot_ps(sign, _mm256_sub_ps(v, t));
  const __m256 away = _mm256_cmp_ps(dropped, _mm256_set1_ps(0.5f), _CMP_GE_OQ);
  const __m256 step = _mm256_or_ps(_mm256_set1_ps(1.0f), _mm256_and_ps(v, sign));
  return _mm256_add_ps(t, _mm256_and_ps(away, step));
}

// The low byte of each 32-bit lane (a level already within -128 .. 255), as 8 bytes at dest.
TK_TARGET_AVX2 inline void store_low_bytes(__m256i levels, void* dest) {
  const __m256i bytes = _mm256_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 4, 8, 12, -1,
                                         -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m256i halves = _mm256_setr_epi32(0, 4, 1, 1, 1, 1, 1, 1);
  const __m256i packed = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(levels, bytes), halves);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(dest), _mm256_castsi256_si128(packed));
}

}  // namespace

TK_TARGET_AVX2 std::size_t quantize_u8_around_128_avx2(const float* x, std::size_t n, float scale, std::uint8_t* dest) {
  const std::size_t full = n / 8 * 8;
  const __m256 s = _mm256_set1_ps(scale);
  const __m256 offset = _mm256_set1_ps(128.0f);
  const __m256 lo = _mm256_setzero_ps(), hi = _mm256_set1_ps(255.0f);
  for (std::size_t i = 0; i < full; i += 8) {
    const __m256 v = _mm256_add_ps(_mm256_div_ps(_mm256_loadu_ps(x + i), s), offset);
    __m256 level = _mm256_min_ps(_mm256_max_ps(round_half_away(v), lo), hi);
    level = _mm256_blendv_ps(level, offset, _mm256_cmp_ps(v, v, _CMP_UNORD_Q));
    store_low_bytes(_mm256_cvtps_epi32(level), dest + i);
  }
  return full;
}

TK_TARGET_AVX2 std::size_t relu_quantize_avx2(float* x, const float* r, std::size_t n, float scale, std::int8_t z,
                                       std::int8_t* dest) {
  const std::size_t full = n / 8 * 8;
  const __m256 s = _mm256_set1_ps(scale);
  const __m256 half = _mm256_set1_ps(0.5f);
  const __m256i sign = _mm256_set1_epi32(static_cast<int>(0x80000000u));
  const __m256i zero_point = _mm256_set1_epi32(z);
  const __m256i lo = _mm256_set1_epi32(-128), hi = _mm256_set1_epi32(127);
  for (std::size_t i = 0; i < full; i += 8) {
    __m256 v = _mm256_loadu_ps(x + i);
    if (r) v = _mm256_add_ps(v, _mm256_loadu_ps(r + i));
    // max with 0 as the second operand turns NaN into 0.
    const __m256 y = _mm256_max_ps(v, _mm256_setzero_ps());
    _mm256_storeu_ps(x + i, y);
    // y >= 0; beyond 256 every level saturates, and the conversion stays in range.
    const __m256 q = _mm256_min_ps(_mm256_div_ps(y, s), _mm256_set1_ps(256.0f));
    const __m256 rounder = _mm256_castsi256_ps(
        _mm256_or_si256(_mm256_castps_si256(half), _mm256_and_si256(_mm256_castps_si256(q), sign)));
    const __m256i level = _mm256_cvttps_epi32(_mm256_add_ps(q, rounder));
    store_low_bytes(_mm256_min_epi32(_mm256_max_epi32(_mm256_add_epi32(level, zero_point), lo), hi), dest + i);
  }
  return full;
}

TK_TARGET_AVX2 std::size_t quantize_exact_avx2(const float* x, std::size_t n, float scale, std::int8_t z, std::int8_t* dest) {
  const std::size_t full = n / 8 * 8;
  const __m256 s = _mm256_set1_ps(scale);
  const __m256 zero_point = _mm256_set1_ps(static_cast<float>(z));
  const __m256 lo = _mm256_set1_ps(-128.0f), hi = _mm256_set1_ps(127.0f);
  for (std::size_t i = 0; i < full; i += 8) {
    const __m256 v = _mm256_div_ps(_mm256_loadu_ps(x + i), s);
    __m256 level = _mm256_min_ps(_mm256_max_ps(_mm256_add_ps(round_half_away(v), zero_point), lo), hi);
    level = _mm256_blendv_ps(level, zero_point, _mm256_cmp_ps(v, v, _CMP_UNORD_Q));
    store_low_bytes(_mm256_cvtps_epi32(level), dest + i);
  }
  return full;
}

}  // namespace tessarine_kernels::detail
