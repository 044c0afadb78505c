// The LSTM's product in 512-bit registers: gates [N, 4H] += h [N, H] x R^T [H, 4H] for a recurrent step
// (and likewise the input projection, onto gate rows that start as the bias).
// Every gate value gets h(n, 0) R^T(0, j), then h(n, 1) R^T(1, j), ... added in k order, each product
// rounded before its addition, exactly as the portable loop; the blocks only let one load of R^T
// serve several batch rows. R^T is read from panels of 64 columns (see pack_gate_panels): a block
// then streams its weights in order, which the caches deliver about twice as fast as the rows of a
// row-major R^T, and the recurrent step of one window is bound by that stream.
// Only called when the processor has AVX-512 F.
#include <immintrin.h>

#include "isa_forms.h"
#include "lstm_cell.h"

namespace tessarine_kernels::detail {
namespace {

constexpr std::size_t kLanes = 16;

// Rows x (Groups x 16) gate values from (row0, col0) kept in registers while k runs from k0 to k1 - 1;
// group g's weights for k are at w[g] + k * stride. The values start as the gates' own, or as `start`
// when given.
template <std::size_t Rows, std::size_t Groups>
TK_TARGET_AVX512F inline void block(const float* h, const float* const* w, std::size_t stride, const float* start,
                            float* gates, std::size_t hidden, std::size_t cols, std::size_t row0, std::size_t col0,
                            std::size_t k0, std::size_t k1) {
  __m512 acc[Rows][Groups];
#pragma GCC unroll 16
  for (std::size_t r = 0; r < Rows; ++r)
#pragma GCC unroll 16
    for (std::size_t g = 0; g < Groups; ++g) {
      acc[r][g] = _mm512_loadu_ps(start != nullptr ? start + col0 + g * kLanes
                                                   : gates + (row0 + r) * cols + col0 + g * kLanes);
    }
  const float* from[Groups];
#pragma GCC unroll 16
  for (std::size_t g = 0; g < Groups; ++g) from[g] = w[g];
  for (std::size_t k = k0; k < k1; ++k) {
    __m512 wk[Groups];
#pragma GCC unroll 16
    for (std::size_t g = 0; g < Groups; ++g) wk[g] = _mm512_loadu_ps(from[g] + k * stride);
#pragma GCC unroll 16
    for (std::size_t r = 0; r < Rows; ++r) {
      const __m512 hk = _mm512_set1_ps(h[(row0 + r) * hidden + k]);
#pragma GCC unroll 16
      for (std::size_t g = 0; g < Groups; ++g) acc[r][g] = _mm512_add_ps(_mm512_mul_ps(hk, wk[g]), acc[r][g]);
    }
  }
#pragma GCC unroll 16
  for (std::size_t r = 0; r < Rows; ++r)
#pragma GCC unroll 16
    for (std::size_t g = 0; g < Groups; ++g) _mm512_storeu_ps(gates + (row0 + r) * cols + col0 + g * kLanes, acc[r][g]);
}

// Where column `col` (a multiple of 16) starts in the panels, and the panel's width (its stride over k).
struct PanelColumn {
  const float* at;
  std::size_t stride;
};

inline PanelColumn panel_column(const float* panels, std::size_t hidden, std::size_t cols, std::size_t col) {
  const std::size_t first = col - col % kGatePanel;
  const std::size_t width = cols - first < kGatePanel ? cols - first : kGatePanel;
  return {panels + first * hidden + (col - first), width};
}

// Rows rows over the columns [col0, col0 + Groups x 16), all inside full panels of one stride.
template <std::size_t Rows, std::size_t Groups>
TK_TARGET_AVX512F inline void run(const float* h, const float* panels, const float* start, float* gates, std::size_t hidden,
                          std::size_t cols, std::size_t row0, std::size_t col0) {
  const float* w[Groups];
#pragma GCC unroll 16
  for (std::size_t g = 0; g < Groups; ++g) w[g] = panel_column(panels, hidden, cols, col0 + g * kLanes).at;
  block<Rows, Groups>(h, w, kGatePanel, start, gates, hidden, cols, row0, col0, 0, hidden);
}

// Rows rows over every full panel, Groups x 16 columns (a multiple of a panel) at a time.
template <std::size_t Rows, std::size_t Groups>
TK_TARGET_AVX512F void rows_over_panels(const float* h, const float* panels, const float* start, float* gates,
                                std::size_t hidden, std::size_t cols, std::size_t row0, std::size_t full_cols) {
  constexpr std::size_t kWidth = Groups * kLanes;
  std::size_t col = 0;
  for (; col + kWidth <= full_cols; col += kWidth) run<Rows, Groups>(h, panels, start, gates, hidden, cols, row0, col);
  for (; col < full_cols; col += kGatePanel) {
    run<Rows, kGatePanel / kLanes>(h, panels, start, gates, hidden, cols, row0, col);
  }
}

// Six-row blocks (24 accumulators) for the first `rows` rows, a multiple of 6: panel by panel and over
// k in spans of 128, so that the span of the panel (32 KB) stays in the first-level cache for all of the
// blocks. A span continues from the values the last one stored, so every value keeps its k order.
TK_TARGET_AVX512F void six_row_blocks(const float* h, const float* panels, const float* start, float* gates,
                              std::size_t hidden, std::size_t cols, std::size_t rows, std::size_t full_cols) {
  constexpr std::size_t kRows = 6, kDepth = 128, kPanelGroups = kGatePanel / kLanes;
  for (std::size_t k0 = 0; k0 < hidden; k0 += kDepth) {
    const std::size_t k1 = hidden - k0 < kDepth ? hidden : k0 + kDepth;
    for (std::size_t col = 0; col < full_cols; col += kGatePanel) {
      const float* w[kPanelGroups];
#pragma GCC unroll 16
      for (std::size_t g = 0; g < kPanelGroups; ++g) w[g] = panels + col * hidden + g * kLanes;
      for (std::size_t row = 0; row < rows; row += kRows) {
        block<kRows, kPanelGroups>(h, w, kGatePanel, k0 == 0 ? start : nullptr, gates, hidden, cols, row, col, k0, k1);
      }
    }
  }
}

}  // namespace

std::vector<float> pack_gate_panels(const float* r_t, std::size_t hidden, std::size_t cols) {
  std::vector<float> panels(hidden * cols);
  for (std::size_t first = 0; first < cols; first += kGatePanel) {
    const std::size_t width = cols - first < kGatePanel ? cols - first : kGatePanel;
    float* panel = panels.data() + first * hidden;
    for (std::size_t k = 0; k < hidden; ++k)
      for (std::size_t j = 0; j < width; ++j) panel[k * width + j] = r_t[k * cols + first + j];
  }
  return panels;
}

TK_TARGET_AVX512F void add_product_avx512(const float* h, const float* panels, float* gates, std::size_t n,
                                  std::size_t hidden, std::size_t cols, const float* start) {
  constexpr std::size_t kPanelGroups = kGatePanel / kLanes;
  const std::size_t full_cols = cols - cols % kGatePanel;
  if (start != nullptr && full_cols < cols) {
    for (std::size_t r = 0; r < n; ++r)
      for (std::size_t j = full_cols; j < cols; ++j) gates[r * cols + j] = start[j];
  }
  std::size_t row = n - n % 6;
  six_row_blocks(h, panels, start, gates, hidden, cols, row, full_cols);
  if (row + 4 <= n) {
    rows_over_panels<4, kPanelGroups>(h, panels, start, gates, hidden, cols, row, full_cols);
    row += 4;
  }
  for (; row + 2 <= n; row += 2) {
    rows_over_panels<2, 2 * kPanelGroups>(h, panels, start, gates, hidden, cols, row, full_cols);
  }
  for (; row < n; ++row) rows_over_panels<1, 4 * kPanelGroups>(h, panels, start, gates, hidden, cols, row, full_cols);

  // The last, narrower panel (none for the network's 512 columns): its groups of 16 one row at a time,
  // then the columns past the last group in the portable order.
  if (full_cols == cols) return;
  const std::size_t width = cols - full_cols;
  const float* panel = panels + full_cols * hidden;
  const std::size_t grouped = width - width % kLanes;
  for (std::size_t r = 0; r < n; ++r) {
    for (std::size_t j = 0; j < grouped; j += kLanes) {
      const float* w[1] = {panel + j};
      block<1, 1>(h, w, width, nullptr, gates, hidden, cols, r, full_cols + j, 0, hidden);
    }
    float* g = gates + r * cols + full_cols;
    for (std::size_t k = 0; k < hidden; ++k) {
      const float a = h[r * hidden + k];
      for (std::size_t j = grouped; j < width; ++j) g[j] = panel[k * width + j] * a + g[j];
    }
  }
}

}  // namespace tessarine_kernels::detail
