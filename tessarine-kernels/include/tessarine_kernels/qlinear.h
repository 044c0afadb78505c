// Linear layers with int8 weights: the f32 input is quantised per window (one scale and zero point
// for all its rows), multiplied in 32-bit integers, and turned back with the weight scale and bias.
// Layers whose file holds only f32 weights run an f32 product.
//
//   KernelResult<QLinear> layer = build_qlinear(inits, "onnx::MatMul_915", "linear.0.bias", 256, 128);
//   std::vector<float> y = qlinear_forward(*layer, x, windows, rows_per_window);   // rows x out
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tessarine_kernels/error.h"
#include "tessarine_kernels/gemm.h"
#include "tessarine_kernels/int8_gemm.h"
#include "tessarine_kernels/onnx_init.h"

namespace tessarine_kernels {

struct QLinear {
  std::size_t in = 0;
  std::size_t out = 0;
  // int8 parts (empty when the file has no usable INT8 weight): out x in, output-major, the scale and
  // zero-point lists as stored (one value, or one per output), and the product's form [in, out].
  std::vector<std::int8_t> weights;
  std::vector<float> weight_scales;
  std::vector<std::int8_t> weight_zero_points;
  Int8Matrix product_weights;
  // f32 weights [in, out], only when there are no int8 parts.
  std::vector<float> weights_f32;
  WeightIdentity f32_id;
  std::vector<float> bias;  // out values

  bool has_int8() const { return !product_weights.empty(); }
};

// The quantisation of one window's input: scale and zero point.
struct WindowQuantization {
  float scale = 1.0f;
  std::uint8_t zero_point = 0;
};

KernelResult<QLinear> build_qlinear(const OnnxInitializers& inits, const std::string& weight_name,
                                    const std::string& bias_name, std::size_t in, std::size_t out);

// input: `windows` x `rows` rows of `in` values; returns as many rows of `out` values.
std::vector<float> qlinear_forward(const QLinear& layer, std::span<const float> input, std::size_t windows,
                                   std::size_t rows);
// The same into `y` (resized to windows x rows x out; its storage is kept when large enough).
void qlinear_forward_into(const QLinear& layer, std::span<const float> input, std::size_t windows, std::size_t rows,
                          std::vector<float>& y);

// The range of a window's values (and 0), NaN passed over: scale (hi - lo) / 255 and the zero point.
WindowQuantization choose_window_quantization(std::span<const float> values);
// x / s + z rounded half to even onto 0..255; NaN gives 0.
std::uint8_t quantize_window_value(float x, WindowQuantization q);

}  // namespace tessarine_kernels
