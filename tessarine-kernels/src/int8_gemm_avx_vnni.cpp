// The AVX-VNNI int8 product: the VEX form of vpdpbusd forms the u8 x s8 dot products of four k at a
// time in 32-bit lanes, without saturation, over register tiles of 4 rows by 3 vectors of 8 columns.
// Only called when the processor has AVX-VNNI.
#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "int8_gemm_kernels.h"
#include "isa_forms.h"

#define TK_YMM TK_TARGET_AVX_VNNI

namespace tessarine_kernels::detail {
namespace {

// 12 accumulators, 3 weight vectors and the broadcast activation word.
constexpr std::size_t kTileRows = 4;
constexpr std::size_t kTileVecs = 3;
constexpr std::size_t kSingleRowVecs = 8;

struct Call {
  const std::uint8_t* a;
  const Int8Matrix* w;
  const std::int32_t* row_terms;  // null when every weight zero point is 0
  std::int32_t za;
  const Int8Epilogue* epilogue;  // null: the sums are stored
  std::int32_t* sums;
};

// The 4 activations of group g of a row; past K they read as 0 (the weights there are 0 too).
TK_YMM inline __m256i group_word(const std::uint8_t* row, std::size_t g, std::size_t k) {
  std::uint32_t word = 0;
  const std::size_t at = g * kInt8LaneK;
  std::memcpy(&word, row + at, std::min(kInt8LaneK, k - at));
  return _mm256_set1_epi32(static_cast<int>(word));
}

// The raw sums of a tile over the blocks' groups of 4 k; vector v is half v % 2 of block v / 2.
template <std::size_t Rows, std::size_t Vecs>
TK_YMM inline void accumulate(const Call& call, std::size_t r0, std::size_t v0, __m256i (&acc)[Rows][Vecs]) {
  const Int8Matrix& w = *call.w;
  const std::size_t k = w.k;
  const std::size_t groups = (k + kInt8LaneK - 1) / kInt8LaneK;
  const std::size_t full_groups = k / kInt8LaneK;
  const std::size_t block_bytes = groups * kInt8BlockCols * kInt8LaneK;
  constexpr std::size_t kGroupBytes = kInt8BlockCols * kInt8LaneK;
#pragma GCC unroll 16
  for (std::size_t r = 0; r < Rows; ++r)
#pragma GCC unroll 16
    for (std::size_t v = 0; v < Vecs; ++v) acc[r][v] = _mm256_setzero_si256();
  const std::int8_t* base[Vecs];
#pragma GCC unroll 16
  for (std::size_t v = 0; v < Vecs; ++v) {
    base[v] = w.blocks.data() + (v0 + v) / 2 * block_bytes + (v0 + v) % 2 * (kGroupBytes / 2);
  }
  const std::uint8_t* a = call.a + r0 * k;
  for (std::size_t g = 0; g < groups; ++g) {
    __m256i wv[Vecs];
#pragma GCC unroll 16
    for (std::size_t v = 0; v < Vecs; ++v) {
      wv[v] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(base[v] + g * kGroupBytes));
    }
#pragma GCC unroll 16
    for (std::size_t r = 0; r < Rows; ++r) {
      __m256i av;
      if (g < full_groups) {
        std::uint32_t word;
        std::memcpy(&word, a + r * k + g * kInt8LaneK, sizeof(word));
        av = _mm256_set1_epi32(static_cast<int>(word));
      } else {
        av = group_word(a + r * k, g, k);
      }
#pragma GCC unroll 16
      for (std::size_t v = 0; v < Vecs; ++v) acc[r][v] = _mm256_dpbusd_avx_epi32(acc[r][v], av, wv[v]);
    }
  }
}

}  // namespace
}  // namespace tessarine_kernels::detail

#include "int8_gemm_ymm.h"

namespace tessarine_kernels::detail {

TK_YMM void int8_product_avx_vnni(const std::uint8_t* a, std::size_t m, std::uint8_t a_zero, const Int8Matrix& w,
                                  std::int32_t* sums) {
  product(Call{a, &w, nullptr, a_zero, nullptr, sums}, m);
}

TK_YMM void int8_product_avx_vnni_f32(const std::uint8_t* a, std::size_t m, std::uint8_t a_zero,
                                      const Int8Matrix& w, const Int8Epilogue& epilogue) {
  product(Call{a, &w, nullptr, a_zero, &epilogue, nullptr}, m);
}

}  // namespace tessarine_kernels::detail
