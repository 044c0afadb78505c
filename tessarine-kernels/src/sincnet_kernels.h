// The 256-bit and 512-bit products of the lowered convolutions and the norm's loops, each form in its own
// file for its target attribute.
#pragma once

#include <cstddef>
#include <vector>

namespace tessarine_kernels::detail {

// out(o, q) = bias(o) + w(o, 0) row_0(q) + w(o, 1) row_1(q) + ... added in row order, each product
// rounded before its addition (the direct product's order, so its bits), for o < cout and q < width;
// rows[r] points at the first value of row r of the column matrix, w_t is [rows, cout] (w transposed),
// output row o starts at out + o * out_stride. Only called when the processor has AVX-512 F.
void rows_product_avx512(const float* const* rows, std::size_t row_count, const float* w_t, const float* bias,
                         std::size_t cout, std::size_t width, float* out, std::size_t out_stride);

// max_pool3 of that product (of its absolute values when `absolute`) without storing the product:
// out(o, i) = the largest of the three values at positions 3i .. 3i + 2 (a NaN losing to a number), for
// i < width / 3, row o at out + o * out_stride. `rest` and `rest_rows` are scratch for the last positions.
void rows_product_pool3_avx512(const float* const* rows, std::size_t row_count, const float* w_t, const float* bias,
                               std::size_t cout, std::size_t width, bool absolute, float* out, std::size_t out_stride,
                               std::vector<float>& rest, std::vector<const float*>& rest_rows);

// Row values x become ((x - mean) * inv) * scale + shift, then (when `leaky`) 0.01 times that below 0,
// each operation rounded on its own; returns how many leading values were done (the rest, fewer than
// 16, are the caller's). AVX-512 F only.
std::size_t normalize_row_avx512(float* row, std::size_t l, float mean, float inv, float scale, float shift,
                                 bool leaky);
// Values below 0 times 0.01, others (NaN included) kept; returns how many leading values were done.
std::size_t leaky_relu_avx512(float* values, std::size_t count);

// The same three in 256-bit registers (AVX2 and FMA only); the loops leave fewer than 8. The product
// has the 512-bit form's order; with `fused` each row's term is fused into its sum instead (bias, then
// fma(w(o, r), row_r(q), sum) in row order), for positions whose product the network leaves to a
// library. The norm and the leaky ReLU keep the 512-bit bits.
void rows_product_avx2(const float* const* rows, std::size_t row_count, const float* w_t, const float* bias,
                       std::size_t cout, std::size_t width, float* out, std::size_t out_stride, bool fused);
std::size_t normalize_row_avx2(float* row, std::size_t l, float mean, float inv, float scale, float shift,
                               bool leaky);
std::size_t leaky_relu_avx2(float* values, std::size_t count);

}  // namespace tessarine_kernels::detail
