// One 16-bit multiply-add into a 32-bit accumulator for the AVX2 int8 kernels (no VNNI), and the
// reordering of their pair sums: shared by the int8 product and the int8 convolution tiles.
#pragma once

#include <immintrin.h>

#include "isa_forms.h"

namespace tessarine_kernels::detail {

// acc += the pairwise 32-bit sums of a x b (vpmaddwd, then vpaddd), in acc's own register. Written out
// because g++ 12 otherwise forms each sum in a fresh register and copies it back or spills it, which
// costs more than the products themselves.
TK_TARGET_AVX2 inline void ymm_madd_into(__m256i& acc, __m256i a, __m256i b) {
  __m256i product;
  asm("vpmaddwd %[b], %[a], %[p]\n\tvpaddd %[p], %[acc], %[acc]"
      : [acc] "+x"(acc), [p] "=&x"(product)
      : [a] "x"(a), [b] "x"(b));
}

// 8 columns' sums from two registers of 4 columns x 2 halves each (lane 2c + h: column c, half h):
// adjacent pair sums give columns 0, 1, 4, 5 in the low 128 bits and 2, 3, 6, 7 in the high ones; the
// 64-bit swap puts them in order.
TK_TARGET_AVX2 inline __m256i columns_in_order(__m256i lo, __m256i hi) {
  return _mm256_permute4x64_epi64(_mm256_hadd_epi32(lo, hi), 0xD8);
}

}  // namespace tessarine_kernels::detail
