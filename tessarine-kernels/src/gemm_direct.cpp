// The direct ways of the two f32 products and axpy: the blocking of a product over a kernel set's
// pieces, the choice of set by processor and instruction-set cap, and the entries. The sets, one file
// per instruction set, are in gemm_direct_portable.cpp, gemm_direct_avx2.cpp and gemm_direct_avx512.cpp.
// Each element is bias + products added in k order, so every set gives the same bits.
#include <algorithm>

#include "gemm_kernels.h"
#include "isa_forms.h"
#include "tessarine_kernels/gemm.h"

namespace tessarine_kernels {
namespace detail {
namespace {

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
  const std::size_t full_cols = n - n % kProductGroupCols;
  std::size_t col0 = 0;
  if (wide != nullptr) {
    for (; col0 + 2 * kProductGroupCols <= full_cols; col0 += 2 * kProductGroupCols) {
      wide(a, b, bias, c, n, k, row0, col0);
    }
  }
  for (; col0 < full_cols; col0 += kProductGroupCols) kernel(a, b, bias, c, n, k, row0, col0);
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

// The three sets, made once.
const DirectKernels& portable_set() {
  static const DirectKernels set = portable_direct_kernels();
  return set;
}
const DirectKernels& avx2_set() {
  static const DirectKernels set = avx2_direct_kernels();
  return set;
}
const DirectKernels& avx512_set() {
  static const DirectKernels set = avx512_direct_kernels();
  return set;
}

}  // namespace

std::vector<DirectKernels> runnable_direct_kernels() {
  std::vector<DirectKernels> sets = {portable_set()};
  const F32Form form = f32_form();
  if (form != F32Form::Portable) sets.push_back(avx2_set());
  if (form == F32Form::Avx512) sets.push_back(avx512_set());
  return sets;
}

// Asked at every call, so that a lowered instruction-set cap takes effect at once.
const DirectKernels& chosen_direct_kernels() {
  switch (f32_form()) {
    case F32Form::Avx512: return avx512_set();
    case F32Form::Avx2: return avx2_set();
    case F32Form::Portable: break;
  }
  return portable_set();
}

// Every element is its bias plus the k products added in order, whatever the blocking, so the
// blocks only decide speed.
void direct_product(const DirectKernels& kernels, const float* a, const float* b, Bias bias, float* c,
                    std::size_t m, std::size_t n, std::size_t k) {
  std::size_t r = 0;
  if (n < kProductGroupCols || m < 2) {
    if (n > 0 && n < kProductGroupCols && kernels.narrow != nullptr) {
      for (; r + kProductBlockRows <= m; r += kProductBlockRows) kernels.narrow(a, b, bias, c, n, k, r);
    }
    for (; r < m; ++r) row_by_axpy(kernels.axpy, a, b, bias, c, n, k, r);
    return;
  }
  for (; r + kProductBlockRows <= m; r += kProductBlockRows) {
    block_rows(kernels.full, kernels.full_wide, kernels.tail_full, kProductBlockRows, a, b, bias, c, n, k, r);
  }
  if (r + kProductHalfBlockRows <= m) {
    block_rows(kernels.half, kernels.half_wide, kernels.tail_half, kProductHalfBlockRows, a, b, bias, c, n, k, r);
    r += kProductHalfBlockRows;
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
