// Float-to-index conversion for the stages that turn seconds or scaled values into sample or frame positions. A
// plain cast of a negative, NaN or too large value is undefined, so this saturates instead.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace tessarine {

// Truncates toward zero; NaN and values at or below 0 give 0, values of 2^64 or more the largest u64.
inline std::uint64_t saturating_index(double value) {
  // 2^64, the first double beyond the u64 range.
  constexpr double kTwoTo64 = 18446744073709551616.0;
  if (!(value > 0.0)) return 0;
  if (value >= kTwoTo64) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

}  // namespace tessarine
