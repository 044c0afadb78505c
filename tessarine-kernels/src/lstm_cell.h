// The scalar LSTM cell over a range of units, shared by the scalar form and the vector forms' tails, and
// the 256-bit cell (the 512-bit cell's bits); the LSTM's products (the recurrent step, and the input
// projection onto rows that hold the bias) in their portable, 256-bit and 512-bit forms.
#pragma once

#include <cstddef>
#include <vector>

namespace tessarine_kernels::detail {

void lstm_cell_scalar_from(const float* gates, float* c, float* h, std::size_t hidden, std::size_t first);
// The vector cell's formulas over full groups of 8 units, the scalar cell for the rest (AVX2 and FMA only).
void lstm_cell_avx2(const float* gates, float* c, float* h, std::size_t hidden);

// gates [n, cols] += h [n, hidden] x r_t [hidden, cols] over the columns from first_col: every value
// gets h(row, 0) r_t(0, j), then h(row, 1) r_t(1, j), ... added in k order, each product rounded.
void add_product_portable(const float* h, const float* r_t, float* gates, std::size_t n, std::size_t hidden,
                          std::size_t cols, std::size_t first_col = 0);
// Columns per panel of pack_gate_panels.
inline constexpr std::size_t kGatePanel = 64;

// r_t [hidden, cols] in panels of kGatePanel columns (the last one narrower when cols is not a multiple):
// panel p holds columns 64p .. 64p + width - 1 as [hidden, width], panels one after the other.
std::vector<float> pack_gate_panels(const float* r_t, std::size_t hidden, std::size_t cols);
// The same product as add_product_portable over all columns, with r_t given as pack_gate_panels of it;
// batch rows in blocks that share each load of a panel (AVX-512 F only). With `start` (cols values)
// every row starts as start instead of its current gates, which are then only written.
void add_product_avx512(const float* h, const float* panels, float* gates, std::size_t n, std::size_t hidden,
                        std::size_t cols, const float* start = nullptr);
// The same in 256-bit registers, from the same panels (AVX2 and FMA only): the portable loop's bits, or
// with `fused` each k's term fused into its value in the same k order (for products the network leaves
// to a matrix library).
void add_product_avx2(const float* h, const float* panels, float* gates, std::size_t n, std::size_t hidden,
                      std::size_t cols, const float* start, bool fused);

}  // namespace tessarine_kernels::detail
