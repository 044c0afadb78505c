// The AVX-512 VNNI int8 product: vpdpbusd forms the unsigned-by-signed dot products of four k at a time
// in 32-bit lanes over register tiles of up to 6 rows by 64 columns; the zero points are folded in at
// the store from the row sums of the activations and the column sums of the weights. The store either
// writes the sums or turns them into f32 with the epilogue's scales and addends. Only called when the
// processor has the instructions.
#include <immintrin.h>

// GCC 12 reads the intrinsics' deliberately undefined pass-through operand as uninitialised.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <algorithm>
#include <cstring>

#include "int8_gemm_kernels.h"
#include "isa_forms.h"

namespace tessarine_kernels::detail {
namespace {

// Column blocks per register tile, and rows of the widest tile: 24 accumulators, 4 weight registers and
// the broadcast activation word.
constexpr std::size_t kTileBlocks = 4;
constexpr std::size_t kTileRows = 6;
// A single row (the recurrent step of one window) spreads over more blocks, so that enough
// independent sums are in flight.
constexpr std::size_t kSingleRowBlocks = 8;

// acc += dot products of a's and w's bytes per lane. Written as one instruction so that GCC keeps each
// accumulator in its own register instead of copying it around every step (its builtin's form does).
TK_TARGET_AVX512_VNNI inline void dot_add(__m512i& acc, __m512i a, __m512i w) {
  asm("vpdpbusd %2, %1, %0" : "+v"(acc) : "v"(a), "v"(w));
}

// The 4 activations of group g of a row; past K they read as 0 (the weights there are 0 too).
TK_TARGET_AVX512_VNNI inline __m512i group_word(const std::uint8_t* row, std::size_t g, std::size_t k) {
  std::uint32_t word = 0;
  const std::size_t at = g * kInt8LaneK;
  std::memcpy(&word, row + at, std::min(kInt8LaneK, k - at));
  return _mm512_set1_epi32(static_cast<int>(word));
}

// The row's wrapped sum of (a - za) correction terms: -(zb(j) * (rowsum - K za)) - za * colsum(j).
TK_TARGET_AVX512_VNNI inline __m512i correction(__m512i zb, __m512i colsum, std::int32_t row_term, std::int32_t za) {
  const __m512i a = _mm512_mullo_epi32(zb, _mm512_set1_epi32(row_term));
  const __m512i b = _mm512_mullo_epi32(colsum, _mm512_set1_epi32(za));
  return _mm512_sub_epi32(_mm512_setzero_si512(), _mm512_add_epi32(a, b));
}

struct Call {
  const std::uint8_t* a;
  const Int8Matrix* w;
  const std::int32_t* row_terms;  // null when every weight zero point is 0
  std::int32_t za;
  const Int8Epilogue* epilogue;  // null: the sums are stored
  std::int32_t* sums;
};

template <std::size_t Rows, std::size_t Blocks>
TK_TARGET_AVX512_VNNI void tile(const Call& call, std::size_t r0, std::size_t b0) {
  const Int8Matrix& w = *call.w;
  const std::size_t k = w.k, n = w.n;
  const std::size_t groups = (k + kInt8LaneK - 1) / kInt8LaneK;
  const std::size_t full_groups = k / kInt8LaneK;
  const std::size_t block_bytes = groups * kInt8BlockCols * kInt8LaneK;
  __m512i acc[Rows][Blocks];
#pragma GCC unroll 32
  for (std::size_t r = 0; r < Rows; ++r)
#pragma GCC unroll 32
    for (std::size_t b = 0; b < Blocks; ++b) acc[r][b] = _mm512_setzero_si512();
  const std::int8_t* base = w.blocks.data() + b0 * block_bytes;
  const std::uint8_t* a = call.a + r0 * k;
  for (std::size_t g = 0; g < full_groups; ++g) {
    __m512i wv[Blocks];
#pragma GCC unroll 32
    for (std::size_t b = 0; b < Blocks; ++b) wv[b] = _mm512_loadu_si512(base + b * block_bytes + g * 64);
#pragma GCC unroll 32
    for (std::size_t r = 0; r < Rows; ++r) {
      std::uint32_t word;
      std::memcpy(&word, a + r * k + g * kInt8LaneK, sizeof(word));
      const __m512i av = _mm512_set1_epi32(static_cast<int>(word));
#pragma GCC unroll 32
      for (std::size_t b = 0; b < Blocks; ++b) dot_add(acc[r][b], av, wv[b]);
    }
  }
  if (full_groups < groups) {
#pragma GCC unroll 32
    for (std::size_t r = 0; r < Rows; ++r) {
      const __m512i av = group_word(a + r * k, full_groups, k);
#pragma GCC unroll 32
      for (std::size_t b = 0; b < Blocks; ++b) {
        dot_add(acc[r][b], av, _mm512_loadu_si512(base + b * block_bytes + full_groups * 64));
      }
    }
  }
  const Int8Epilogue* e = call.epilogue;
#pragma GCC unroll 32
  for (std::size_t b = 0; b < Blocks; ++b) {
    const std::size_t col0 = (b0 + b) * kInt8BlockCols;
    const std::size_t width = std::min(kInt8BlockCols, n - col0);
    const __mmask16 mask = static_cast<__mmask16>((1u << width) - 1u);
    const __m512i colsum = _mm512_maskz_loadu_epi32(mask, w.column_sums.data() + col0);
    const __m512i zb = call.row_terms ? _mm512_maskz_loadu_epi32(mask, w.zero_points.data() + col0)
                                      : _mm512_setzero_si512();
    __m512 scale = _mm512_setzero_ps(), bias = _mm512_setzero_ps();
    if (e) {
      scale = _mm512_maskz_loadu_ps(mask, e->scales + col0);
      if (e->bias) bias = _mm512_maskz_loadu_ps(mask, e->bias + col0);
    }
#pragma GCC unroll 32
    for (std::size_t r = 0; r < Rows; ++r) {
      const std::int32_t row_term = call.row_terms ? call.row_terms[r0 + r] : 0;
      const __m512i value = _mm512_add_epi32(acc[r][b], correction(zb, colsum, row_term, call.za));
      if (!e) {
        _mm512_mask_storeu_epi32(call.sums + (r0 + r) * n + col0, mask, value);
        continue;
      }
      // (f32(sum) * s) * scale + addend, each step rounded on its own as in the scalar epilogue.
      float* out = e->out + (r0 + r) * n + col0;
      const __m512 addend = e->accumulate ? _mm512_maskz_loadu_ps(mask, out) : bias;
      const __m512 product = _mm512_mul_ps(_mm512_mul_ps(_mm512_cvtepi32_ps(value), _mm512_set1_ps(e->s)), scale);
      _mm512_mask_storeu_ps(out, mask, _mm512_add_ps(product, addend));
    }
  }
}

template <std::size_t Rows, std::size_t Blocks>
TK_TARGET_AVX512_VNNI void row_tiles(const Call& call, std::size_t r0) {
  const std::size_t blocks = (call.w->n + kInt8BlockCols - 1) / kInt8BlockCols;
  std::size_t b = 0;
  for (; b + Blocks <= blocks; b += Blocks) tile<Rows, Blocks>(call, r0, b);
  for (; b < blocks; ++b) tile<Rows, 1>(call, r0, b);
}

// The last rows that do not fill a widest tile.
TK_TARGET_AVX512_VNNI void rest_rows(const Call& call, std::size_t r0, std::size_t rows) {
  switch (rows) {
    case 5: row_tiles<5, kTileBlocks>(call, r0); break;
    case 4: row_tiles<4, kTileBlocks>(call, r0); break;
    case 3: row_tiles<3, kTileBlocks>(call, r0); break;
    case 2: row_tiles<2, kTileBlocks>(call, r0); break;
    case 1: row_tiles<1, kSingleRowBlocks>(call, r0); break;
    default: break;
  }
}

// rowsum(r) - K za per row, wrapped like the lanes.
TK_TARGET_AVX512_VNNI void row_sums(const std::uint8_t* a, std::size_t m, std::size_t k, std::int32_t za,
                             std::int32_t* out) {
  for (std::size_t r = 0; r < m; ++r) {
    const std::uint8_t* row = a + r * k;
    std::size_t kk = 0;
    __m512i wide = _mm512_setzero_si512();
    for (; kk + 64 <= k; kk += 64) {
      wide = _mm512_add_epi64(wide, _mm512_sad_epu8(_mm512_loadu_si512(row + kk), _mm512_setzero_si512()));
    }
    auto sum = static_cast<std::uint32_t>(_mm512_reduce_add_epi64(wide));
    for (; kk < k; ++kk) sum += row[kk];
    out[r] = static_cast<std::int32_t>(sum - static_cast<std::uint32_t>(k) * static_cast<std::uint32_t>(za));
  }
}

TK_TARGET_AVX512_VNNI void product(const std::uint8_t* a, std::size_t m, std::uint8_t a_zero, const Int8Matrix& w,
                            const Int8Epilogue* epilogue, std::int32_t* sums) {
  const auto za = static_cast<std::int32_t>(a_zero);
  // The row sums only matter through non-zero weight zero points.
  const bool weight_zeros = w.has_zero_points;
  thread_local std::vector<std::int32_t> row_terms;
  if (weight_zeros) {
    if (row_terms.size() < m) row_terms.resize(m);
    row_sums(a, m, w.k, za, row_terms.data());
  }
  const Call call{a, &w, weight_zeros ? row_terms.data() : nullptr, za, epilogue, sums};
  std::size_t r = 0;
  for (; r + kTileRows <= m; r += kTileRows) row_tiles<kTileRows, kTileBlocks>(call, r);
  rest_rows(call, r, m - r);
}

}  // namespace

TK_TARGET_AVX512_VNNI void int8_product_vnni(const std::uint8_t* a, std::size_t m, std::uint8_t a_zero,
                                      const Int8Matrix& w, std::int32_t* sums) {
  product(a, m, a_zero, w, nullptr, sums);
}

TK_TARGET_AVX512_VNNI void int8_product_vnni_f32(const std::uint8_t* a, std::size_t m, std::uint8_t a_zero,
                                          const Int8Matrix& w, const Int8Epilogue& epilogue) {
  product(a, m, a_zero, w, &epilogue, nullptr);
}

}  // namespace tessarine_kernels::detail
