// The plain-loop form of the direct products (gemm_kernels.h), for every processor: the order of
// arithmetic the vector forms keep. The driver and the choice of form are in gemm_direct.cpp.
#include <cstring>

#include "gemm_kernels.h"

namespace tessarine_kernels::detail {
namespace {

void axpy_portable(float a, const float* x, float* y, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) y[i] = x[i] * a + y[i];
}

// One block of Rows rows (starting at row0) by one group of 8 columns starting at col0.
template <std::size_t Rows>
void block_portable(const float* a, const float* b, Bias bias, float* c, std::size_t n, std::size_t k,
                    std::size_t row0, std::size_t col0) {
  float acc[Rows][kProductGroupCols];
  for (std::size_t r = 0; r < Rows; ++r)
    for (std::size_t j = 0; j < kProductGroupCols; ++j) acc[r][j] = bias.of(row0 + r, col0 + j);
  for (std::size_t kk = 0; kk < k; ++kk) {
    const float* b_row = b + kk * n + col0;
    for (std::size_t r = 0; r < Rows; ++r) {
      const float a_rk = a[(row0 + r) * k + kk];
      for (std::size_t j = 0; j < kProductGroupCols; ++j) acc[r][j] = b_row[j] * a_rk + acc[r][j];
    }
  }
  for (std::size_t r = 0; r < Rows; ++r) std::memcpy(c + (row0 + r) * n + col0, acc[r], sizeof(acc[r]));
}

}  // namespace

DirectKernels portable_direct_kernels() {
  return {"portable", axpy_portable, block_portable<kProductBlockRows>, block_portable<kProductHalfBlockRows>,
          nullptr, nullptr, nullptr};
}

}  // namespace tessarine_kernels::detail
