// The AVX2 form of the direct products (gemm_kernels.h): 8 columns per register, the products
// rounded before each addition as in the plain loops, so both write the same bits. Its blocks, narrow
// and tail kernels serve the AVX-512 set too. The driver and the choice of form are in gemm_direct.cpp.
#include <immintrin.h>

#include <algorithm>

#include "gemm_kernels.h"
#include "isa_forms.h"

namespace tessarine_kernels::detail {
namespace {

TK_TARGET_AVX2 void axpy_avx2(float a, const float* x, float* y, std::size_t n) {
  const __m256 va = _mm256_set1_ps(a);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 product = _mm256_mul_ps(_mm256_loadu_ps(x + i), va);
    _mm256_storeu_ps(y + i, _mm256_add_ps(product, _mm256_loadu_ps(y + i)));
  }
  for (; i < n; ++i) y[i] = x[i] * a + y[i];
}

// One block of Rows rows (starting at row0) by one group of 8 columns starting at col0.
template <std::size_t Rows>
TK_TARGET_AVX2 void block_avx2(const float* a, const float* b, Bias bias, float* c, std::size_t n, std::size_t k,
                        std::size_t row0, std::size_t col0) {
  __m256 acc[Rows];
  for (std::size_t r = 0; r < Rows; ++r) {
    acc[r] = bias.per_column ? _mm256_loadu_ps(bias.values + col0) : _mm256_set1_ps(bias.values[row0 + r]);
  }
  const float* a_block = a + row0 * k;
  for (std::size_t kk = 0; kk < k; ++kk) {
    const __m256 b_row = _mm256_loadu_ps(b + kk * n + col0);
    for (std::size_t r = 0; r < Rows; ++r) {
      acc[r] = _mm256_add_ps(_mm256_mul_ps(b_row, _mm256_set1_ps(a_block[r * k + kk])), acc[r]);
    }
  }
  for (std::size_t r = 0; r < Rows; ++r) _mm256_storeu_ps(c + (row0 + r) * n + col0, acc[r]);
}

// Fewer than 8 columns: 8 rows starting at row0 side by side in one register per column. A's rows
// are transposed a chunk of k at a time into a stack buffer, so nothing is allocated.
TK_TARGET_AVX2 void narrow_avx2(const float* a, const float* b, Bias bias, float* c, std::size_t n, std::size_t k,
                         std::size_t row0) {
  constexpr std::size_t kChunk = 64;  // 64 x 8 floats: 2 KiB of stack
  constexpr std::size_t kLanes = 8;
  __m256 acc[kProductGroupCols - 1];
  for (std::size_t j = 0; j < n; ++j) {
    acc[j] = bias.per_column ? _mm256_set1_ps(bias.values[j]) : _mm256_loadu_ps(bias.values + row0);
  }
  alignas(32) float a_t[kChunk][kLanes];
  for (std::size_t k0 = 0; k0 < k; k0 += kChunk) {
    const std::size_t len = std::min(kChunk, k - k0);
    for (std::size_t lane = 0; lane < kLanes; ++lane) {
      const float* a_row = a + (row0 + lane) * k + k0;
      for (std::size_t q = 0; q < len; ++q) a_t[q][lane] = a_row[q];
    }
    for (std::size_t q = 0; q < len; ++q) {
      const __m256 a_col = _mm256_load_ps(a_t[q]);
      const float* b_row = b + (k0 + q) * n;
      for (std::size_t j = 0; j < n; ++j) {
        acc[j] = _mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(b_row[j]), a_col), acc[j]);
      }
    }
  }
  alignas(32) float lanes[kLanes];
  for (std::size_t j = 0; j < n; ++j) {
    _mm256_store_ps(lanes, acc[j]);
    for (std::size_t lane = 0; lane < kLanes; ++lane) c[(row0 + lane) * n + j] = lanes[lane];
  }
}

// The leftover columns of Rows rows in one masked register per row: the same products in the same
// order as the element-by-element loop, without its strided reads of B.
template <std::size_t Rows>
TK_TARGET_AVX2 void tail_avx2(const float* a, const float* b, Bias bias, float* c, std::size_t n, std::size_t k,
                       std::size_t row0, std::size_t col0, std::size_t width) {
  alignas(32) static constexpr int kLaneOn[16] = {-1, -1, -1, -1, -1, -1, -1, -1, 0, 0, 0, 0, 0, 0, 0, 0};
  const __m256i mask = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kLaneOn + 8 - width));
  __m256 acc[Rows];
  for (std::size_t r = 0; r < Rows; ++r) {
    acc[r] = bias.per_column ? _mm256_maskload_ps(bias.values + col0, mask) : _mm256_set1_ps(bias.values[row0 + r]);
  }
  const float* a_block = a + row0 * k;
  for (std::size_t kk = 0; kk < k; ++kk) {
    const __m256 b_row = _mm256_maskload_ps(b + kk * n + col0, mask);
    for (std::size_t r = 0; r < Rows; ++r) {
      acc[r] = _mm256_add_ps(_mm256_mul_ps(b_row, _mm256_set1_ps(a_block[r * k + kk])), acc[r]);
    }
  }
  for (std::size_t r = 0; r < Rows; ++r) _mm256_maskstore_ps(c + (row0 + r) * n + col0, mask, acc[r]);
}

}  // namespace

DirectKernels avx2_direct_kernels() {
  return {"avx2",
          axpy_avx2,
          block_avx2<kProductBlockRows>,
          block_avx2<kProductHalfBlockRows>,
          nullptr,
          nullptr,
          narrow_avx2,
          tail_avx2<kProductBlockRows>,
          tail_avx2<kProductHalfBlockRows>};
}

}  // namespace tessarine_kernels::detail
