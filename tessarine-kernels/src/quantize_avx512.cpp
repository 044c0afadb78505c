// AVX-512 F/BW/VL form of the ReLU-and-quantise loop; called only when the processor has them.
#include <immintrin.h>

#include "quantize_kernels.h"

// GCC 12 reads the intrinsics' deliberately undefined pass-through operand as uninitialised.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace tessarine_kernels::detail {

__attribute__((target("avx512f,avx512bw,avx512vl"))) std::size_t relu_quantize_wide(
    float* x, const float* r, std::size_t n, float scale, std::int8_t z, std::int8_t* dest) {
  const std::size_t full = n / 16 * 16;
  const __m512 s = _mm512_set1_ps(scale);
  const __m512 half = _mm512_set1_ps(0.5f);
  const __m512i sign = _mm512_set1_epi32(static_cast<int>(0x80000000u));
  const __m512i zero_point = _mm512_set1_epi32(z);
  const __m512i lo = _mm512_set1_epi32(-128), hi = _mm512_set1_epi32(127);
  for (std::size_t i = 0; i < full; i += 16) {
    __m512 v = _mm512_loadu_ps(x + i);
    if (r) v = _mm512_add_ps(v, _mm512_loadu_ps(r + i));
    // max with 0 as the second operand turns NaN into 0.
    const __m512 y = _mm512_max_ps(v, _mm512_setzero_ps());
    _mm512_storeu_ps(x + i, y);
    // y >= 0; beyond 256 every level saturates, and the conversion stays in range.
    const __m512 q = _mm512_min_ps(_mm512_div_ps(y, s), _mm512_set1_ps(256.0f));
    const __m512 rounder = _mm512_castsi512_ps(
        _mm512_or_si512(_mm512_castps_si512(half), _mm512_and_si512(_mm512_castps_si512(q), sign)));
    const __m512i level = _mm512_cvttps_epi32(_mm512_add_ps(q, rounder));
    const __m512i clamped = _mm512_min_epi32(_mm512_max_epi32(_mm512_add_epi32(level, zero_point), lo), hi);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dest + i), _mm512_cvtsepi32_epi8(clamped));
  }
  return full;
}

}  // namespace tessarine_kernels::detail
