// The direct ways of the two f32 products and axpy, with a portable form and an AVX2 form picked once
// at run time, with AVX-512 forms of the widest loops. Each element is bias + products added in k
// order, so every form gives the same bits.
#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "gemm_kernels.h"
#include "tessarine_kernels/cpu.h"
#include "tessarine_kernels/gemm.h"

namespace tessarine_kernels {
namespace detail {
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

__attribute__((target("avx512f"))) void axpy_avx512(float a, const float* x, float* y, std::size_t n) {
  const __m512 va = _mm512_set1_ps(a);
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m512 product = _mm512_mul_ps(_mm512_loadu_ps(x + i), va);
    _mm512_storeu_ps(y + i, _mm512_add_ps(product, _mm512_loadu_ps(y + i)));
  }
  for (; i < n; ++i) y[i] = x[i] * a + y[i];
}

// One block of Rows rows (starting at row0) by one group of 8 columns starting at col0.
template <std::size_t Rows>
void block_portable(const float* a, const float* b, Bias bias, float* c, std::size_t n, std::size_t k,
                    std::size_t row0, std::size_t col0) {
  float acc[Rows][kGroupCols];
  for (std::size_t r = 0; r < Rows; ++r)
    for (std::size_t j = 0; j < kGroupCols; ++j) acc[r][j] = bias.of(row0 + r, col0 + j);
  for (std::size_t kk = 0; kk < k; ++kk) {
    const float* b_row = b + kk * n + col0;
    for (std::size_t r = 0; r < Rows; ++r) {
      const float a_rk = a[(row0 + r) * k + kk];
      for (std::size_t j = 0; j < kGroupCols; ++j) acc[r][j] = b_row[j] * a_rk + acc[r][j];
    }
  }
  for (std::size_t r = 0; r < Rows; ++r) std::memcpy(c + (row0 + r) * n + col0, acc[r], sizeof(acc[r]));
}

template <std::size_t Rows>
__attribute__((target("avx2"))) void block_avx2(const float* a, const float* b, Bias bias, float* c,
                                                std::size_t n, std::size_t k, std::size_t row0, std::size_t col0) {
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

// Two column groups at once in one 512-bit register per row.
template <std::size_t Rows>
__attribute__((target("avx512f"))) void block16_avx512(const float* a, const float* b, Bias bias, float* c,
                                                       std::size_t n, std::size_t k, std::size_t row0,
                                                       std::size_t col0) {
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

// Fewer than 8 columns: 8 rows starting at row0 side by side in one register per column. A's rows
// are transposed a chunk of k at a time into a stack buffer, so nothing is allocated.
__attribute__((target("avx2"))) void narrow_avx2(const float* a, const float* b, Bias bias, float* c,
                                                 std::size_t n, std::size_t k, std::size_t row0) {
  constexpr std::size_t kChunk = 64;  // 64 x 8 floats: 2 KiB of stack
  constexpr std::size_t kLanes = 8;
  __m256 acc[kGroupCols - 1];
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
__attribute__((target("avx2"))) void tail_avx2(const float* a, const float* b, Bias bias, float* c, std::size_t n,
                                               std::size_t k, std::size_t row0, std::size_t col0, std::size_t width) {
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

// One row of C starting at its bias values, then the k products of each column added in order.
void row_by_axpy(AxpyFn axpy, const float* a, const float* b, Bias bias, float* c, std::size_t n,
                 std::size_t k, std::size_t r) {
  float* c_row = c + r * n;
  if (bias.per_column) {
    std::copy(bias.values, bias.values + n, c_row);
  } else {
    std::fill(c_row, c_row + n, bias.values[r]);
  }
  for (std::size_t kk = 0; kk < k; ++kk) axpy(a[r * k + kk], b + kk * n, c_row, n);
}

// A block of `rows` rows from row0: full column groups by the block kernel, leftover columns element
// by element.
void block_rows(BlockFn kernel, BlockFn wide, TailFn tail, std::size_t rows, const float* a, const float* b,
                Bias bias, float* c, std::size_t n, std::size_t k, std::size_t row0) {
  const std::size_t full_cols = n - n % kGroupCols;
  std::size_t col0 = 0;
  if (wide != nullptr) {
    for (; col0 + 2 * kGroupCols <= full_cols; col0 += 2 * kGroupCols) wide(a, b, bias, c, n, k, row0, col0);
  }
  for (; col0 < full_cols; col0 += kGroupCols) kernel(a, b, bias, c, n, k, row0, col0);
  if (tail != nullptr && full_cols < n) {
    tail(a, b, bias, c, n, k, row0, full_cols, n - full_cols);
    return;
  }
  for (std::size_t r = row0; r < row0 + rows; ++r) {
    for (std::size_t col = full_cols; col < n; ++col) {
      float sum = bias.of(r, col);
      for (std::size_t kk = 0; kk < k; ++kk) sum = b[kk * n + col] * a[r * k + kk] + sum;
      c[r * n + col] = sum;
    }
  }
}

}  // namespace

// The sets, portable first, widest last.
const DirectKernels kPortableSet = {"portable", axpy_portable, block_portable<kBlockRows>,
                                    block_portable<kHalfBlockRows>, nullptr, nullptr, nullptr};
const DirectKernels kAvx2Set = {"avx2", axpy_avx2, block_avx2<kBlockRows>, block_avx2<kHalfBlockRows>, nullptr, nullptr,
                                narrow_avx2, tail_avx2<kBlockRows>, tail_avx2<kHalfBlockRows>};
const DirectKernels kAvx512Set = {"avx512", axpy_avx512, block_avx2<kBlockRows>, block_avx2<kHalfBlockRows>,
                                  block16_avx512<kBlockRows>, block16_avx512<kHalfBlockRows>, narrow_avx2,
                                  tail_avx2<kBlockRows>, tail_avx2<kHalfBlockRows>};

std::vector<DirectKernels> runnable_direct_kernels() {
  std::vector<DirectKernels> sets = {kPortableSet};
  if (cpu_has_avx2()) sets.push_back(kAvx2Set);
  if (cpu_has_avx2() && cpu_has_avx512_bw_vl()) sets.push_back(kAvx512Set);
  return sets;
}

// Asked at every call, so that a lowered instruction-set cap takes effect at once.
const DirectKernels& chosen_direct_kernels() {
  if (!cpu_has_avx2()) return kPortableSet;
  return cpu_has_avx512_bw_vl() ? kAvx512Set : kAvx2Set;
}

// Every element is its bias plus the k products added in order, whatever the blocking, so the
// blocks only decide speed.
void direct_product(const DirectKernels& kernels, const float* a, const float* b, Bias bias, float* c,
                    std::size_t m, std::size_t n, std::size_t k) {
  std::size_t r = 0;
  if (n < kGroupCols || m < 2) {
    if (n > 0 && n < kGroupCols && kernels.narrow != nullptr) {
      for (; r + kBlockRows <= m; r += kBlockRows) kernels.narrow(a, b, bias, c, n, k, r);
    }
    for (; r < m; ++r) row_by_axpy(kernels.axpy, a, b, bias, c, n, k, r);
    return;
  }
  for (; r + kBlockRows <= m; r += kBlockRows) {
    block_rows(kernels.full, kernels.full_wide, kernels.tail_full, kBlockRows, a, b, bias, c, n, k, r);
  }
  if (r + kHalfBlockRows <= m) {
    block_rows(kernels.half, kernels.half_wide, kernels.tail_half, kHalfBlockRows, a, b, bias, c, n, k, r);
    r += kHalfBlockRows;
  }
  for (; r < m; ++r) row_by_axpy(kernels.axpy, a, b, bias, c, n, k, r);
}

}  // namespace detail

void axpy_f32(float a, std::span<const float> x, std::span<float> y) {
  detail::chosen_direct_kernels().axpy(a, x.data(), y.data(), std::min(x.size(), y.size()));
}

void gemm_f32_direct(const float* a, const float* b, const float* bias, float* c, std::size_t m, std::size_t n,
                     std::size_t k) {
  detail::direct_product(detail::chosen_direct_kernels(), a, b, detail::Bias{bias, true}, c, m, n, k);
}

void packed_gemm_f32_direct(const float* a, const float* b, const float* bias, float* c, std::size_t m,
                            std::size_t n, std::size_t k) {
  detail::direct_product(detail::chosen_direct_kernels(), a, b, detail::Bias{bias, false}, c, m, n, k);
}

}  // namespace tessarine_kernels
