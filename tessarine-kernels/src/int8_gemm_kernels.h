// The int8 product's forms, one per file; int8_gemm.cpp packs the weights and dispatches.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tessarine_kernels/int8_gemm.h"

namespace tessarine_kernels::detail {

// Columns per VNNI block and k values per 32-bit lane.
inline constexpr std::size_t kInt8BlockCols = 16;
inline constexpr std::size_t kInt8LaneK = 4;

void int8_product_portable(const std::uint8_t* a, std::size_t m, std::uint8_t a_zero, const Int8Matrix& w,
                           std::int32_t* sums);
void int8_product_vnni(const std::uint8_t* a, std::size_t m, std::uint8_t a_zero, const Int8Matrix& w,
                       std::int32_t* sums);

}  // namespace tessarine_kernels::detail
