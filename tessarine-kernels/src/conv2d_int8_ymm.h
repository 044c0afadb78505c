// The requantising store and the packed-chunk addressing of the int8 convolution's two 256-bit tile
// forms, included by conv2d_int8_avx2.cpp (AVX2) and conv2d_int8_avx_vnni.cpp (AVX-VNNI): each value
// requantised as the 512-bit tiles do, so every form writes the same bits. Not a header for any other
// file.
#pragma once

#include <immintrin.h>

#include "conv2d_int8_kernels.h"
#include "isa_forms.h"

namespace tessarine_kernels::detail {
namespace {

// Channel e's 8 exact sums at column `pos`, requantised as the 512-bit tiles do: one fused multiply-add.
TK_TARGET_AVX2 inline void requant_exact(const ConvRequant& rq, std::size_t e, std::size_t pos, __m256i exact) {
  __m256 v = _mm256_fmadd_ps(_mm256_cvtepi32_ps(exact), _mm256_set1_ps(rq.combined[e]), _mm256_set1_ps(rq.folded[e]));
  if (rq.relu) v = _mm256_max_ps(v, _mm256_setzero_ps());
  if (!rq.q) {
    _mm256_storeu_ps(rq.f32 + e * rq.plane + pos, v);
    return;
  }
  __m256 t = _mm256_div_ps(v, _mm256_set1_ps(rq.q_scale));
  // Every level beyond +-256 saturates; bounding t keeps the conversion in range.
  t = _mm256_max_ps(_mm256_min_ps(t, _mm256_set1_ps(256.0f)), _mm256_set1_ps(-256.0f));
  const __m256i sign = _mm256_set1_epi32(static_cast<int>(0x80000000u));
  const __m256 rounder = _mm256_castsi256_ps(
      _mm256_or_si256(_mm256_castps_si256(_mm256_set1_ps(0.5f)), _mm256_and_si256(_mm256_castps_si256(t), sign)));
  const __m256i level = _mm256_add_epi32(_mm256_cvttps_epi32(_mm256_add_ps(t, rounder)), _mm256_set1_epi32(rq.q_zero));
  const __m256i clamped = _mm256_min_epi32(_mm256_max_epi32(level, _mm256_set1_epi32(-128)), _mm256_set1_epi32(127));
  const __m128i words = _mm_packs_epi32(_mm256_castsi256_si128(clamped), _mm256_extracti128_si256(clamped, 1));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(rq.q + e * rq.plane + pos), _mm_packs_epi16(words, words));
}

// The same from sums of flipped inputs (x + 128).
TK_TARGET_AVX2 inline void requant_store(const ConvRequant& rq, std::size_t e, std::size_t pos, __m256i acc) {
  requant_exact(rq, e, pos, _mm256_sub_epi32(acc, _mm256_set1_epi32(128 * rq.row_sums[e])));
}

// Columns 8h..8h+7 of 4 taps in the packed layout: 16-column groups of 64 bytes, 8 columns a half.
inline const std::uint8_t* half_at(const PackedChunk& chunk, std::size_t j, std::size_t h) {
  return chunk.data + j * 4 * chunk.width + (h / 2) * 64 + (h % 2) * 32;
}

}  // namespace
}  // namespace tessarine_kernels::detail
