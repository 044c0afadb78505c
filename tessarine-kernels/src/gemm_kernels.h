// The direct products' kernel sets, one per instruction set, each from its own file
// (gemm_direct_portable.cpp, gemm_direct_avx2.cpp, gemm_direct_avx512.cpp): the driver
// (gemm_direct.cpp) picks the widest the processor runs, and tests hold every runnable set to the
// same bits.
#pragma once

#include <cstddef>
#include <vector>

namespace tessarine_kernels::detail {

// Rows of C kept in accumulators per block, and in the half block; columns per group (one AVX
// register of f32).
inline constexpr std::size_t kProductBlockRows = 8;
inline constexpr std::size_t kProductHalfBlockRows = 4;
inline constexpr std::size_t kProductGroupCols = 8;

// Where an element's bias comes from: one value per column (gemm_f32) or per row (packed_gemm_f32).
struct Bias {
  const float* values;
  bool per_column;
  float of(std::size_t row, std::size_t col) const { return per_column ? values[col] : values[row]; }
};

using AxpyFn = void (*)(float a, const float* x, float* y, std::size_t n);
// Rows x one column group (or two, for the wide forms) from (row0, col0).
using BlockFn = void (*)(const float* a, const float* b, Bias bias, float* c, std::size_t n, std::size_t k,
                         std::size_t row0, std::size_t col0);
// 8 rows from row0 of fewer than 8 columns.
using NarrowFn = void (*)(const float* a, const float* b, Bias bias, float* c, std::size_t n, std::size_t k,
                          std::size_t row0);

// Rows from row0 by the `width` (1 to 7) columns from col0 left after the full groups of 8.
using TailFn = void (*)(const float* a, const float* b, Bias bias, float* c, std::size_t n, std::size_t k,
                        std::size_t row0, std::size_t col0, std::size_t width);

struct DirectKernels {
  const char* name;
  AxpyFn axpy;
  BlockFn full;       // 8 rows by one group of 8 columns
  BlockFn half;       // 4 rows by one group of 8 columns
  BlockFn full_wide;  // 8 rows by two groups; nullptr: one group at a time
  BlockFn half_wide;  // 4 rows by two groups
  NarrowFn narrow;    // nullptr: row by row
  TailFn tail_full = nullptr;  // 8 rows of leftover columns; nullptr: element by element
  TailFn tail_half = nullptr;  // 4 rows of leftover columns
};

// Each form's set: plain loops; AVX2; AVX-512 F for the axpy and the two-group blocks, the AVX2
// set's pieces for the rest. Each block adds its products in k order, so every set gives the same bits.
DirectKernels portable_direct_kernels();
DirectKernels avx2_direct_kernels();
DirectKernels avx512_direct_kernels();

// Every kernel set this processor can run, portable first, widest last.
std::vector<DirectKernels> runnable_direct_kernels();
// The set the entries use: the widest runnable one under the instruction-set cap, asked at each call.
const DirectKernels& chosen_direct_kernels();
// C = A x B + bias with the given set.
void direct_product(const DirectKernels& kernels, const float* a, const float* b, Bias bias, float* c,
                    std::size_t m, std::size_t n, std::size_t k);

}  // namespace tessarine_kernels::detail
