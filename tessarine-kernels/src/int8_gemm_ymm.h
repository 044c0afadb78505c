// The body of the two 256-bit int8 products, included by int8_gemm_avx2.cpp and int8_gemm_avx_vnni.cpp
// after each defines its target attribute TK_YMM, its `accumulate` of a register tile's raw sums
// (rows by vectors of 8 columns) and its tile sizes (kTileRows, kTileVecs, kSingleRowVecs). The zero
// points are folded in at the store from the row sums of the activations and the column sums of the
// weights, as in the 512-bit form. Not a header for any other file.
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "int8_gemm_kernels.h"

namespace tessarine_kernels::detail {
namespace {

// Columns per 256-bit vector: half of a VNNI block.
constexpr std::size_t kVecCols = 8;

// Lanes on for the first `count` (0 .. 8) of 8.
TK_YMM inline __m256i first_lanes(std::size_t count) {
  alignas(32) static constexpr int kLaneOn[16] = {-1, -1, -1, -1, -1, -1, -1, -1, 0, 0, 0, 0, 0, 0, 0, 0};
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kLaneOn + kVecCols - count));
}

// The row's wrapped sum of (a - za) correction terms: -(zb(j) * (rowsum - K za)) - za * colsum(j).
TK_YMM inline __m256i correction(__m256i zb, __m256i colsum, std::int32_t row_term, std::int32_t za) {
  const __m256i a = _mm256_mullo_epi32(zb, _mm256_set1_epi32(row_term));
  const __m256i b = _mm256_mullo_epi32(colsum, _mm256_set1_epi32(za));
  return _mm256_sub_epi32(_mm256_setzero_si256(), _mm256_add_epi32(a, b));
}

// Loads 8 columns from p, only the lanes of `mask` when Masked (the last, narrower vector); a full
// vector takes plain loads and stores, which issue far faster than the masked ones.
template <bool Masked>
TK_YMM inline __m256i load_columns(const std::int32_t* p, __m256i mask) {
  return Masked ? _mm256_maskload_epi32(p, mask) : _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
template <bool Masked>
TK_YMM inline __m256 load_columns(const float* p, __m256i mask) {
  return Masked ? _mm256_maskload_ps(p, mask) : _mm256_loadu_ps(p);
}

// Vector v of a tile's sums, columns col0 .. col0 + 7: the zero points' correction, then the int32 or
// the f32 store.
template <std::size_t Rows, bool Masked, std::size_t Vecs>
TK_YMM inline void store_vector(const Call& call, std::size_t r0, std::size_t col0, const __m256i (&acc)[Rows][Vecs],
                                std::size_t v, __m256i mask) {
  const Int8Matrix& w = *call.w;
  const std::size_t n = w.n;
  const Int8Epilogue* e = call.epilogue;
  const __m256i colsum = load_columns<Masked>(w.column_sums.data() + col0, mask);
  const __m256i zb =
      call.row_terms ? load_columns<Masked>(w.zero_points.data() + col0, mask) : _mm256_setzero_si256();
  __m256 scale = _mm256_setzero_ps(), bias = _mm256_setzero_ps();
  if (e) {
    scale = load_columns<Masked>(e->scales + col0, mask);
    if (e->bias) bias = load_columns<Masked>(e->bias + col0, mask);
  }
#pragma GCC unroll 16
  for (std::size_t r = 0; r < Rows; ++r) {
    const std::int32_t row_term = call.row_terms ? call.row_terms[r0 + r] : 0;
    const __m256i value = _mm256_add_epi32(acc[r][v], correction(zb, colsum, row_term, call.za));
    if (!e) {
      std::int32_t* out = call.sums + (r0 + r) * n + col0;
      if (Masked) {
        _mm256_maskstore_epi32(out, mask, value);
      } else {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), value);
      }
      continue;
    }
    // (f32(sum) * s) * scale + addend, each step rounded on its own as in the scalar epilogue.
    float* out = e->out + (r0 + r) * n + col0;
    const __m256 addend = e->accumulate ? load_columns<Masked>(out, mask) : bias;
    const __m256 product = _mm256_mul_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(value), _mm256_set1_ps(e->s)), scale);
    if (Masked) {
      _mm256_maskstore_ps(out, mask, _mm256_add_ps(product, addend));
    } else {
      _mm256_storeu_ps(out, _mm256_add_ps(product, addend));
    }
  }
}

// Rows x Vecs vectors of 8 columns from row r0 and vector v0: the raw sums by the form's accumulate,
// then the zero points' correction and the store.
template <std::size_t Rows, std::size_t Vecs>
TK_YMM void tile(const Call& call, std::size_t r0, std::size_t v0) {
  const Int8Matrix& w = *call.w;
  const std::size_t n = w.n;
  __m256i acc[Rows][Vecs];
  accumulate<Rows, Vecs>(call, r0, v0, acc);
#pragma GCC unroll 16
  for (std::size_t v = 0; v < Vecs; ++v) {
    const std::size_t col0 = (v0 + v) * kVecCols;
    const std::size_t width = std::min(kVecCols, n - col0);
    if (width == kVecCols) {
      store_vector<Rows, false>(call, r0, col0, acc, v, first_lanes(kVecCols));
    } else {
      store_vector<Rows, true>(call, r0, col0, acc, v, first_lanes(width));
    }
  }
}

template <std::size_t Rows, std::size_t Vecs>
TK_YMM void row_tiles(const Call& call, std::size_t r0) {
  const std::size_t vectors = (call.w->n + kVecCols - 1) / kVecCols;
  std::size_t v = 0;
  for (; v + Vecs <= vectors; v += Vecs) tile<Rows, Vecs>(call, r0, v);
  for (; v < vectors; ++v) tile<Rows, 1>(call, r0, v);
}

// rowsum(r) - K za per row, wrapped like the lanes.
TK_YMM void row_sums(const std::uint8_t* a, std::size_t m, std::size_t k, std::int32_t za, std::int32_t* out) {
  for (std::size_t r = 0; r < m; ++r) {
    const std::uint8_t* row = a + r * k;
    std::size_t kk = 0;
    __m256i wide = _mm256_setzero_si256();
    for (; kk + 32 <= k; kk += 32) {
      const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + kk));
      wide = _mm256_add_epi64(wide, _mm256_sad_epu8(bytes, _mm256_setzero_si256()));
    }
    alignas(32) std::uint64_t lanes[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), wide);
    auto sum = static_cast<std::uint32_t>(lanes[0] + lanes[1] + lanes[2] + lanes[3]);
    for (; kk < k; ++kk) sum += row[kk];
    out[r] = static_cast<std::int32_t>(sum - static_cast<std::uint32_t>(k) * static_cast<std::uint32_t>(za));
  }
}

// `call` holds everything but the row terms, which are formed here when the weights have zero points.
TK_YMM void product(Call call, std::size_t m) {
  const Int8Matrix& w = *call.w;
  thread_local std::vector<std::int32_t> row_terms;
  call.row_terms = nullptr;
  // The row sums only matter through non-zero weight zero points.
  if (w.has_zero_points) {
    if (row_terms.size() < m) row_terms.resize(m);
    row_sums(call.a, m, w.k, call.za, row_terms.data());
    call.row_terms = row_terms.data();
  }
  std::size_t r = 0;
  for (; r + kTileRows <= m; r += kTileRows) row_tiles<kTileRows, kTileVecs>(call, r);
  for (; r + 2 <= m; r += 2) row_tiles<2, kTileVecs>(call, r);
  if (r < m) row_tiles<1, kSingleRowVecs>(call, r);
}

}  // namespace
}  // namespace tessarine_kernels::detail
