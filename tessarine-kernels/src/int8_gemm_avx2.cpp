// The AVX2 int8 product. vpmaddubsw would add pairs of u8 x s8 products into 16 bits with saturation
// (255 x 127 twice exceeds them), so the activations are widened to 16 bits and vpmaddwd forms each
// pair of products exactly in 32 bits, against the weights' 16-bit copy in pairs of k (`pairs` of
// Int8Matrix). The sums are those of the definition. Only called when the processor has AVX2.
#include <immintrin.h>

#include <cstring>
#include <vector>

#include "int8_gemm_kernels.h"
#include "isa_forms.h"
#include "ymm_madd.h"

#define TK_YMM TK_TARGET_AVX2

namespace tessarine_kernels::detail {
namespace {

// 8 accumulators, 2 weight vectors, the broadcast pair of activations and the product: wider tiles
// (4 x 3, 6 x 2) need more than the 16 registers and spill. A single row reads the VNNI blocks instead
// (below), 4 vectors at a time in 8 accumulators.
constexpr std::size_t kTileRows = 4;
constexpr std::size_t kTileVecs = 2;
constexpr std::size_t kSingleRowVecs = 4;

struct Call {
  const std::uint8_t* a;
  const Int8Matrix* w;
  const std::int32_t* row_terms;  // null when every weight zero point is 0
  std::int32_t za;
  const Int8Epilogue* epilogue;  // null: the sums are stored
  std::int32_t* sums;
  const std::int16_t* wide;  // the activations in 16 bits, each row padded with 0 to `wide_stride`
  std::size_t wide_stride;   // a multiple of 4: whole groups of the VNNI blocks
};

// A single row's raw sums over 4 vectors (two VNNI blocks of 16 columns by 4 k), the weight bytes
// widened to 16 bits as they load. A row reads each weight once, so its product is bound by the
// cache's reads of the weights, and the blocks hold them in half the bytes of the 16-bit pairs. Lane
// 2c + h of part[4b + q] sums column 4q + c of block b over k = 4g + 2h, 4g + 2h + 1.
TK_YMM inline void accumulate_row_blocks(const Call& call, std::size_t r0, std::size_t v0,
                                         __m256i (&acc)[1][kSingleRowVecs]) {
  static_assert(kSingleRowVecs == 4);
  const Int8Matrix& w = *call.w;
  const std::size_t groups = (w.k + kInt8LaneK - 1) / kInt8LaneK;
  constexpr std::size_t kGroupBytes = kInt8BlockCols * kInt8LaneK;
  const std::int8_t* block0 = w.blocks.data() + v0 / 2 * groups * kGroupBytes;
  const std::int8_t* block1 = block0 + groups * kGroupBytes;
  const std::int16_t* a = call.wide + r0 * call.wide_stride;
  __m256i part[8];
#pragma GCC unroll 8
  for (std::size_t i = 0; i < 8; ++i) part[i] = _mm256_setzero_si256();
  for (std::size_t g = 0; g < groups; ++g) {
    std::int64_t four;
    std::memcpy(&four, a + g * kInt8LaneK, sizeof(four));
    const __m256i av = _mm256_set1_epi64x(four);
#pragma GCC unroll 8
    for (std::size_t i = 0; i < 8; ++i) {
      const std::int8_t* bytes = (i < 4 ? block0 : block1) + g * kGroupBytes + (i % 4) * 16;
      const __m256i wv = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes)));
      ymm_madd_into(part[i], av, wv);
    }
  }
#pragma GCC unroll 4
  for (std::size_t v = 0; v < kSingleRowVecs; ++v) acc[0][v] = columns_in_order(part[2 * v], part[2 * v + 1]);
}

// The full tile's loop (4 rows x 2 vectors) written out: from the intrinsics, g++ 12 keeps each
// accumulator in one register and adds into a copy of it, 8 register moves beside the 8 products of
// a pair of k, which held a Zen 5 to 1.4 products a cycle of the 2 it can issue. Pair p of row r is
// the 32-bit word at a[r] + 4p bytes; its weights are at w0 / w1 + 32p bytes.
TK_YMM inline void accumulate_full_tile(const std::int16_t* const (&a)[kTileRows], const std::int16_t* w0,
                                        const std::int16_t* w1, std::size_t pairs,
                                        __m256i (&acc)[kTileRows][kTileVecs]) {
  static_assert(kTileRows == 4 && kTileVecs == 2);
  if (pairs == 0) return;
  __m256i x0, x1, b, p;
  std::size_t i = 0;
  asm("1:\n\t"
      "vmovdqu (%[w0],%[i],8), %[x0]\n\t"
      "vmovdqu (%[w1],%[i],8), %[x1]\n\t"
      "vpbroadcastd (%[a0],%[i]), %[b]\n\t"
      "vpmaddwd %[x0], %[b], %[p]\n\tvpaddd %[p], %[c00], %[c00]\n\t"
      "vpmaddwd %[x1], %[b], %[p]\n\tvpaddd %[p], %[c01], %[c01]\n\t"
      "vpbroadcastd (%[a1],%[i]), %[b]\n\t"
      "vpmaddwd %[x0], %[b], %[p]\n\tvpaddd %[p], %[c10], %[c10]\n\t"
      "vpmaddwd %[x1], %[b], %[p]\n\tvpaddd %[p], %[c11], %[c11]\n\t"
      "vpbroadcastd (%[a2],%[i]), %[b]\n\t"
      "vpmaddwd %[x0], %[b], %[p]\n\tvpaddd %[p], %[c20], %[c20]\n\t"
      "vpmaddwd %[x1], %[b], %[p]\n\tvpaddd %[p], %[c21], %[c21]\n\t"
      "vpbroadcastd (%[a3],%[i]), %[b]\n\t"
      "vpmaddwd %[x0], %[b], %[p]\n\tvpaddd %[p], %[c30], %[c30]\n\t"
      "vpmaddwd %[x1], %[b], %[p]\n\tvpaddd %[p], %[c31], %[c31]\n\t"
      "add $4, %[i]\n\t"
      "cmp %[end], %[i]\n\t"
      "jne 1b"
      : [c00] "+x"(acc[0][0]), [c01] "+x"(acc[0][1]), [c10] "+x"(acc[1][0]), [c11] "+x"(acc[1][1]),
        [c20] "+x"(acc[2][0]), [c21] "+x"(acc[2][1]), [c30] "+x"(acc[3][0]), [c31] "+x"(acc[3][1]),
        [x0] "=&x"(x0), [x1] "=&x"(x1), [b] "=&x"(b), [p] "=&x"(p), [i] "+r"(i)
      : [w0] "r"(w0), [w1] "r"(w1), [a0] "r"(a[0]), [a1] "r"(a[1]), [a2] "r"(a[2]), [a3] "r"(a[3]),
        [end] "r"(4 * pairs)
      : "cc", "memory");
}

// The raw sums of a tile over the pairs of k; vector v holds columns 8v .. 8v + 7.
template <std::size_t Rows, std::size_t Vecs>
TK_YMM inline void accumulate(const Call& call, std::size_t r0, std::size_t v0, __m256i (&acc)[Rows][Vecs]) {
  if constexpr (Rows == 1 && Vecs == kSingleRowVecs) {
    accumulate_row_blocks(call, r0, v0, acc);  // v0 is a multiple of kSingleRowVecs: whole blocks
    return;
  }
  const Int8Matrix& w = *call.w;
  const std::size_t pairs = (w.k + 1) / 2;
  constexpr std::size_t kPairValues = 2 * kInt8PairCols;
#pragma GCC unroll 16
  for (std::size_t r = 0; r < Rows; ++r)
#pragma GCC unroll 16
    for (std::size_t v = 0; v < Vecs; ++v) acc[r][v] = _mm256_setzero_si256();
  if constexpr (Rows == kTileRows && Vecs == kTileVecs) {
    const std::int16_t* a = call.wide + r0 * call.wide_stride;
    const std::int16_t* const rows[kTileRows] = {a, a + call.wide_stride, a + 2 * call.wide_stride,
                                                 a + 3 * call.wide_stride};
    accumulate_full_tile(rows, w.pairs.data() + v0 * pairs * kPairValues,
                         w.pairs.data() + (v0 + 1) * pairs * kPairValues, pairs, acc);
    return;
  }
  const std::int16_t* base[Vecs];
#pragma GCC unroll 16
  for (std::size_t v = 0; v < Vecs; ++v) base[v] = w.pairs.data() + (v0 + v) * pairs * kPairValues;
  const std::int16_t* a = call.wide + r0 * call.wide_stride;
  for (std::size_t p = 0; p < pairs; ++p) {
    __m256i wv[Vecs];
#pragma GCC unroll 16
    for (std::size_t v = 0; v < Vecs; ++v) {
      wv[v] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(base[v] + p * kPairValues));
    }
#pragma GCC unroll 16
    for (std::size_t r = 0; r < Rows; ++r) {
      std::int32_t word;
      std::memcpy(&word, a + r * call.wide_stride + 2 * p, sizeof(word));
      const __m256i av = _mm256_set1_epi32(word);
#pragma GCC unroll 16
      for (std::size_t v = 0; v < Vecs; ++v) ymm_madd_into(acc[r][v], av, wv[v]);
    }
  }
}

}  // namespace
}  // namespace tessarine_kernels::detail

#include "int8_gemm_ymm.h"

namespace tessarine_kernels::detail {
namespace {

// Each row's padded length in 16 bits: whole groups of 4 k.
std::size_t wide_stride(std::size_t k) { return (k + kInt8LaneK - 1) / kInt8LaneK * kInt8LaneK; }

// The rows in 16 bits, each padded with 0 to wide_stride(k), in this thread's buffer.
TK_YMM const std::int16_t* widen_rows(const std::uint8_t* a, std::size_t m, std::size_t k) {
  thread_local std::vector<std::int16_t> wide;
  const std::size_t stride = wide_stride(k);
  if (wide.size() < m * stride) wide.resize(m * stride);
  for (std::size_t r = 0; r < m; ++r) {
    const std::uint8_t* row = a + r * k;
    std::int16_t* out = wide.data() + r * stride;
    std::size_t kk = 0;
    for (; kk + 16 <= k; kk += 16) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + kk));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + kk), _mm256_cvtepu8_epi16(bytes));
    }
    for (; kk < k; ++kk) out[kk] = row[kk];
    for (; kk < stride; ++kk) out[kk] = 0;
  }
  return wide.data();
}

}  // namespace

TK_YMM void int8_product_avx2(const std::uint8_t* a, std::size_t m, std::uint8_t a_zero, const Int8Matrix& w,
                              std::int32_t* sums) {
  product(Call{a, &w, nullptr, a_zero, nullptr, sums, widen_rows(a, m, w.k), wide_stride(w.k)}, m);
}

TK_YMM void int8_product_avx2_f32(const std::uint8_t* a, std::size_t m, std::uint8_t a_zero, const Int8Matrix& w,
                                  const Int8Epilogue& epilogue) {
  product(Call{a, &w, nullptr, a_zero, &epilogue, nullptr, widen_rows(a, m, w.k), wide_stride(w.k)}, m);
}

}  // namespace tessarine_kernels::detail
