// One 16-bit multiply-add into a 32-bit accumulator for the AVX2 int8 kernels (no VNNI): shared by the
// int8 product and the int8 convolution tiles.
#pragma once

#include <immintrin.h>

namespace tessarine_kernels::detail {

// acc += the pairwise 32-bit sums of a x b (vpmaddwd, then vpaddd), in acc's own register. Written out
// because g++ 12 otherwise forms each sum in a fresh register and copies it back or spills it, which
// costs more than the products themselves.
__attribute__((target("avx2"))) inline void ymm_madd_into(__m256i& acc, __m256i a, __m256i b) {
  __m256i product;
  asm("vpmaddwd %[b], %[a], %[p]\n\tvpaddd %[p], %[acc], %[acc]"
      : [acc] "+x"(acc), [p] "=&x"(product)
      : [a] "x"(a), [b] "x"(b));
}

}  // namespace tessarine_kernels::detail
