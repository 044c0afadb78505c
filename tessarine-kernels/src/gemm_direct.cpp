// The direct ways of the two f32 products and axpy, with a portable form and an AVX2 form picked once
// at run time. Each element is bias + products added in k order, so both forms give the same bits.
#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "tessarine_kernels/cpu.h"
#include "tessarine_kernels/gemm.h"

namespace tessarine_kernels {
namespace {

// Rows of C kept in accumulators per block; columns per group (one AVX register of f32).
constexpr std::size_t kBlockRows = 8;
constexpr std::size_t kHalfBlockRows = 4;
constexpr std::size_t kGroupCols = 8;

void axpy_portable(float a, const float* x, float* y, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) y[i] = x[i] * a + y[i];
}

__attribute__((target("avx2"))) void axpy_avx2(float a, const float* x, float* y, std::size_t n) {
  const __m256 va = _mm256_set1_ps(a);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 product = _mm256_mul_ps(_mm256_loadu_ps(x + i), va);
    _mm256_storeu_ps(y + i, _mm256_add_ps(product, _mm256_loadu_ps(y + i)));
  }
  for (; i < n; ++i) y[i] = x[i] * a + y[i];
}

using AxpyFn = void (*)(float, const float*, float*, std::size_t);

AxpyFn axpy_kernel() {
  static const AxpyFn chosen = cpu_has_avx2() ? axpy_avx2 : axpy_portable;
  return chosen;
}

// One block of Rows rows by one group of 8 columns starting at col0.
template <std::size_t Rows>
void block_portable(const float* a, const float* b, const float* bias, float* c, std::size_t n, std::size_t k,
                    std::size_t col0) {
  float acc[Rows][kGroupCols];
  for (std::size_t r = 0; r < Rows; ++r) std::fill(acc[r], acc[r] + kGroupCols, bias[r]);
  for (std::size_t kk = 0; kk < k; ++kk) {
    const float* b_row = b + kk * n + col0;
    for (std::size_t r = 0; r < Rows; ++r) {
      const float a_rk = a[r * k + kk];
      for (std::size_t j = 0; j < kGroupCols; ++j) acc[r][j] = b_row[j] * a_rk + acc[r][j];
    }
  }
  for (std::size_t r = 0; r < Rows; ++r) std::memcpy(c + r * n + col0, acc[r], sizeof(acc[r]));
}

template <std::size_t Rows>
__attribute__((target("avx2"))) void block_avx2(const float* a, const float* b, const float* bias, float* c,
                                                std::size_t n, std::size_t k, std::size_t col0) {
  __m256 acc[Rows];
  for (std::size_t r = 0; r < Rows; ++r) acc[r] = _mm256_set1_ps(bias[r]);
  for (std::size_t kk = 0; kk < k; ++kk) {
    const __m256 b_row = _mm256_loadu_ps(b + kk * n + col0);
    for (std::size_t r = 0; r < Rows; ++r) {
      acc[r] = _mm256_add_ps(_mm256_mul_ps(b_row, _mm256_set1_ps(a[r * k + kk])), acc[r]);
    }
  }
  for (std::size_t r = 0; r < Rows; ++r) _mm256_storeu_ps(c + r * n + col0, acc[r]);
}

using BlockFn = void (*)(const float*, const float*, const float*, float*, std::size_t, std::size_t, std::size_t);

struct BlockKernels {
  BlockFn full;  // kBlockRows rows
  BlockFn half;  // kHalfBlockRows rows
};

const BlockKernels& block_kernels() {
  static const BlockKernels chosen = cpu_has_avx2()
                                         ? BlockKernels{block_avx2<kBlockRows>, block_avx2<kHalfBlockRows>}
                                         : BlockKernels{block_portable<kBlockRows>, block_portable<kHalfBlockRows>};
  return chosen;
}

// One row of C starting at its bias value, then the k products of each column added in order.
void row_by_axpy(const float* a_row, const float* b, float row_bias, float* c_row, std::size_t n, std::size_t k) {
  std::fill(c_row, c_row + n, row_bias);
  const AxpyFn axpy = axpy_kernel();
  for (std::size_t kk = 0; kk < k; ++kk) axpy(a_row[kk], b + kk * n, c_row, n);
}

// A block of `rows` rows: full column groups by the block kernel, leftover columns element by element.
void block_rows(BlockFn kernel, std::size_t rows, const float* a, const float* b, const float* bias, float* c,
                std::size_t n, std::size_t k) {
  const std::size_t full_cols = n - n % kGroupCols;
  for (std::size_t col0 = 0; col0 < full_cols; col0 += kGroupCols) kernel(a, b, bias, c, n, k, col0);
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t col = full_cols; col < n; ++col) {
      float sum = bias[r];
      for (std::size_t kk = 0; kk < k; ++kk) sum = b[kk * n + col] * a[r * k + kk] + sum;
      c[r * n + col] = sum;
    }
  }
}

}  // namespace

void axpy_f32(float a, std::span<const float> x, std::span<float> y) {
  axpy_kernel()(a, x.data(), y.data(), std::min(x.size(), y.size()));
}

void gemm_f32_direct(const float* a, const float* b, const float* bias, float* c, std::size_t m, std::size_t n,
                     std::size_t k) {
  const AxpyFn axpy = axpy_kernel();
  for (std::size_t r = 0; r < m; ++r) {
    float* c_row = c + r * n;
    std::copy(bias, bias + n, c_row);
    for (std::size_t kk = 0; kk < k; ++kk) axpy(a[r * k + kk], b + kk * n, c_row, n);
  }
}

void packed_gemm_f32_direct(const float* a, const float* b, const float* bias, float* c, std::size_t m,
                            std::size_t n, std::size_t k) {
  if (n < kGroupCols || m < 2) {
    for (std::size_t r = 0; r < m; ++r) row_by_axpy(a + r * k, b, bias[r], c + r * n, n, k);
    return;
  }
  const BlockKernels& kernels = block_kernels();
  std::size_t r = 0;
  for (; r + kBlockRows <= m; r += kBlockRows) {
    block_rows(kernels.full, kBlockRows, a + r * k, b, bias + r, c + r * n, n, k);
  }
  if (r + kHalfBlockRows <= m) {
    block_rows(kernels.half, kHalfBlockRows, a + r * k, b, bias + r, c + r * n, n, k);
    r += kHalfBlockRows;
  }
  for (; r < m; ++r) row_by_axpy(a + r * k, b, bias[r], c + r * n, n, k);
}

}  // namespace tessarine_kernels
