// The 256-bit form of the direct f32 convolution's tile (conv2d_direct_kernels.h), for processors with
// AVX2 and FMA but no AVX-512: each value's sum in the 512-bit form's order, so both write the same
// bits. The layouts, the splits and the choice of form are in conv2d_direct.cpp.
#include <immintrin.h>

#include "conv2d_direct_kernels.h"
#include "isa_forms.h"

namespace tessarine_kernels::detail {
namespace {

constexpr std::size_t kRows = kDirectTileRows;
constexpr std::size_t kCols = kDirectTileCols;

// One term added to a sum, fused or with the product rounded first, as in the 512-bit form.
template <bool Fused>
TK_TARGET_AVX2 __attribute__((always_inline)) inline __m256 add_term(__m256 a, __m256 x, __m256 acc) {
  return Fused ? _mm256_fmadd_ps(a, x, acc) : _mm256_add_ps(_mm256_mul_ps(a, x), acc);
}

// Each value's sum in the same order as the 512-bit tile (its bias, then every channel and tap, fused
// or not alike), as 4 channels by 24 positions at a time; stored lane by lane where positions are
// dropped.
template <std::size_t Taps, bool Fused>
TK_TARGET_AVX2 void tile_avx2(const float* in, std::size_t channel_stride, std::size_t channels, const std::ptrdiff_t* taps,
                       const float* w, const float* bias, const DirectTileStore& store, float* out,
                       std::size_t out_stride, std::size_t rows, Epilogue epilogue, bool compress) {
  alignas(32) float sums[kRows][kCols];
  std::ptrdiff_t offset[Taps];
  for (std::size_t t = 0; t < Taps; ++t) offset[t] = taps[t];
  for (std::size_t r0 = 0; r0 < kRows; r0 += 4) {
    for (std::size_t c0 = 0; c0 < kCols; c0 += 24) {
      __m256 acc[4][3];
      for (std::size_t r = 0; r < 4; ++r) {
        const __m256 b = _mm256_set1_ps(bias[r0 + r]);
        acc[r][0] = b, acc[r][1] = b, acc[r][2] = b;
      }
      const float* wr = w + r0;
      for (std::size_t ci = 0; ci < channels; ++ci) {
        const float* src = in + ci * channel_stride + c0;
#pragma GCC unroll 9
        for (std::size_t t = 0; t < Taps; ++t) {
          const float* s = src + offset[t];
          const __m256 x0 = _mm256_loadu_ps(s);
          const __m256 x1 = _mm256_loadu_ps(s + 8);
          const __m256 x2 = _mm256_loadu_ps(s + 16);
          for (std::size_t r = 0; r < 4; ++r) {
            const __m256 a = _mm256_set1_ps(wr[r]);
            acc[r][0] = add_term<Fused>(a, x0, acc[r][0]);
            acc[r][1] = add_term<Fused>(a, x1, acc[r][1]);
            acc[r][2] = add_term<Fused>(a, x2, acc[r][2]);
          }
          wr += kRows;
        }
      }
      for (std::size_t r = 0; r < 4; ++r)
        for (std::size_t v = 0; v < 3; ++v) _mm256_store_ps(&sums[r0 + r][c0 + 8 * v], acc[r][v]);
    }
  }
  const __m256 zero = _mm256_setzero_ps();
  for (std::size_t v = 0; v < 3; ++v) {
    const unsigned keep = store.keep[v];
    if (keep == 0) continue;
    for (std::size_t r = 0; r < rows; ++r) {
      float* const at = out + r * out_stride + store.at[v];
      const float* sum = &sums[r][16 * v];
      if (keep == 0xFFFFu) {
        // max(a, b) is a > b ? a : b, as in the 512-bit tile.
        for (std::size_t h = 0; h < 2; ++h) {
          __m256 value = _mm256_load_ps(sum + 8 * h);
          switch (epilogue) {
            case Epilogue::kNone: break;
            case Epilogue::kRelu: value = _mm256_max_ps(zero, value); break;
            case Epilogue::kReluZeroNan: value = _mm256_max_ps(value, zero); break;
            case Epilogue::kAddRelu: value = _mm256_max_ps(_mm256_add_ps(_mm256_loadu_ps(at + 8 * h), value), zero); break;
          }
          _mm256_storeu_ps(at + 8 * h, value);
        }
        continue;
      }
      std::size_t k = 0;
      for (std::size_t lane = 0; lane < 16; ++lane) {
        if ((keep >> lane & 1u) == 0) continue;
        float* const d = at + (compress ? k++ : lane);
        float value = sum[lane];
        switch (epilogue) {
          case Epilogue::kNone: break;
          case Epilogue::kRelu: value = 0.0f > value ? 0.0f : value; break;
          case Epilogue::kReluZeroNan: value = value > 0.0f ? value : 0.0f; break;
          case Epilogue::kAddRelu: {
            const float s = *d + value;
            value = s > 0.0f ? s : 0.0f;
            break;
          }
        }
        *d = value;
      }
    }
  }
}

}  // namespace

DirectTileFn direct_tile_avx2(std::size_t taps, bool exact) {
  if (exact) return taps == 9 ? tile_avx2<9, false> : tile_avx2<1, false>;
  return taps == 9 ? tile_avx2<9, true> : tile_avx2<1, true>;
}

}  // namespace tessarine_kernels::detail
