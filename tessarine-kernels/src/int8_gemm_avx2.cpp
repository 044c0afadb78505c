// The AVX2 int8 product. vpmaddubsw would add pairs of u8 x s8 products into 16 bits with saturation
// (255 x 127 twice exceeds them), so the activations are widened to 16 bits and vpmaddwd forms each
// pair of products exactly in 32 bits, against the weights' 16-bit copy in pairs of k (`pairs` of
// Int8Matrix). The sums are those of the definition. Only called when the processor has AVX2.
#include <immintrin.h>

#include <cstring>
#include <vector>

#include "int8_gemm_kernels.h"
#include "ymm_madd.h"

#define TK_YMM __attribute__((target("avx2")))

namespace tessarine_kernels::detail {
namespace {

// 8 accumulators, 2 weight vectors, the broadcast pair of activations and the product: wider tiles
// (4 x 3, 6 x 2) need more than the 16 registers and spill.
constexpr std::size_t kTileRows = 4;
constexpr std::size_t kTileVecs = 2;
constexpr std::size_t kSingleRowVecs = 8;

struct Call {
  const std::uint8_t* a;
  const Int8Matrix* w;
  const std::int32_t* row_terms;  // null when every weight zero point is 0
  std::int32_t za;
  const Int8Epilogue* epilogue;  // null: the sums are stored
  std::int32_t* sums;
  const std::int16_t* wide;  // the activations in 16 bits, each row padded to an even length with 0
};

// The raw sums of a tile over the pairs of k; vector v holds columns 8v .. 8v + 7.
template <std::size_t Rows, std::size_t Vecs>
TK_YMM inline void accumulate(const Call& call, std::size_t r0, std::size_t v0, __m256i (&acc)[Rows][Vecs]) {
  const Int8Matrix& w = *call.w;
  const std::size_t pairs = (w.k + 1) / 2;
  constexpr std::size_t kPairValues = 2 * kInt8PairCols;
#pragma GCC unroll 16
  for (std::size_t r = 0; r < Rows; ++r)
#pragma GCC unroll 16
    for (std::size_t v = 0; v < Vecs; ++v) acc[r][v] = _mm256_setzero_si256();
  const std::int16_t* base[Vecs];
#pragma GCC unroll 16
  for (std::size_t v = 0; v < Vecs; ++v) base[v] = w.pairs.data() + (v0 + v) * pairs * kPairValues;
  const std::int16_t* a = call.wide + r0 * 2 * pairs;
  for (std::size_t p = 0; p < pairs; ++p) {
    __m256i wv[Vecs];
#pragma GCC unroll 16
    for (std::size_t v = 0; v < Vecs; ++v) {
      wv[v] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(base[v] + p * kPairValues));
    }
#pragma GCC unroll 16
    for (std::size_t r = 0; r < Rows; ++r) {
      std::int32_t word;
      std::memcpy(&word, a + r * 2 * pairs + 2 * p, sizeof(word));
      const __m256i av = _mm256_set1_epi32(word);
#pragma GCC unroll 16
      for (std::size_t v = 0; v < Vecs; ++v) ymm_madd_into(acc[r][v], av, wv[v]);
    }
  }
}

// The main tile, 4 rows by 2 vectors, one step of k pairs written out whole: from the loops above g++ 12
// copies every accumulator through another register at each step, which costs as much issue as the
// products. Same instructions, same sums.
template <>
TK_YMM inline void accumulate<4, 2>(const Call& call, std::size_t r0, std::size_t v0, __m256i (&acc)[4][2]) {
  const Int8Matrix& w = *call.w;
  const std::size_t pairs = (w.k + 1) / 2;
  constexpr std::size_t kPairValues = 2 * kInt8PairCols;
  __m256i s00 = _mm256_setzero_si256(), s01 = s00, s10 = s00, s11 = s00, s20 = s00, s21 = s00, s30 = s00, s31 = s00;
  const std::int16_t* w0 = w.pairs.data() + v0 * pairs * kPairValues;
  const std::int16_t* w1 = w0 + pairs * kPairValues;
  const std::int16_t* a = call.wide + r0 * 2 * pairs;
  const std::size_t row = 2 * pairs;
  for (std::size_t p = 0; p < pairs; ++p) {
    const __m256i wv0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w0 + p * kPairValues));
    const __m256i wv1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w1 + p * kPairValues));
    const std::int16_t* ap = a + 2 * p;
    __m256i av, product;
    // Each row's pair of activations broadcast, times both weight vectors, added into that row's sums.
    asm("vpbroadcastd %[a0], %[av]\n\t"
        "vpmaddwd %[w0], %[av], %[p]\n\tvpaddd %[p], %[s00], %[s00]\n\t"
        "vpmaddwd %[w1], %[av], %[p]\n\tvpaddd %[p], %[s01], %[s01]\n\t"
        "vpbroadcastd %[a1], %[av]\n\t"
        "vpmaddwd %[w0], %[av], %[p]\n\tvpaddd %[p], %[s10], %[s10]\n\t"
        "vpmaddwd %[w1], %[av], %[p]\n\tvpaddd %[p], %[s11], %[s11]\n\t"
        "vpbroadcastd %[a2], %[av]\n\t"
        "vpmaddwd %[w0], %[av], %[p]\n\tvpaddd %[p], %[s20], %[s20]\n\t"
        "vpmaddwd %[w1], %[av], %[p]\n\tvpaddd %[p], %[s21], %[s21]\n\t"
        "vpbroadcastd %[a3], %[av]\n\t"
        "vpmaddwd %[w0], %[av], %[p]\n\tvpaddd %[p], %[s30], %[s30]\n\t"
        "vpmaddwd %[w1], %[av], %[p]\n\tvpaddd %[p], %[s31], %[s31]"
        : [s00] "+x"(s00), [s01] "+x"(s01), [s10] "+x"(s10), [s11] "+x"(s11), [s20] "+x"(s20), [s21] "+x"(s21),
          [s30] "+x"(s30), [s31] "+x"(s31), [av] "=&x"(av), [p] "=&x"(product)
        : [w0] "x"(wv0), [w1] "x"(wv1), [a0] "m"(*reinterpret_cast<const std::int32_t*>(ap)),
          [a1] "m"(*reinterpret_cast<const std::int32_t*>(ap + row)),
          [a2] "m"(*reinterpret_cast<const std::int32_t*>(ap + 2 * row)),
          [a3] "m"(*reinterpret_cast<const std::int32_t*>(ap + 3 * row)));
  }
  acc[0][0] = s00, acc[0][1] = s01, acc[1][0] = s10, acc[1][1] = s11;
  acc[2][0] = s20, acc[2][1] = s21, acc[3][0] = s30, acc[3][1] = s31;
}

}  // namespace
}  // namespace tessarine_kernels::detail

#include "int8_gemm_ymm.h"

namespace tessarine_kernels::detail {
namespace {

// The rows in 16 bits, each padded to an even length, in this thread's buffer.
TK_YMM const std::int16_t* widen_rows(const std::uint8_t* a, std::size_t m, std::size_t k) {
  thread_local std::vector<std::int16_t> wide;
  const std::size_t stride = (k + 1) / 2 * 2;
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
    if (stride > k) out[k] = 0;
  }
  return wide.data();
}

}  // namespace

TK_YMM void int8_product_avx2(const std::uint8_t* a, std::size_t m, std::uint8_t a_zero, const Int8Matrix& w,
                              std::int32_t* sums) {
  product(Call{a, &w, nullptr, a_zero, nullptr, sums, widen_rows(a, m, w.k)}, m);
}

TK_YMM void int8_product_avx2_f32(const std::uint8_t* a, std::size_t m, std::uint8_t a_zero, const Int8Matrix& w,
                                  const Int8Epilogue& epilogue) {
  product(Call{a, &w, nullptr, a_zero, &epilogue, nullptr, widen_rows(a, m, w.k)}, m);
}

}  // namespace tessarine_kernels::detail
