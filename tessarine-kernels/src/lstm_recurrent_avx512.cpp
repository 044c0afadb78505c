// The LSTM's product in 512-bit registers: gates [N, 4H] += h [N, H] x R^T [H, 4H] for a recurrent step
// (and likewise the input projection, onto gate rows that start as the bias).
// Every gate value gets h(n, 0) R^T(0, j), then h(n, 1) R^T(1, j), ... added in k order, each product
// rounded before its addition, exactly as the portable loop; the blocks only let one load of R^T
// serve several batch rows. Only called when the processor has AVX-512 F.
#include <immintrin.h>

#include "lstm_cell.h"

namespace tessarine_kernels::detail {
namespace {

#define TK_AVX512 __attribute__((target("avx512f")))

constexpr std::size_t kLanes = 16;

// Rows x (Groups x 16) gate values from (row0, col0) kept in registers while k runs.
template <std::size_t Rows, std::size_t Groups>
TK_AVX512 inline void block(const float* h, const float* r_t, float* gates, std::size_t hidden, std::size_t cols,
                            std::size_t row0, std::size_t col0) {
  __m512 acc[Rows][Groups];
#pragma GCC unroll 16
  for (std::size_t r = 0; r < Rows; ++r)
#pragma GCC unroll 16
    for (std::size_t g = 0; g < Groups; ++g) acc[r][g] = _mm512_loadu_ps(gates + (row0 + r) * cols + col0 + g * kLanes);
  for (std::size_t k = 0; k < hidden; ++k) {
    __m512 w[Groups];
#pragma GCC unroll 16
    for (std::size_t g = 0; g < Groups; ++g) w[g] = _mm512_loadu_ps(r_t + k * cols + col0 + g * kLanes);
#pragma GCC unroll 16
    for (std::size_t r = 0; r < Rows; ++r) {
      const __m512 hk = _mm512_set1_ps(h[(row0 + r) * hidden + k]);
#pragma GCC unroll 16
      for (std::size_t g = 0; g < Groups; ++g) acc[r][g] = _mm512_add_ps(_mm512_mul_ps(hk, w[g]), acc[r][g]);
    }
  }
#pragma GCC unroll 16
  for (std::size_t r = 0; r < Rows; ++r)
#pragma GCC unroll 16
    for (std::size_t g = 0; g < Groups; ++g) _mm512_storeu_ps(gates + (row0 + r) * cols + col0 + g * kLanes, acc[r][g]);
}

// Rows rows over every full group of 16 columns: 16 registers of accumulators per pass.
template <std::size_t Rows>
TK_AVX512 void rows_block(const float* h, const float* r_t, float* gates, std::size_t hidden, std::size_t cols,
                          std::size_t row0) {
  constexpr std::size_t kGroups = 16 / Rows;
  constexpr std::size_t kWidth = kGroups * kLanes;
  std::size_t col = 0;
  for (; col + kWidth <= cols; col += kWidth) block<Rows, kGroups>(h, r_t, gates, hidden, cols, row0, col);
  for (; col + kLanes <= cols; col += kLanes) block<Rows, 1>(h, r_t, gates, hidden, cols, row0, col);
}

}  // namespace

TK_AVX512 void add_product_avx512(const float* h, const float* r_t, float* gates, std::size_t n, std::size_t hidden,
                                  std::size_t cols) {
  std::size_t row = 0;
  for (; row + 4 <= n; row += 4) rows_block<4>(h, r_t, gates, hidden, cols, row);
  for (; row + 2 <= n; row += 2) rows_block<2>(h, r_t, gates, hidden, cols, row);
  for (; row < n; ++row) rows_block<1>(h, r_t, gates, hidden, cols, row);
  // Columns past the last full group of 16 (none for the network's 512) take the portable loop.
  const std::size_t done = cols - cols % kLanes;
  if (done < cols) add_product_portable(h, r_t, gates, n, hidden, cols, done);
}

}  // namespace tessarine_kernels::detail
