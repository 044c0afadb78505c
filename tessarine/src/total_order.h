// The total order of floats the package sorts by (negative NaN < -inf < ... < -0 < +0 < ... < +inf < NaN), so a
// sort of values that hold NaN or signed zeros still gives one fixed order.
#pragma once

#include <bit>
#include <cstdint>

namespace tessarine {

inline std::int32_t total_order_key(float value) {
  auto bits = std::bit_cast<std::int32_t>(value);
  // Negative values count down from the sign bit: flip their magnitude bits so larger magnitudes sort lower.
  return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

inline bool total_less(float a, float b) { return total_order_key(a) < total_order_key(b); }

inline std::int64_t total_order_key(double value) {
  auto bits = std::bit_cast<std::int64_t>(value);
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

inline bool total_less(double a, double b) { return total_order_key(a) < total_order_key(b); }

}  // namespace tessarine
