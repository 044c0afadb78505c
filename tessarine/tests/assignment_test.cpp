// Square assignment: the stated cases, the ragged-matrix failure, non-finite costs, and random matrices checked
// against a search over every permutation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

#include "tessarine/assignment.h"

namespace tessarine {
namespace {

using Matrix = std::vector<std::vector<float>>;
using Columns = std::vector<std::uint64_t>;

bool is_permutation_of_columns(const Columns& columns) {
  std::vector<bool> seen(columns.size(), false);
  for (std::uint64_t c : columns) {
    if (c >= columns.size() || seen[c]) return false;
    seen[c] = true;
  }
  return true;
}

double total_cost(const Matrix& cost, const Columns& columns) {
  double total = 0;
  for (std::size_t r = 0; r < columns.size(); ++r) total += cost[r][columns[r]];
  return total;
}

double brute_force_minimum(const Matrix& cost) {
  std::vector<std::uint64_t> perm(cost.size());
  std::iota(perm.begin(), perm.end(), 0);
  double best = std::numeric_limits<double>::infinity();
  do {
    best = std::min(best, total_cost(cost, perm));
  } while (std::next_permutation(perm.begin(), perm.end()));
  return best;
}

TEST(HungarianAssign, StatedCases) {
  struct Case {
    const char* name;
    Matrix cost;
    Columns expected;
  };
  const std::vector<Case> cases = {
      {"empty", {}, {}},
      {"1x1", {{5}}, {0}},
      {"2x2 equal costs: lowest column first", {{1, 1}, {1, 1}}, {0, 1}},
      {"diagonal overlap", {{-1, 0}, {0, -1}}, {0, 1}},
      {"crossed overlap", {{0, -1}, {-1, 0}}, {1, 0}},
      {"3x3 all zero", {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}}, {0, 1, 2}},
      {"3x3 unique optimum", {{4, 1, 3}, {2, 0, 5}, {3, 2, 2}}, {1, 0, 2}},
      {"greedy would be wrong", {{1, 2}, {1, 100}}, {1, 0}},
      {"negated overlap ratios", {{-0.9f, -0.1f, 0}, {-0.2f, -0.1f, -0.8f}, {0, -0.7f, -0.3f}}, {0, 2, 1}},
  };
  for (const auto& c : cases) {
    auto columns = hungarian_assign(c.cost);
    ASSERT_TRUE(columns.has_value()) << c.name;
    EXPECT_EQ(*columns, c.expected) << c.name;
  }
}

TEST(HungarianAssign, RefusesRaggedOrNonSquareMatrices) {
  const std::vector<Matrix> cases = {
      {{1, 2}, {3}},          // second row short
      {{1, 2}, {3, 4, 5}},    // first row fits, a later one is long
      {{1, 2, 3}, {4, 5, 6}},  // rectangular
      {{}},                   // one empty row
      {{1}, {2}},
  };
  for (const auto& cost : cases) {
    auto columns = hungarian_assign(cost);
    ASSERT_FALSE(columns.has_value());
    EXPECT_EQ(columns.error(), "non-square cost matrix");
  }
}

TEST(HungarianAssign, NonFiniteCostsStillEndWithAPermutation) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  const std::vector<Matrix> cases = {
      {{kNaN, kNaN}, {kNaN, kNaN}},
      {{kInf, kInf, kInf}, {kInf, kInf, kInf}, {kInf, kInf, kInf}},
      {{-kInf, 0}, {0, -kInf}},
      {{1, kNaN, 2}, {kInf, 0, -kInf}, {kNaN, 3, 1}},
  };
  for (const auto& cost : cases) {
    auto columns = hungarian_assign(cost);
    ASSERT_TRUE(columns.has_value());
    EXPECT_TRUE(is_permutation_of_columns(*columns));
  }
}

TEST(HungarianAssign, RandomMatricesReachTheBruteForceMinimum) {
  struct Case {
    std::size_t n;
    std::uint32_t seed;
    bool integers;  // integer costs are exact in f32, so totals must match exactly
  };
  const std::vector<Case> cases = {
      {2, 1, true}, {3, 2, true}, {3, 3, false}, {4, 4, true}, {4, 5, false}, {5, 6, true},
      {5, 7, false}, {6, 8, true}, {6, 9, false}, {7, 10, true}, {7, 11, false}, {7, 12, true},
  };
  for (const auto& c : cases) {
    std::mt19937 random(c.seed);
    // Few distinct integers so that ties are common.
    std::uniform_int_distribution<int> small(-4, 4);
    std::uniform_real_distribution<float> ratio(-1.0f, 0.0f);
    Matrix cost(c.n, std::vector<float>(c.n));
    for (auto& row : cost) {
      for (float& value : row) value = c.integers ? static_cast<float>(small(random)) : ratio(random);
    }
    auto columns = hungarian_assign(cost);
    ASSERT_TRUE(columns.has_value());
    ASSERT_TRUE(is_permutation_of_columns(*columns)) << "n=" << c.n << " seed=" << c.seed;
    const double expected = brute_force_minimum(cost);
    if (c.integers) {
      EXPECT_EQ(total_cost(cost, *columns), expected) << "n=" << c.n << " seed=" << c.seed;
    } else {
      EXPECT_NEAR(total_cost(cost, *columns), expected, 1e-5) << "n=" << c.n << " seed=" << c.seed;
    }
  }
}

}  // namespace
}  // namespace tessarine
