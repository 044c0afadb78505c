// The 16-wide ReLU-and-quantise loop, in its own file for its target attributes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tessarine_kernels::detail {

// Over the first floor(n / 16) x 16 values: x = max(x (+ r), 0) (NaN to 0), dest = the level by
// trunc(v + copysign(0.5, v)) + z, clamped and narrowed. Returns how many values it did.
std::size_t relu_quantize_wide(float* x, const float* r, std::size_t n, float scale, std::int8_t z,
                               std::int8_t* dest);

}  // namespace tessarine_kernels::detail
