// The AVX2 int8 product: vpmaddubsw adds pairs of u8 x s8 products into 16 bits with saturation, so
// each activation is split into its low 7 bits and its top bit: a pair of the low parts stays within
// 2 x 127 x 128 = 32,512 and a pair of the top bits within 256, neither saturates, and vpmaddwd takes
// both exactly into the 32-bit sums (the top bits' times 128). The sums are those of the definition.
// Only called when the processor has AVX2.
#include <immintrin.h>

#include "int8_gemm_kernels.h"

#define TK_YMM __attribute__((target("avx2")))

namespace tessarine_kernels::detail {
namespace {

// Three rows by two vectors: 6 accumulators, 2 weight vectors, the row's two parts, the two
// constants and the two products in registers.
constexpr std::size_t kTileRows = 3;
constexpr std::size_t kTileVecs = 2;
constexpr std::size_t kSingleRowVecs = 4;

struct Word {
  __m256i low;  // a & 127
  __m256i top;  // a >> 7
};

TK_YMM inline Word make_word(std::uint32_t word) {
  const __m256i a = _mm256_set1_epi32(static_cast<int>(word));
  const __m256i top = _mm256_and_si256(_mm256_srli_epi16(a, 7), _mm256_set1_epi8(1));
  return {_mm256_and_si256(a, _mm256_set1_epi8(127)), top};
}

TK_YMM inline void dot_add(__m256i& acc, const Word& a, __m256i w) {
  const __m256i low = _mm256_madd_epi16(_mm256_maddubs_epi16(a.low, w), _mm256_set1_epi16(1));
  const __m256i top = _mm256_madd_epi16(_mm256_maddubs_epi16(a.top, w), _mm256_set1_epi16(128));
  acc = _mm256_add_epi32(acc, _mm256_add_epi32(low, top));
}

}  // namespace
}  // namespace tessarine_kernels::detail

#include "int8_gemm_ymm.h"

namespace tessarine_kernels::detail {

TK_YMM void int8_product_avx2(const std::uint8_t* a, std::size_t m, std::uint8_t a_zero, const Int8Matrix& w,
                              std::int32_t* sums) {
  product(a, m, a_zero, w, nullptr, sums);
}

TK_YMM void int8_product_avx2_f32(const std::uint8_t* a, std::size_t m, std::uint8_t a_zero, const Int8Matrix& w,
                                  const Int8Epilogue& epilogue) {
  product(a, m, a_zero, w, &epilogue, nullptr);
}

}  // namespace tessarine_kernels::detail
