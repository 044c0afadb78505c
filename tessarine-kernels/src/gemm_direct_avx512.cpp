// The AVX-512 F form of the direct products (gemm_kernels.h): the axpy 16 values at a time and blocks of
// two column groups in one 512-bit register per row, the products rounded before each addition, so
// it writes the other forms' bits. The rest of its set is the AVX2 form's. The driver and the choice
// of form are in gemm_direct.cpp.
#include <immintrin.h>

#include "gemm_kernels.h"
#include "isa_forms.h"

namespace tessarine_kernels::detail {
namespace {

TK_TARGET_AVX512F void axpy_avx512(float a, const float* x, float* y, std::size_t n) {
  const __m512 va = _mm512_set1_ps(a);
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m512 product = _mm512_mul_ps(_mm512_loadu_ps(x + i), va);
    _mm512_storeu_ps(y + i, _mm512_add_ps(product, _mm512_loadu_ps(y + i)));
  }
  for (; i < n; ++i) y[i] = x[i] * a + y[i];
}

// Rows rows (starting at row0) by the two column groups from col0.
template <std::size_t Rows>
TK_TARGET_AVX512F void block16_avx512(const float* a, const float* b, Bias bias, float* c, std::size_t n, std::size_t k,
                              std::size_t row0, std::size_t col0) {
  __m512 acc[Rows];
  for (std::size_t r = 0; r < Rows; ++r) {
    acc[r] = bias.per_column ? _mm512_loadu_ps(bias.values + col0) : _mm512_set1_ps(bias.values[row0 + r]);
  }
  const float* a_block = a + row0 * k;
  for (std::size_t kk = 0; kk < k; ++kk) {
    const __m512 b_row = _mm512_loadu_ps(b + kk * n + col0);
    for (std::size_t r = 0; r < Rows; ++r) {
      acc[r] = _mm512_add_ps(_mm512_mul_ps(b_row, _mm512_set1_ps(a_block[r * k + kk])), acc[r]);
    }
  }
  for (std::size_t r = 0; r < Rows; ++r) _mm512_storeu_ps(c + (row0 + r) * n + col0, acc[r]);
}

}  // namespace

DirectKernels avx512_direct_kernels() {
  DirectKernels set = avx2_direct_kernels();
  set.name = "avx512";
  set.axpy = axpy_avx512;
  set.full_wide = block16_avx512<kProductBlockRows>;
  set.half_wide = block16_avx512<kProductHalfBlockRows>;
  return set;
}

}  // namespace tessarine_kernels::detail
