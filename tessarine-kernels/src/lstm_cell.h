// The scalar LSTM cell over a range of units, shared by the scalar form and the 512-bit form's tail.
#pragma once

#include <cstddef>

namespace tessarine_kernels::detail {

void lstm_cell_scalar_from(const float* gates, float* c, float* h, std::size_t hidden, std::size_t first);

}  // namespace tessarine_kernels::detail
