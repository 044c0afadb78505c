// Preparing int8 weight operands and choosing the form of the product. The forms themselves live in
// int8_gemm_portable.cpp, int8_gemm_avx2.cpp, int8_gemm_avx_vnni.cpp and int8_gemm_vnni.cpp.
#include <algorithm>
#include <cassert>

#include "int8_gemm_kernels.h"
#include "isa_forms.h"
#include "tessarine_kernels/cpu.h"
#include "tessarine_kernels/gemm.h"

namespace tessarine_kernels {

// Packs an int8 weight matrix into the layouts the kernels read, then runs products against it in
// a requested form. Packing comes first, since both product entries take the finished Int8Matrix.
// It holds the same weights three times: row by row for the portable loop, in blocks of 16 columns
// by 4 k, and in 16-bit pairs of k. A form the processor can't run falls back to the portable one.
bool int8_form_available(Int8Form form) {
  switch (form) {
    case Int8Form::Portable: return true;
    case Int8Form::Avx2: return cpu_has_avx2();
    case Int8Form::AvxVnni: return cpu_has_avx_vnni();
    case Int8Form::Vnni: return cpu_has_avx512_vnni();
  }
  return false;
}

Int8Form int8_best_form() { return detail::int8_form_for(detail::isa_features()); }

Int8Matrix pack_int8_matrix(std::span<const std::int8_t> values, std::size_t k, std::size_t n,
                            std::span<const std::int8_t> zero_points) {
  using detail::kInt8BlockCols;
  using detail::kInt8LaneK;
  using detail::kInt8PairCols;
  assert(values.size() >= k * n);
  Int8Matrix w;
  w.k = k;
  w.n = n;
  w.values.assign(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k * n));
  w.zero_points.resize(n);
  for (std::size_t j = 0; j < n; ++j) {
    // A zero point list of any length other than n gives its first value to every column, and an
    // empty list gives 0.
    w.zero_points[j] = zero_points.size() == n ? zero_points[j] : (zero_points.empty() ? 0 : zero_points[0]);
  }
  w.has_zero_points = std::any_of(w.zero_points.begin(), w.zero_points.end(), [](std::int32_t z) { return z != 0; });
  w.column_sums.assign(n, 0);
  for (std::size_t kk = 0; kk < k; ++kk) {
    for (std::size_t j = 0; j < n; ++j) w.column_sums[j] += values[kk * n + j];
  }
  const std::size_t groups = (k + kInt8LaneK - 1) / kInt8LaneK;
  const std::size_t blocks = (n + kInt8BlockCols - 1) / kInt8BlockCols;
  // The zero fill is the padding: kernels load whole vectors, so the places past k or n must add
  // nothing to a sum. With k = 6 and n = 20 there are 2 groups and 2 blocks, 256 bytes.
  w.blocks.assign(blocks * groups * kInt8BlockCols * kInt8LaneK, 0);
  for (std::size_t kk = 0; kk < k; ++kk) {
    for (std::size_t j = 0; j < n; ++j) {
      const std::size_t block = j / kInt8BlockCols, col = j % kInt8BlockCols;
      const std::size_t group = kk / kInt8LaneK, lane = kk % kInt8LaneK;
      // In that example kk = 5, j = 18 falls in block 1, column 2, group 1, lane 1: ((1 * 2 + 1) *
      // 16 + 2) * 4 + 1 = 201.
      w.blocks[((block * groups + group) * kInt8BlockCols + col) * kInt8LaneK + lane] = values[kk * n + j];
    }
  }
  const std::size_t pair_count = (k + 1) / 2;
  const std::size_t vectors = (n + kInt8PairCols - 1) / kInt8PairCols;
  w.pairs.assign(vectors * pair_count * kInt8PairCols * 2, 0);
  for (std::size_t kk = 0; kk < k; ++kk) {
    for (std::size_t j = 0; j < n; ++j) {
      const std::size_t vector = j / kInt8PairCols, col = j % kInt8PairCols;
      // The same element is in vector 2, pair 2, column 2: ((2 * 3 + 2) * 8 + 2) * 2 + 1 = 133. An
      // odd k leaves 0 as the second half of its last pair.
      w.pairs[((vector * pair_count + kk / 2) * kInt8PairCols + col) * 2 + kk % 2] = values[kk * n + j];
    }
  }
  return w;
}

void int8_product(Int8Form form, const std::uint8_t* a, std::size_t m, std::uint8_t a_zero, const Int8Matrix& w,
                  std::int32_t* sums) {
  if (m == 0 || w.n == 0) return;
  if (!int8_form_available(form)) form = Int8Form::Portable;
  switch (form) {
    case Int8Form::Vnni: detail::int8_product_vnni(a, m, a_zero, w, sums); return;
    case Int8Form::AvxVnni: detail::int8_product_avx_vnni(a, m, a_zero, w, sums); return;
    case Int8Form::Avx2: detail::int8_product_avx2(a, m, a_zero, w, sums); return;
    case Int8Form::Portable: break;
  }
  detail::int8_product_portable(a, m, a_zero, w, sums);
}

// The vector forms scale and store through the epilogue, while the portable form first writes
// 32-bit sums and then converts them.
void int8_product_f32(Int8Form form, const std::uint8_t* a, std::size_t m, std::uint8_t a_zero, const Int8Matrix& w,
                      float s, std::span<const float> weight_scales, std::span<const float> bias, bool accumulate,
                      float* out) {
  const std::size_t n = w.n;
  if (m == 0 || n == 0) return;
  assert(accumulate || bias.empty() || bias.size() == n);
  if (!int8_form_available(form)) form = Int8Form::Portable;
  if (form != Int8Form::Portable) {
    // The vector stores read one scale per column.
    thread_local std::vector<float> shared;
    const float* scales = weight_scales.data();
    if (weight_scales.size() != n) {
      // One scale is repeated for all n columns; no scale means 1.
      shared.assign(n, weight_scales.empty() ? 1.0f : weight_scales.front());
      scales = shared.data();
    }
    // When accumulating, the addend is the value already in out, so bias is dropped.
    const detail::Int8Epilogue epilogue{s, scales, accumulate || bias.empty() ? nullptr : bias.data(), accumulate, out};
    if (form == Int8Form::Vnni) {
      detail::int8_product_vnni_f32(a, m, a_zero, w, epilogue);
    } else if (form == Int8Form::AvxVnni) {
      detail::int8_product_avx_vnni_f32(a, m, a_zero, w, epilogue);
    } else {
      detail::int8_product_avx2_f32(a, m, a_zero, w, epilogue);
    }
    return;
  }
  thread_local std::vector<std::int32_t> sums;
  // The buffer only grows and may hold an earlier call's values past m * n, hence the bounded span
  // below.
  if (sums.size() < m * n) sums.resize(m * n);
  detail::int8_product_portable(a, m, a_zero, w, sums.data());
  dequantize_int32_products(std::span(sums.data(), m * n), m, n, s, weight_scales, bias, accumulate,
                            std::span(out, m * n));
}

}  // namespace tessarine_kernels
