// The lowered convolutions' product in 256-bit registers, reading the column matrix's rows where they
// lie in the input, as the 512-bit form does: tiles of 6 output channels by 2 x 8 positions keep 12
// accumulators in registers while the rows go by in order, each row's term one fused multiply-add where
// the tiles' product is left to a matrix library (separate multiplies and adds cost a sixth of the
// speed without AVX-512), each product rounded before its addition where it is the direct product.
// Also the instance norm's and the leaky ReLU's 8-wide loops.
#include <immintrin.h>

#include "isa_forms.h"
#include "sincnet_kernels.h"

namespace tessarine_kernels::detail {
namespace {

constexpr std::size_t kLanes = 8;

// Lanes on for the first `count` (0 .. 8) of 8.
TK_TARGET_AVX2 inline __m256i first_lanes(std::size_t count) {
  alignas(32) static constexpr int kLaneOn[16] = {-1, -1, -1, -1, -1, -1, -1, -1, 0, 0, 0, 0, 0, 0, 0, 0};
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kLaneOn + kLanes - count));
}

// Channels o0 .. o0 + Channels - 1 by Groups x 8 positions from q0: bias, then each row's term (fused
// or not) in row order. With Masked the last group covers the lanes of `tail` only; full tiles take plain loads and
// stores, which issue faster than the masked ones.
template <std::size_t Channels, std::size_t Groups, bool Masked, bool Fused>
TK_TARGET_AVX2 inline void tile(const float* const* rows, std::size_t row_count, const float* w_t, const float* bias,
                         std::size_t cout, std::size_t o0, std::size_t q0, __m256i tail, float* out,
                         std::size_t out_stride) {
  __m256 acc[Channels][Groups];
#pragma GCC unroll 8
  for (std::size_t c = 0; c < Channels; ++c)
#pragma GCC unroll 8
    for (std::size_t g = 0; g < Groups; ++g) acc[c][g] = _mm256_set1_ps(bias[o0 + c]);
  // Two rows a pass halve the loop's own instructions, which compete with the arithmetic for issue.
#pragma GCC unroll 2
  for (std::size_t r = 0; r < row_count; ++r) {
    const float* row = rows[r] + q0;
    __m256 x[Groups];
#pragma GCC unroll 8
    for (std::size_t g = 0; g + 1 < Groups; ++g) x[g] = _mm256_loadu_ps(row + g * kLanes);
    x[Groups - 1] = Masked ? _mm256_maskload_ps(row + (Groups - 1) * kLanes, tail)
                           : _mm256_loadu_ps(row + (Groups - 1) * kLanes);
    const float* w = w_t + r * cout + o0;
#pragma GCC unroll 8
    for (std::size_t c = 0; c < Channels; ++c) {
      const __m256 wc = _mm256_broadcast_ss(w + c);
#pragma GCC unroll 8
      for (std::size_t g = 0; g < Groups; ++g) {
        acc[c][g] = Fused ? _mm256_fmadd_ps(x[g], wc, acc[c][g]) : _mm256_add_ps(_mm256_mul_ps(x[g], wc), acc[c][g]);
      }
    }
  }
#pragma GCC unroll 8
  for (std::size_t c = 0; c < Channels; ++c) {
    float* dst = out + (o0 + c) * out_stride + q0;
#pragma GCC unroll 8
    for (std::size_t g = 0; g + 1 < Groups; ++g) _mm256_storeu_ps(dst + g * kLanes, acc[c][g]);
    if (Masked) {
      _mm256_maskstore_ps(dst + (Groups - 1) * kLanes, tail, acc[c][Groups - 1]);
    } else {
      _mm256_storeu_ps(dst + (Groups - 1) * kLanes, acc[c][Groups - 1]);
    }
  }
}

template <std::size_t Groups, bool Masked, bool Fused>
TK_TARGET_AVX2 inline void channels(const float* const* rows, std::size_t row_count, const float* w_t, const float* bias,
                             std::size_t cout, std::size_t q0, __m256i tail, float* out, std::size_t out_stride) {
  std::size_t o = 0;
  for (; o + 6 <= cout; o += 6) {
    tile<6, Groups, Masked, Fused>(rows, row_count, w_t, bias, cout, o, q0, tail, out, out_stride);
  }
  if (o + 4 <= cout) {
    tile<4, Groups, Masked, Fused>(rows, row_count, w_t, bias, cout, o, q0, tail, out, out_stride);
    o += 4;
  }
  for (; o < cout; ++o) tile<1, Groups, Masked, Fused>(rows, row_count, w_t, bias, cout, o, q0, tail, out, out_stride);
}

// The leaky ReLU of the network's front and linear layers: 0.01 v where v < 0 (NaN compares false).
TK_TARGET_AVX2 inline __m256 leaky(__m256 v) {
  const __m256 negative = _mm256_cmp_ps(v, _mm256_setzero_ps(), _CMP_LT_OQ);
  return _mm256_blendv_ps(v, _mm256_mul_ps(v, _mm256_set1_ps(0.01f)), negative);
}

template <bool Fused>
TK_TARGET_AVX2 void rows_product(const float* const* rows, std::size_t row_count, const float* w_t, const float* bias,
                          std::size_t cout, std::size_t width, float* out, std::size_t out_stride) {
  // Tiles of 6 channels x 2 groups: 12 accumulators, the 2 row values, a broadcast and a product fill
  // the 16 registers; the loads and broadcasts beside the arithmetic are what bounds the 256-bit issue.
  constexpr std::size_t kWide = 2;
  const __m256i all = first_lanes(kLanes);
  std::size_t q = 0;
  for (; q + kWide * kLanes <= width; q += kWide * kLanes) {
    channels<kWide, false, Fused>(rows, row_count, w_t, bias, cout, q, all, out, out_stride);
  }
  for (; q + kLanes <= width; q += kLanes) {
    channels<1, false, Fused>(rows, row_count, w_t, bias, cout, q, all, out, out_stride);
  }
  if (q < width) channels<1, true, Fused>(rows, row_count, w_t, bias, cout, q, first_lanes(width - q), out, out_stride);
}

}  // namespace

TK_TARGET_AVX2 void rows_product_avx2(const float* const* rows, std::size_t row_count, const float* w_t, const float* bias,
                               std::size_t cout, std::size_t width, float* out, std::size_t out_stride, bool fused) {
  if (fused) {
    rows_product<true>(rows, row_count, w_t, bias, cout, width, out, out_stride);
  } else {
    rows_product<false>(rows, row_count, w_t, bias, cout, width, out, out_stride);
  }
}

TK_TARGET_AVX2 std::size_t normalize_row_avx2(float* row, std::size_t l, float mean, float inv, float scale, float shift,
                                       bool leaky_after) {
  const __m256 m = _mm256_set1_ps(mean), i = _mm256_set1_ps(inv), a = _mm256_set1_ps(scale),
               b = _mm256_set1_ps(shift);
  std::size_t t = 0;
  for (; t + kLanes <= l; t += kLanes) {
    __m256 v = _mm256_loadu_ps(row + t);
    v = _mm256_add_ps(_mm256_mul_ps(_mm256_mul_ps(_mm256_sub_ps(v, m), i), a), b);
    _mm256_storeu_ps(row + t, leaky_after ? leaky(v) : v);
  }
  return t;
}

TK_TARGET_AVX2 std::size_t leaky_relu_avx2(float* values, std::size_t count) {
  std::size_t i = 0;
  for (; i + kLanes <= count; i += kLanes) _mm256_storeu_ps(values + i, leaky(_mm256_loadu_ps(values + i)));
  return i;
}

}  // namespace tessarine_kernels::detail
