// The AVX-VNNI int8 product: the VEX form of vpdpbusd forms the u8 x s8 dot products of four k at a
// time in 32-bit lanes, without saturation, over register tiles of 4 rows by 3 vectors of 8 columns.
// Only called when the processor has AVX-VNNI.
#include <immintrin.h>

#include "int8_gemm_kernels.h"

#define TK_YMM __attribute__((target("avx2,avxvnni")))

namespace tessarine_kernels::detail {
namespace {

// 12 accumulators, 3 weight vectors and the broadcast activation word.
constexpr std::size_t kTileRows = 4;
constexpr std::size_t kTileVecs = 3;
constexpr std::size_t kSingleRowVecs = 8;

using Word = __m256i;

TK_YMM inline Word make_word(std::uint32_t word) { return _mm256_set1_epi32(static_cast<int>(word)); }

TK_YMM inline void dot_add(__m256i& acc, Word a, __m256i w) { acc = _mm256_dpbusd_avx_epi32(acc, a, w); }

}  // namespace
}  // namespace tessarine_kernels::detail

#include "int8_gemm_ymm.h"

namespace tessarine_kernels::detail {

TK_YMM void int8_product_avx_vnni(const std::uint8_t* a, std::size_t m, std::uint8_t a_zero, const Int8Matrix& w,
                                  std::int32_t* sums) {
  product(a, m, a_zero, w, nullptr, sums);
}

TK_YMM void int8_product_avx_vnni_f32(const std::uint8_t* a, std::size_t m, std::uint8_t a_zero,
                                      const Int8Matrix& w, const Int8Epilogue& epilogue) {
  product(a, m, a_zero, w, &epilogue, nullptr);
}

}  // namespace tessarine_kernels::detail
