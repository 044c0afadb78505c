// Exact products of unsigned 8-bit activations with signed 8-bit weights in 32-bit integers, with one
// zero point for the activations and one per weight column. The weights are prepared once, at load.
//
//   Int8Matrix w = pack_int8_matrix(values, k, n, zero_points);   // values [K, N], row-major
//   int8_product(rows, m, row_zero_point, w, sums);                // sums [M, N]
//
// sums(r, j) = sum over k of (a(r, k) - za) * (w(k, j) - zb(j)). Every form gives the same integers;
// a sum beyond the 32-bit range wraps the same way in each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tessarine_kernels {

// The ways of forming the sums: a portable loop, the AVX2 multiply-adds of split activations, the
// VEX-encoded dot product (AVX-VNNI) and the AVX-512 VNNI dot product. A form this processor lacks
// falls back to the portable loop.
enum class Int8Form { Portable, Avx2, AvxVnni, Vnni };

// A weight operand [K, N] in the layouts the forms read, with its column zero points and sums.
struct Int8Matrix {
  std::size_t k = 0;
  std::size_t n = 0;
  std::vector<std::int8_t> values;        // [K, N] as given; read by the portable form
  std::vector<std::int32_t> zero_points;  // N values
  std::vector<std::int32_t> column_sums;  // N values: sum over k of w(k, j)
  bool has_zero_points = false;           // some zero point is not 0
  // Vector forms: blocks of 16 columns, each ceil(K / 4) groups of 16 columns x 4 consecutive k, zeros
  // past K and past N.
  std::vector<std::int8_t> blocks;
  // AVX2 form: vectors of 8 columns, each ceil(K / 2) pairs of 8 columns x 2 consecutive k in 16 bits,
  // zeros past K and past N.
  std::vector<std::int16_t> pairs;

  bool empty() const { return n == 0; }
};

// Whether this processor runs the form (the portable one always), under the instruction-set cap.
bool int8_form_available(Int8Form form);
// The widest available form, asked at each call.
Int8Form int8_best_form();

// Prepares [K, N] weights. zero_points: one per column, or one for all (0 when empty).
Int8Matrix pack_int8_matrix(std::span<const std::int8_t> values, std::size_t k, std::size_t n,
                            std::span<const std::int8_t> zero_points);

// sums = (a - a_zero) x (w - zb) for `m` rows of a, each K values; sums holds M x N values.
void int8_product(Int8Form form, const std::uint8_t* a, std::size_t m, std::uint8_t a_zero, const Int8Matrix& w,
                  std::int32_t* sums);
inline void int8_product(const std::uint8_t* a, std::size_t m, std::uint8_t a_zero, const Int8Matrix& w,
                         std::int32_t* sums) {
  int8_product(int8_best_form(), a, m, a_zero, w, sums);
}

// The product turned into f32 as it is formed: out(r, j) = (f32(sum(r, j)) * s) * scale(j) + addend, with
// scale(j) the weight scale of column j when there is one per column, else the first (1.0 when none),
// and the addend bias(j) (0 when no bias is given), or out's current value when `accumulate`. Gives
// the bits of int8_product followed by dequantize_int32_products, without the int32 sums in memory.
void int8_product_f32(Int8Form form, const std::uint8_t* a, std::size_t m, std::uint8_t a_zero, const Int8Matrix& w,
                      float s, std::span<const float> weight_scales, std::span<const float> bias, bool accumulate,
                      float* out);

}  // namespace tessarine_kernels
