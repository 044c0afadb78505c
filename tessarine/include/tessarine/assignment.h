// Optimal square assignment: one column per row, every column once, with the smallest total cost.
//
//   auto columns = hungarian_assign({{-1, 0}, {0, -1}});   // [0, 1]
//   if (!columns) report(columns.error());                  // "non-square cost matrix"
// Callers that want the largest score pass negated scores.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace tessarine {

// The one failure of the assignment: a ragged or non-square matrix.
inline constexpr const char* kNonSquareCostMatrix = "non-square cost matrix";

// Entry i of the answer is the column given to row i. Among equal costs the lowest column number wins.
std::expected<std::vector<std::uint64_t>, std::string> hungarian_assign(std::span<const std::vector<float>> cost);

}  // namespace tessarine
