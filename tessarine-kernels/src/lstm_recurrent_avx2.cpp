// The LSTM's product in 256-bit registers: gates [N, 4H] += h [N, H] x R^T [H, 4H] for a recurrent step
// (and likewise the input projection, onto gate rows that start as the bias), read from the same
// panels of 64 columns as the 512-bit form. Every gate value gets h(n, 0) R^T(0, j), then
// h(n, 1) R^T(1, j), ... added in k order, each step one fused multiply-add where the network leaves the
// product to a matrix library (on processors without AVX-512 separate multiplies and adds cost a sixth
// of the speed), each product rounded before its addition where the product is a direct one. The order
// is fixed whatever the batch height, so a window's values never depend on the batch around it. Only
// called when the processor has AVX2 and FMA.
#include <immintrin.h>

#include <cmath>

#include "isa_forms.h"
#include "lstm_cell.h"

namespace tessarine_kernels::detail {
namespace {

constexpr std::size_t kLanes = 8;
constexpr std::size_t kPanelGroups = kGatePanel / kLanes;

// Rows x (Groups x 8) gate values from (row0, col0) kept in registers while k runs from k0 to k1 - 1;
// group g's weights for k are at w[g] + k * stride. The values start as the gates' own, or as `start`
// when given.
template <bool Fused>
TK_TARGET_AVX2 inline __m256 add_term(__m256 a, __m256 b, __m256 acc) {
  return Fused ? _mm256_fmadd_ps(a, b, acc) : _mm256_add_ps(_mm256_mul_ps(a, b), acc);
}

template <std::size_t Rows, std::size_t Groups, bool Fused>
TK_TARGET_AVX2 inline void block(const float* h, const float* const* w, std::size_t stride, const float* start,
                          float* gates, std::size_t hidden, std::size_t cols, std::size_t row0, std::size_t col0,
                          std::size_t k0, std::size_t k1) {
  __m256 acc[Rows][Groups];
#pragma GCC unroll 16
  for (std::size_t r = 0; r < Rows; ++r)
#pragma GCC unroll 16
    for (std::size_t g = 0; g < Groups; ++g) {
      acc[r][g] = _mm256_loadu_ps(start != nullptr ? start + col0 + g * kLanes
                                                   : gates + (row0 + r) * cols + col0 + g * kLanes);
    }
  // Two k a pass halve the loop's own instructions, which at 256 bits compete with the arithmetic for issue.
#pragma GCC unroll 2
  for (std::size_t k = k0; k < k1; ++k) {
    __m256 wk[Groups];
#pragma GCC unroll 16
    for (std::size_t g = 0; g < Groups; ++g) wk[g] = _mm256_loadu_ps(w[g] + k * stride);
#pragma GCC unroll 16
    for (std::size_t r = 0; r < Rows; ++r) {
      const __m256 hk = _mm256_broadcast_ss(h + (row0 + r) * hidden + k);
#pragma GCC unroll 16
      for (std::size_t g = 0; g < Groups; ++g) acc[r][g] = add_term<Fused>(hk, wk[g], acc[r][g]);
    }
  }
#pragma GCC unroll 16
  for (std::size_t r = 0; r < Rows; ++r)
#pragma GCC unroll 16
    for (std::size_t g = 0; g < Groups; ++g) _mm256_storeu_ps(gates + (row0 + r) * cols + col0 + g * kLanes, acc[r][g]);
}

// Rows rows over the full panels' columns, Groups x 8 columns at a time, over k in spans of 256: the
// span of the Groups x 8 columns that every block of rows reads in turn (16 KB) stays in the first-level
// cache, and the network's inner sizes (60, 128, 256) need one span. A span continues from the values
// the last one stored, so every value keeps its k order.
template <std::size_t Rows, std::size_t Groups, bool Fused>
TK_TARGET_AVX2 void row_blocks(const float* h, const float* panels, const float* start, float* gates, std::size_t hidden,
                        std::size_t cols, std::size_t row0, std::size_t row1, std::size_t full_cols) {
  constexpr std::size_t kDepth = 256;
  for (std::size_t k0 = 0; k0 < hidden; k0 += kDepth) {
    const std::size_t k1 = hidden - k0 < kDepth ? hidden : k0 + kDepth;
    for (std::size_t panel = 0; panel < full_cols; panel += kGatePanel) {
      for (std::size_t sub = 0; sub < kGatePanel; sub += Groups * kLanes) {
        const float* w[Groups];
#pragma GCC unroll 16
        for (std::size_t g = 0; g < Groups; ++g) w[g] = panels + panel * hidden + sub + g * kLanes;
        for (std::size_t row = row0; row + Rows <= row1; row += Rows) {
          block<Rows, Groups, Fused>(h, w, kGatePanel, k0 == 0 ? start : nullptr, gates, hidden, cols, row,
                                     panel + sub, k0, k1);
        }
      }
    }
  }
}

template <bool Fused>
TK_TARGET_AVX2 void add_product(const float* h, const float* panels, float* gates, std::size_t n, std::size_t hidden,
                         std::size_t cols, const float* start) {
  const std::size_t full_cols = cols - cols % kGatePanel;
  if (start != nullptr && full_cols < cols) {
    for (std::size_t r = 0; r < n; ++r)
      for (std::size_t j = full_cols; j < cols; ++j) gates[r * cols + j] = start[j];
  }
  // Six rows share each load of the weights (12 accumulators, the most 16 registers leave room for); the
  // last rows take blocks of four, then wider blocks of fewer rows.
  const std::size_t sixes = n - n % 6;
  row_blocks<6, 2, Fused>(h, panels, start, gates, hidden, cols, 0, sixes, full_cols);
  std::size_t row = sixes;
  if (row + 4 <= n) {
    row_blocks<4, 2, Fused>(h, panels, start, gates, hidden, cols, row, row + 4, full_cols);
    row += 4;
  }
  if (row + 2 <= n) {
    row_blocks<2, 4, Fused>(h, panels, start, gates, hidden, cols, row, row + 2, full_cols);
    row += 2;
  }
  if (row < n) row_blocks<1, kPanelGroups, Fused>(h, panels, start, gates, hidden, cols, row, n, full_cols);

  // The last, narrower panel (none for the network's 512 columns): its groups of 8 one row at a time,
  // then the columns past the last group in the portable order.
  if (full_cols == cols) return;
  const std::size_t width = cols - full_cols;
  const float* panel = panels + full_cols * hidden;
  const std::size_t grouped = width - width % kLanes;
  for (std::size_t r = 0; r < n; ++r) {
    for (std::size_t j = 0; j < grouped; j += kLanes) {
      const float* w[1] = {panel + j};
      block<1, 1, Fused>(h, w, width, nullptr, gates, hidden, cols, r, full_cols + j, 0, hidden);
    }
    float* g = gates + r * cols + full_cols;
    for (std::size_t k = 0; k < hidden; ++k) {
      const float a = h[r * hidden + k];
      for (std::size_t j = grouped; j < width; ++j) {
        g[j] = Fused ? std::fma(panel[k * width + j], a, g[j]) : panel[k * width + j] * a + g[j];
      }
    }
  }
}

}  // namespace

TK_TARGET_AVX2 void add_product_avx2(const float* h, const float* panels, float* gates, std::size_t n, std::size_t hidden,
                              std::size_t cols, const float* start, bool fused) {
  if (fused) {
    add_product<true>(h, panels, gates, n, hidden, cols, start);
  } else {
    add_product<false>(h, panels, gates, n, hidden, cols, start);
  }
}

}  // namespace tessarine_kernels::detail
