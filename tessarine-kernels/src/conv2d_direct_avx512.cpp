// The 512-bit form of the direct f32 convolution's tile (conv2d_direct_kernels.h), for processors with
// AVX-512 F: 8 channels by 48 positions in 24 registers, dropped positions squeezed out by a masked
// compress. The layouts, the splits and the choice of form are in conv2d_direct.cpp.
#include <immintrin.h>

#include "conv2d_direct_kernels.h"
#include "isa_forms.h"

// GCC 12 reads the intrinsics' deliberately undefined pass-through operand as uninitialised.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace tessarine_kernels::detail {
namespace {

constexpr std::size_t kRows = kDirectTileRows;

// One term added to a sum: fused where the columns way would leave the product to the library, the
// product rounded and then added where it would take the direct product (whose bits it then keeps).
template <bool Fused>
TK_TARGET_AVX512F __attribute__((always_inline)) inline __m512 add_term(__m512 a, __m512 x, __m512 acc) {
  return Fused ? _mm512_fmadd_ps(a, x, acc) : _mm512_add_ps(_mm512_mul_ps(a, x), acc);
}

// acc(r) = bias(r), then for every channel and tap, in order, acc(r) += w(r) x input; finished by the
// epilogue and stored without the dropped positions.
template <std::size_t Taps, bool Fused>
TK_TARGET_AVX512F void tile_avx512(const float* in, std::size_t channel_stride, std::size_t channels,
                           const std::ptrdiff_t* taps, const float* w, const float* bias, const DirectTileStore& store,
                           float* out, std::size_t out_stride, std::size_t rows, Epilogue epilogue, bool compress) {
  __m512 acc[kRows][3];
  for (std::size_t r = 0; r < kRows; ++r) {
    const __m512 b = _mm512_set1_ps(bias[r]);
    acc[r][0] = b, acc[r][1] = b, acc[r][2] = b;
  }
  std::ptrdiff_t offset[Taps];
  for (std::size_t t = 0; t < Taps; ++t) offset[t] = taps[t];
  for (std::size_t ci = 0; ci < channels; ++ci) {
    const float* src = in + ci * channel_stride;
#pragma GCC unroll 9
    for (std::size_t t = 0; t < Taps; ++t) {
      const float* s = src + offset[t];
      const __m512 x0 = _mm512_loadu_ps(s);
      const __m512 x1 = _mm512_loadu_ps(s + 16);
      const __m512 x2 = _mm512_loadu_ps(s + 32);
      for (std::size_t r = 0; r < kRows; ++r) {
        const __m512 a = _mm512_set1_ps(w[r]);
        acc[r][0] = add_term<Fused>(a, x0, acc[r][0]);
        acc[r][1] = add_term<Fused>(a, x1, acc[r][1]);
        acc[r][2] = add_term<Fused>(a, x2, acc[r][2]);
      }
      w += kRows;
    }
  }
  const __m512 zero = _mm512_setzero_ps();
  for (std::size_t v = 0; v < 3; ++v) {
    const __mmask16 keep = store.keep[v];
    if (keep == 0) continue;
    const auto kept = compress ? static_cast<__mmask16>((1u << __builtin_popcount(keep)) - 1u) : keep;
    for (std::size_t r = 0; r < rows; ++r) {
      float* const at = out + r * out_stride + store.at[v];
      __m512 value = compress ? _mm512_maskz_compress_ps(keep, acc[r][v]) : acc[r][v];
      // max(a, b) is a > b ? a : b, b when either is NaN: max(0, v) keeps a NaN, max(v, 0) zeroes it.
      switch (epilogue) {
        case Epilogue::kNone: break;
        case Epilogue::kRelu: value = _mm512_max_ps(zero, value); break;
        case Epilogue::kReluZeroNan: value = _mm512_max_ps(value, zero); break;
        case Epilogue::kAddRelu: value = _mm512_max_ps(_mm512_add_ps(_mm512_maskz_loadu_ps(kept, at), value), zero); break;
      }
      _mm512_mask_storeu_ps(at, kept, value);
    }
  }
}

}  // namespace

DirectTileFn direct_tile_avx512(std::size_t taps, bool exact) {
  if (exact) return taps == 9 ? tile_avx512<9, false> : tile_avx512<1, false>;
  return taps == 9 ? tile_avx512<9, true> : tile_avx512<1, true>;
}

}  // namespace tessarine_kernels::detail
