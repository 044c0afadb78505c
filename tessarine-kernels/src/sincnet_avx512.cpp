// The lowered convolutions' product in 512-bit registers, reading the column matrix's rows where they
// already lie in the input (each row is a shifted run of one input phase) instead of from a copy.
// Tiles of 4 output channels by 6 x 16 positions keep 24 accumulators in registers while the rows go
// by in order; separate multiplies and adds keep the direct product's bits.
#include <immintrin.h>

#include "sincnet_kernels.h"

// GCC 12 reads the intrinsics' deliberately undefined pass-through operand as uninitialised.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace tessarine_kernels::detail {
namespace {

#define TK_AVX512 __attribute__((target("avx512f")))

constexpr std::size_t kLanes = 16;

// Channels o0 .. o0 + Channels - 1 by Groups x 16 positions from q0; the last group may be partial
// (`last` lanes of it, 1 .. 16).
template <std::size_t Channels, std::size_t Groups>
TK_AVX512 inline void tile(const float* const* rows, std::size_t row_count, const float* w_t, const float* bias,
                           std::size_t cout, std::size_t o0, std::size_t q0, std::size_t last, float* out,
                           std::size_t out_stride) {
  const __mmask16 tail = static_cast<__mmask16>((1u << last) - 1u);
  __m512 acc[Channels][Groups];
#pragma GCC unroll 8
  for (std::size_t c = 0; c < Channels; ++c)
#pragma GCC unroll 8
    for (std::size_t g = 0; g < Groups; ++g) acc[c][g] = _mm512_set1_ps(bias[o0 + c]);
  for (std::size_t r = 0; r < row_count; ++r) {
    const float* row = rows[r] + q0;
    __m512 x[Groups];
#pragma GCC unroll 8
    for (std::size_t g = 0; g + 1 < Groups; ++g) x[g] = _mm512_loadu_ps(row + g * kLanes);
    x[Groups - 1] = _mm512_maskz_loadu_ps(tail, row + (Groups - 1) * kLanes);
    const float* w = w_t + r * cout + o0;
#pragma GCC unroll 8
    for (std::size_t c = 0; c < Channels; ++c) {
      const __m512 wc = _mm512_set1_ps(w[c]);
#pragma GCC unroll 8
      for (std::size_t g = 0; g < Groups; ++g) acc[c][g] = _mm512_add_ps(_mm512_mul_ps(x[g], wc), acc[c][g]);
    }
  }
#pragma GCC unroll 8
  for (std::size_t c = 0; c < Channels; ++c) {
    float* dst = out + (o0 + c) * out_stride + q0;
#pragma GCC unroll 8
    for (std::size_t g = 0; g + 1 < Groups; ++g) _mm512_storeu_ps(dst + g * kLanes, acc[c][g]);
    _mm512_mask_storeu_ps(dst + (Groups - 1) * kLanes, tail, acc[c][Groups - 1]);
  }
}

template <std::size_t Groups>
TK_AVX512 inline void channels(const float* const* rows, std::size_t row_count, const float* w_t, const float* bias,
                               std::size_t cout, std::size_t q0, std::size_t last, float* out, std::size_t out_stride) {
  std::size_t o = 0;
  for (; o + 4 <= cout; o += 4) tile<4, Groups>(rows, row_count, w_t, bias, cout, o, q0, last, out, out_stride);
  for (; o < cout; ++o) tile<1, Groups>(rows, row_count, w_t, bias, cout, o, q0, last, out, out_stride);
}

}  // namespace

TK_AVX512 void rows_product_avx512(const float* const* rows, std::size_t row_count, const float* w_t,
                                   const float* bias, std::size_t cout, std::size_t width, float* out,
                                   std::size_t out_stride) {
  constexpr std::size_t kWide = 6;
  std::size_t q = 0;
  for (; q + kWide * kLanes <= width; q += kWide * kLanes) {
    channels<kWide>(rows, row_count, w_t, bias, cout, q, kLanes, out, out_stride);
  }
  for (; q < width; q += kLanes) {
    const std::size_t left = width - q;
    channels<1>(rows, row_count, w_t, bias, cout, q, left < kLanes ? left : kLanes, out, out_stride);
  }
}

}  // namespace tessarine_kernels::detail
