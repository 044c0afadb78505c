// The square assignment by shortest augmenting paths with row and column potentials, O(n^3); nothing else.
#include <algorithm>
#include <limits>

#include "tessarine/assignment.h"

namespace tessarine {

std::expected<std::vector<std::uint64_t>, std::string> hungarian_assign(std::span<const std::vector<float>> cost) {
  const std::size_t n = cost.size();
  if (n == 0) return std::vector<std::uint64_t>{};
  for (const auto& row : cost) {
    if (row.size() != n) return std::unexpected(std::string(kNonSquareCostMatrix));
  }

  constexpr float kInf = std::numeric_limits<float>::infinity();
  // Index 0 of every array is the auxiliary column; rows and columns count from 1.
  std::vector<float> u(n + 1, 0.0f);
  std::vector<float> v(n + 1, 0.0f);
  std::vector<std::size_t> p(n + 1, 0);
  std::vector<std::size_t> way(n + 1, 0);
  std::vector<float> minv(n + 1);
  std::vector<bool> used(n + 1);

  for (std::size_t i = 1; i <= n; ++i) {
    p[0] = i;
    std::size_t j0 = 0;
    std::fill(minv.begin(), minv.end(), kInf);
    std::fill(used.begin(), used.end(), false);
    do {
      used[j0] = true;
      const std::size_t i0 = p[j0];
      float delta = kInf;
      std::size_t j1 = 0;
      for (std::size_t j = 1; j <= n; ++j) {
        if (used[j]) continue;
        const float cur = cost[i0 - 1][j - 1] - u[i0] - v[j];
        if (cur < minv[j]) {
          minv[j] = cur;
          way[j] = j0;
        }
        if (minv[j] < delta) {
          delta = minv[j];
          j1 = j;
        }
      }
      if (j1 == 0) {
        // Only non-finite costs get here (no reduced cost is below +infinity). Take the lowest unused column
        // without moving the potentials, so the path still grows by one column per step and the call ends.
        for (std::size_t j = 1; j <= n; ++j) {
          if (!used[j]) {
            j1 = j;
            break;
          }
        }
        way[j1] = j0;
        delta = 0.0f;
      }
      for (std::size_t j = 0; j <= n; ++j) {
        if (used[j]) {
          u[p[j]] += delta;
          v[j] -= delta;
        } else {
          minv[j] -= delta;
        }
      }
      j0 = j1;
    } while (p[j0] != 0);
    do {
      const std::size_t j1 = way[j0];
      p[j0] = p[j1];
      j0 = j1;
    } while (j0 != 0);
  }

  std::vector<std::uint64_t> columns(n, 0);
  for (std::size_t j = 1; j <= n; ++j) {
    if (p[j] != 0) columns[p[j] - 1] = j - 1;
  }
  return columns;
}

}  // namespace tessarine
