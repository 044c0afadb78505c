// The int8 product's forms, one per file; int8_gemm.cpp packs the weights and dispatches.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tessarine_kernels/int8_gemm.h"

namespace tessarine_kernels::detail {

// Columns per VNNI block and k values per 32-bit lane.
inline constexpr std::size_t kInt8BlockCols = 16;
inline constexpr std::size_t kInt8LaneK = 4;
// Columns per vector of the 16-bit pairs that the AVX2 form reads.
inline constexpr std::size_t kInt8PairCols = 8;

// The f32 store of a product: out(r, j) = (f32(sum(r, j)) * s) * scales(j) + addend, the addend bias(j)
// (0 when bias is null), or out's current value when `accumulate`. scales holds N values.
struct Int8Epilogue {
  float s;
  const float* scales;
  const float* bias;
  bool accumulate;
  float* out;
};

void int8_product_portable(const std::uint8_t* a, std::size_t m, std::uint8_t a_zero, const Int8Matrix& w,
                           std::int32_t* sums);
void int8_product_vnni(const std::uint8_t* a, std::size_t m, std::uint8_t a_zero, const Int8Matrix& w,
                       std::int32_t* sums);
void int8_product_vnni_f32(const std::uint8_t* a, std::size_t m, std::uint8_t a_zero, const Int8Matrix& w,
                           const Int8Epilogue& epilogue);
void int8_product_avx_vnni(const std::uint8_t* a, std::size_t m, std::uint8_t a_zero, const Int8Matrix& w,
                           std::int32_t* sums);
void int8_product_avx_vnni_f32(const std::uint8_t* a, std::size_t m, std::uint8_t a_zero, const Int8Matrix& w,
                               const Int8Epilogue& epilogue);
void int8_product_avx2(const std::uint8_t* a, std::size_t m, std::uint8_t a_zero, const Int8Matrix& w,
                       std::int32_t* sums);
void int8_product_avx2_f32(const std::uint8_t* a, std::size_t m, std::uint8_t a_zero, const Int8Matrix& w,
                           const Int8Epilogue& epilogue);

}  // namespace tessarine_kernels::detail
