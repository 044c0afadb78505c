// The portable int8 product: the sums exactly as defined, one term at a time. Unsigned 32-bit
// arithmetic wraps where a signed sum would overflow, as the vector form's lanes do.
#include <vector>

#include "int8_gemm_kernels.h"

namespace tessarine_kernels::detail {

void int8_product_portable(const std::uint8_t* a, std::size_t m, std::uint8_t a_zero, const Int8Matrix& w,
                           std::int32_t* sums) {
  const std::size_t k = w.k, n = w.n;
  std::vector<std::uint32_t> row(n);
  for (std::size_t r = 0; r < m; ++r) {
    std::fill(row.begin(), row.end(), 0u);
    for (std::size_t kk = 0; kk < k; ++kk) {
      const auto x = static_cast<std::uint32_t>(static_cast<std::int32_t>(a[r * k + kk]) - a_zero);
      const std::int8_t* w_row = w.values.data() + kk * n;
      for (std::size_t j = 0; j < n; ++j) {
        row[j] += x * static_cast<std::uint32_t>(static_cast<std::int32_t>(w_row[j]) - w.zero_points[j]);
      }
    }
    for (std::size_t j = 0; j < n; ++j) sums[r * n + j] = static_cast<std::int32_t>(row[j]);
  }
}

}  // namespace tessarine_kernels::detail
