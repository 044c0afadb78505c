// AVX2 form of the LSTM's activation quantiser; called only when the processor has AVX2.
#include <immintrin.h>

#include "quantize_kernels.h"

namespace tessarine_kernels::detail {
namespace {

#define TK_AVX2 __attribute__((target("avx2")))

// roundf in 8 lanes: the truncation, one further away from zero when the dropped part is at least a
// half (v - trunc(v) is exact).
TK_AVX2 inline __m256 round_half_away(__m256 v) {
  const __m256 sign = _mm256_castsi256_ps(_mm256_set1_epi32(static_cast<int>(0x80000000u)));
  const __m256 t = _mm256_round_ps(v, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
  const __m256 dropped = _mm256_andnot_ps(sign, _mm256_sub_ps(v, t));
  const __m256 away = _mm256_cmp_ps(dropped, _mm256_set1_ps(0.5f), _CMP_GE_OQ);
  const __m256 step = _mm256_or_ps(_mm256_set1_ps(1.0f), _mm256_and_ps(v, sign));
  return _mm256_add_ps(t, _mm256_and_ps(away, step));
}

}  // namespace

TK_AVX2 std::size_t quantize_u8_around_128_avx2(const float* x, std::size_t n, float scale, std::uint8_t* dest) {
  const std::size_t full = n / 8 * 8;
  const __m256 s = _mm256_set1_ps(scale);
  const __m256 offset = _mm256_set1_ps(128.0f);
  const __m256 lo = _mm256_setzero_ps(), hi = _mm256_set1_ps(255.0f);
  // The low byte of each 32-bit lane, gathered into the first 8 bytes.
  const __m256i bytes = _mm256_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 4, 8, 12, -1,
                                         -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m256i halves = _mm256_setr_epi32(0, 4, 1, 1, 1, 1, 1, 1);
  for (std::size_t i = 0; i < full; i += 8) {
    const __m256 v = _mm256_add_ps(_mm256_div_ps(_mm256_loadu_ps(x + i), s), offset);
    __m256 level = _mm256_min_ps(_mm256_max_ps(round_half_away(v), lo), hi);
    level = _mm256_blendv_ps(level, offset, _mm256_cmp_ps(v, v, _CMP_UNORD_Q));
    const __m256i packed = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(_mm256_cvtps_epi32(level), bytes), halves);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dest + i), _mm256_castsi256_si128(packed));
  }
  return full;
}

}  // namespace tessarine_kernels::detail
