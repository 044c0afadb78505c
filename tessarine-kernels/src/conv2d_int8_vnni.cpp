// The int8 convolution engine's AVX-512 VNNI kernels: the 4 x 16 tiles with their fused
// requantisation, and the dot product of the single-column kernel (the chunks they read are packed by
// conv2d_int8_avx2.cpp's packer, which every processor with these tiles can run). Only called when the
// processor has AVX-512 F, BW, VL and VNNI.
#include <immintrin.h>

#include <cstring>

#include "conv2d_int8_kernels.h"
#include "isa_forms.h"

// GCC 12 reads the intrinsics' deliberately undefined pass-through operand as uninitialised.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

namespace tessarine_kernels::detail {
namespace {

// Channel e's 16 sums of one tile, requantised and stored at column `pos` of its plane.
TK_TARGET_AVX512_VNNI inline void requant_store(const ConvRequant& rq, std::size_t e, std::size_t pos, __m512i acc) {
  const __m512i exact = _mm512_sub_epi32(acc, _mm512_set1_epi32(128 * rq.row_sums[e]));
  __m512 v = _mm512_fmadd_ps(_mm512_cvtepi32_ps(exact), _mm512_set1_ps(rq.combined[e]), _mm512_set1_ps(rq.folded[e]));
  if (rq.relu) v = _mm512_max_ps(v, _mm512_setzero_ps());
  if (!rq.q) {
    _mm512_storeu_ps(rq.f32 + e * rq.plane + pos, v);
    return;
  }
  __m512 t = _mm512_div_ps(v, _mm512_set1_ps(rq.q_scale));
  // Every level beyond +-256 saturates; bounding t keeps the conversion in range.
  t = _mm512_max_ps(_mm512_min_ps(t, _mm512_set1_ps(256.0f)), _mm512_set1_ps(-256.0f));
  const __m512i sign = _mm512_set1_epi32(static_cast<int>(0x80000000u));
  const __m512 rounder =
      _mm512_castsi512_ps(_mm512_or_si512(_mm512_castps_si512(_mm512_set1_ps(0.5f)),
                                          _mm512_and_si512(_mm512_castps_si512(t), sign)));
  const __m512i level = _mm512_add_epi32(_mm512_cvttps_epi32(_mm512_add_ps(t, rounder)), _mm512_set1_epi32(rq.q_zero));
  const __m512i clamped = _mm512_min_epi32(_mm512_max_epi32(level, _mm512_set1_epi32(-128)), _mm512_set1_epi32(127));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(rq.q + e * rq.plane + pos), _mm512_cvtsepi32_epi8(clamped));
}

template <std::size_t Groups>
TK_TARGET_AVX512_VNNI void tile_group(const ConvRequant& rq, const std::int8_t* weights, std::size_t kp,
                               const PackedChunk& chunk, std::size_t e) {
  constexpr std::size_t width = 16 * Groups;
  __m512i acc[4][Groups];
  for (auto& row : acc)
    for (auto& a : row) a = _mm512_setzero_si512();
  const std::int8_t* w0 = weights + e * kp;
  for (std::size_t j = 0; j < kp / 4; ++j) {
    __m512i x[Groups];
    for (std::size_t g = 0; g < Groups; ++g) x[g] = _mm512_loadu_si512(chunk.data + j * 4 * width + g * 64);
    for (std::size_t i = 0; i < 4; ++i) {
      std::int32_t word;
      std::memcpy(&word, w0 + i * kp + 4 * j, sizeof(word));
      const __m512i w = _mm512_set1_epi32(word);
      for (std::size_t g = 0; g < Groups; ++g) acc[i][g] = _mm512_dpbusd_epi32(acc[i][g], x[g], w);
    }
  }
  for (std::size_t i = 0; i < 4; ++i)
    for (std::size_t g = 0; g < Groups; ++g) requant_store(rq, e + i, chunk.pos + 16 * g, acc[i][g]);
}

TK_TARGET_AVX512_VNNI inline std::int32_t reduce(__m512i v) { return _mm512_reduce_add_epi32(v); }

}  // namespace

TK_TARGET_AVX512_VNNI void conv_tiles_vnni(const ConvRequant& rq, const std::int8_t* weights, std::size_t kp,
                                    const PackedChunk* chunks, std::size_t count, std::size_t c_begin,
                                    std::size_t c_end) {
  for (std::size_t e = c_begin; e + 4 <= c_end; e += 4) {
    for (std::size_t i = 0; i < count; ++i) {
      if (chunks[i].width == 32) {
        tile_group<2>(rq, weights, kp, chunks[i], e);
      } else {
        tile_group<1>(rq, weights, kp, chunks[i], e);
      }
    }
  }
}

TK_TARGET_AVX512_VNNI std::int32_t int8_dot_vnni(const std::int8_t* a, const std::int8_t* b, std::size_t n) {
  const __m512i flip = _mm512_set1_epi8(static_cast<char>(0x80));
  const __m512i ones = _mm512_set1_epi8(1);
  __m512i acc = _mm512_setzero_si512(), bsum = _mm512_setzero_si512();
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    const __m512i av = _mm512_xor_si512(_mm512_loadu_si512(a + i), flip);
    const __m512i bv = _mm512_loadu_si512(b + i);
    acc = _mm512_dpbusd_epi32(acc, av, bv);
    bsum = _mm512_dpbusd_epi32(bsum, ones, bv);
  }
  __m128i acc16 = _mm_setzero_si128(), bsum16 = _mm_setzero_si128();
  for (; i + 16 <= n; i += 16) {
    const __m128i av = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i)), _mm512_castsi512_si128(flip));
    const __m128i bv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
    acc16 = _mm_dpbusd_epi32(acc16, av, bv);
    bsum16 = _mm_dpbusd_epi32(bsum16, _mm512_castsi512_si128(ones), bv);
  }
  acc = _mm512_add_epi32(acc, _mm512_zextsi128_si512(acc16));
  bsum = _mm512_add_epi32(bsum, _mm512_zextsi128_si512(bsum16));
  std::int32_t sum = reduce(acc) - 128 * reduce(bsum);
  for (; i < n; ++i) sum += static_cast<std::int32_t>(a[i]) * b[i];
  return sum;
}

}  // namespace tessarine_kernels::detail
