// The 16-wide and 8-wide quantiser loops, in their own files for their target attributes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tessarine_kernels::detail {

// Over the first floor(n / 16) x 16 values: x = max(x (+ r), 0) (NaN to 0), dest = the level by
// trunc(v + copysign(0.5, v)) + z, clamped and narrowed. Returns how many values it did.
std::size_t relu_quantize_wide(float* x, const float* r, std::size_t n, float scale, std::int8_t z,
                               std::int8_t* dest);

// The same 8 at a time over the first floor(n / 8) x 8 values (AVX2 only).
std::size_t relu_quantize_avx2(float* x, const float* r, std::size_t n, float scale, std::int8_t z,
                               std::int8_t* dest);

// The exact rule min(127, max(-128, roundf(x / scale) + z)) (NaN to z) over the first
// floor(n / 16) x 16 values, 16 at a time; `scale` is already sanitised. Returns how many it did.
std::size_t quantize_exact_wide(const float* x, std::size_t n, float scale, std::int8_t z, std::int8_t* dest);
// The same 8 at a time over the first floor(n / 8) x 8 values (AVX2 only).
std::size_t quantize_exact_avx2(const float* x, std::size_t n, float scale, std::int8_t z, std::int8_t* dest);

// Unsigned levels around a zero point of 128: dest = roundf(x / scale + 128) (halves away from zero),
// clamped to 0 .. 255, NaN to 128, over the first floor(n / 16) x 16 values. Returns how many it did.
std::size_t quantize_u8_around_128_wide(const float* x, std::size_t n, float scale, std::uint8_t* dest);
// The same 8 at a time over the first floor(n / 8) x 8 values (AVX2 only).
std::size_t quantize_u8_around_128_avx2(const float* x, std::size_t n, float scale, std::uint8_t* dest);

// Unsigned levels of one window: dest = nearbyint(x / scale + z) (halves to even), clamped to
// 0 .. 255, NaN to 0, over the first floor(n / 16) x 16 values. Returns how many it did.
std::size_t quantize_u8_nearest_wide(const float* x, std::size_t n, float scale, std::uint8_t z, std::uint8_t* dest);

// The smallest and largest of the first floor(n / 16) x 16 values and of the given lo and hi, NaN passed
// over (lo and hi are updated). Returns how many values it read.
std::size_t value_range_wide(const float* x, std::size_t n, float& lo, float& hi);

}  // namespace tessarine_kernels::detail
