// The AVX-512 VNNI int8 product: vpdpbusd forms the unsigned-by-signed dot products of four k at a time
// in 32-bit lanes over tiles of 4 rows by 64 columns; the zero points are folded in at the store from
// the row sums of the activations and the column sums of the weights. Only called when the processor
// has the instructions.
#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "int8_gemm_kernels.h"

namespace tessarine_kernels::detail {
namespace {

// Rows and column blocks per register tile: 16 accumulators.
constexpr std::size_t kTileRows = 4;
constexpr std::size_t kTileBlocks = 4;

#define TK_VNNI_TARGET __attribute__((target("avx512f,avx512bw,avx512vl,avx512vnni")))

// The 4 activations of group g of a row; past K they read as 0 (the weights there are 0 too).
TK_VNNI_TARGET inline __m512i group_word(const std::uint8_t* row, std::size_t g, std::size_t k) {
  std::uint32_t word = 0;
  const std::size_t at = g * kInt8LaneK;
  std::memcpy(&word, row + at, std::min(kInt8LaneK, k - at));
  return _mm512_set1_epi32(static_cast<int>(word));
}

// The row's wrapped sum of (a - za) correction terms: -(zb(j) * (rowsum - K za)) - za * colsum(j).
TK_VNNI_TARGET inline __m512i correction(__m512i zb, __m512i colsum, std::int32_t row_term, std::int32_t za) {
  const __m512i a = _mm512_mullo_epi32(zb, _mm512_set1_epi32(row_term));
  const __m512i b = _mm512_mullo_epi32(colsum, _mm512_set1_epi32(za));
  return _mm512_sub_epi32(_mm512_setzero_si512(), _mm512_add_epi32(a, b));
}

template <std::size_t Rows, std::size_t Blocks>
TK_VNNI_TARGET void tile(const std::uint8_t* a, std::size_t r0, const Int8Matrix& w, std::size_t b0,
                         const std::int32_t* row_terms, std::int32_t za, std::int32_t* sums) {
  const std::size_t k = w.k, n = w.n;
  const std::size_t groups = (k + kInt8LaneK - 1) / kInt8LaneK;
  const std::size_t full_groups = k / kInt8LaneK;
  const std::size_t block_bytes = groups * kInt8BlockCols * kInt8LaneK;
  __m512i acc[Rows][Blocks];
#pragma GCC unroll 16
  for (std::size_t r = 0; r < Rows; ++r)
#pragma GCC unroll 16
    for (std::size_t b = 0; b < Blocks; ++b) acc[r][b] = _mm512_setzero_si512();
  const std::int8_t* base = w.blocks.data() + b0 * block_bytes;
  for (std::size_t g = 0; g < full_groups; ++g) {
    __m512i wv[Blocks];
#pragma GCC unroll 16
    for (std::size_t b = 0; b < Blocks; ++b) wv[b] = _mm512_loadu_si512(base + b * block_bytes + g * 64);
#pragma GCC unroll 16
    for (std::size_t r = 0; r < Rows; ++r) {
      std::uint32_t word;
      std::memcpy(&word, a + (r0 + r) * k + g * kInt8LaneK, sizeof(word));
      const __m512i av = _mm512_set1_epi32(static_cast<int>(word));
#pragma GCC unroll 16
      for (std::size_t b = 0; b < Blocks; ++b) acc[r][b] = _mm512_dpbusd_epi32(acc[r][b], av, wv[b]);
    }
  }
  if (full_groups < groups) {
#pragma GCC unroll 16
    for (std::size_t r = 0; r < Rows; ++r) {
      const __m512i av = group_word(a + (r0 + r) * k, full_groups, k);
#pragma GCC unroll 16
      for (std::size_t b = 0; b < Blocks; ++b) {
        const __m512i wv = _mm512_loadu_si512(base + b * block_bytes + full_groups * 64);
        acc[r][b] = _mm512_dpbusd_epi32(acc[r][b], av, wv);
      }
    }
  }
#pragma GCC unroll 16
  for (std::size_t b = 0; b < Blocks; ++b) {
    const std::size_t col0 = (b0 + b) * kInt8BlockCols;
    const std::size_t width = std::min(kInt8BlockCols, n - col0);
    const __mmask16 mask = static_cast<__mmask16>((1u << width) - 1u);
    const __m512i zb = _mm512_maskz_loadu_epi32(mask, w.zero_points.data() + col0);
    const __m512i colsum = _mm512_maskz_loadu_epi32(mask, w.column_sums.data() + col0);
#pragma GCC unroll 16
    for (std::size_t r = 0; r < Rows; ++r) {
      const __m512i value = _mm512_add_epi32(acc[r][b], correction(zb, colsum, row_terms[r0 + r], za));
      _mm512_mask_storeu_epi32(sums + (r0 + r) * n + col0, mask, value);
    }
  }
}

template <std::size_t Rows>
TK_VNNI_TARGET void row_tiles(const std::uint8_t* a, std::size_t r0, const Int8Matrix& w,
                              const std::int32_t* row_terms, std::int32_t za, std::int32_t* sums) {
  const std::size_t blocks = (w.n + kInt8BlockCols - 1) / kInt8BlockCols;
  std::size_t b = 0;
  for (; b + kTileBlocks <= blocks; b += kTileBlocks) tile<Rows, kTileBlocks>(a, r0, w, b, row_terms, za, sums);
  for (; b < blocks; ++b) tile<Rows, 1>(a, r0, w, b, row_terms, za, sums);
}

}  // namespace

TK_VNNI_TARGET void int8_product_vnni(const std::uint8_t* a, std::size_t m, std::uint8_t a_zero,
                                      const Int8Matrix& w, std::int32_t* sums) {
  const std::size_t k = w.k;
  const auto za = static_cast<std::int32_t>(a_zero);
  // rowsum(r) - K za per row, wrapped like the lanes.
  thread_local std::vector<std::int32_t> row_terms;
  if (row_terms.size() < m) row_terms.resize(m);
  for (std::size_t r = 0; r < m; ++r) {
    std::uint32_t sum = 0;
    for (std::size_t kk = 0; kk < k; ++kk) sum += a[r * k + kk];
    row_terms[r] = static_cast<std::int32_t>(sum - static_cast<std::uint32_t>(k) * static_cast<std::uint32_t>(za));
  }
  std::size_t r = 0;
  for (; r + kTileRows <= m; r += kTileRows) row_tiles<kTileRows>(a, r, w, row_terms.data(), za, sums);
  for (; r < m; ++r) row_tiles<1>(a, r, w, row_terms.data(), za, sums);
}

}  // namespace tessarine_kernels::detail
