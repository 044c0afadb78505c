// Quantised linear layers: building from the file (int8, else f32 weights) and the forward pass with
// one quantisation per window.
#include <algorithm>
#include <cassert>
#include <cmath>
#include <utility>

#include "isa_forms.h"
#include "quantize_kernels.h"
#include "tessarine_kernels/qlinear.h"

namespace tessarine_kernels {
namespace {

// Below this scale the integer way would run on meaningless levels; the sums are formed directly.
constexpr float kMinActivationScale = 1e-12f;
constexpr float kLevels = 255.0f;

}  // namespace

KernelResult<QLinear> build_qlinear(const OnnxInitializers& inits, const std::string& weight_name,
                                    const std::string& bias_name, std::size_t in, std::size_t out) {
  auto bias = get_initializer(inits, bias_name, {out});
  if (!bias) return kernel_fail(std::move(bias.error()));
  QLinear layer;
  layer.in = in;
  layer.out = out;
  layer.bias = std::move(*bias);
  if (auto q = get_quantized_weight(inits, weight_name, {in, out})) {
    layer.weights.resize(in * out);
    for (std::size_t k = 0; k < in; ++k)
      for (std::size_t o = 0; o < out; ++o) layer.weights[o * in + k] = q->values[k * out + o];
    layer.weight_scales = std::move(q->scale);
    layer.weight_zero_points = std::move(q->zero_point);
    layer.product_weights = pack_int8_matrix(q->values, in, out, layer.weight_zero_points);
    return layer;
  }
  auto f32 = get_initializer(inits, weight_name, {in, out});
  if (!f32) return kernel_fail(std::move(f32.error()));
  layer.weights_f32 = std::move(*f32);
  return layer;
}

WindowQuantization choose_window_quantization(std::span<const float> values) {
  float lo = 0.0f, hi = 0.0f;
  const bool wide = detail::quantize_form() == detail::QuantizeForm::Avx512;
  const std::size_t done = wide ? detail::value_range_wide(values.data(), values.size(), lo, hi) : 0;
  for (const float v : values.subspan(done)) {
    if (v < lo) lo = v;
    if (v > hi) hi = v;
  }
  WindowQuantization q;
  if (lo < hi) q.scale = (hi - lo) / kLevels;
  const float z = std::nearbyint((0.0f - lo) / q.scale);
  if (std::isnan(z)) return q;  // an infinite range: no level is meaningful
  q.zero_point = static_cast<std::uint8_t>(std::clamp(z, 0.0f, kLevels));
  return q;
}

std::uint8_t quantize_window_value(float x, WindowQuantization q) {
  const float level = std::nearbyint(x / q.scale + static_cast<float>(q.zero_point));
  if (std::isnan(level)) return 0;
  return static_cast<std::uint8_t>(std::clamp(level, 0.0f, kLevels));
}

void qlinear_forward_into(const QLinear& layer, std::span<const float> input, std::size_t windows, std::size_t rows,
                          std::vector<float>& y) {
  const std::size_t in = layer.in, out = layer.out, total = windows * rows;
  assert(input.size() >= total * in);
  y.resize(total * out);
  if (total == 0) return;
  if (!layer.has_int8()) {
    // One product per window: the library's blocking follows the row count, so a product over the
    // whole batch would round a window's rows differently by the batch around it.
    for (std::size_t w = 0; w < windows; ++w) {
      gemm_f32(input.subspan(w * rows * in, rows * in), layer.weights_f32, layer.bias,
               std::span<float>(y).subspan(w * rows * out, rows * out), rows, out, in, &layer.f32_id);
    }
    return;
  }
  thread_local std::vector<std::uint8_t> quantized;
  if (quantized.size() < rows * in) quantized.resize(rows * in);
  const bool wide = detail::quantize_form() == detail::QuantizeForm::Avx512;
  const bool sizes_agree = layer.weights.size() == out * in && layer.bias.size() == out && in > 0 && out > 0;
  for (std::size_t w = 0; w < windows; ++w) {
    const std::span<const float> x = input.subspan(w * rows * in, rows * in);
    const WindowQuantization q = choose_window_quantization(x);
    std::size_t i = wide ? detail::quantize_u8_nearest_wide(x.data(), x.size(), q.scale, q.zero_point, quantized.data())
                         : 0;
    for (; i < x.size(); ++i) quantized[i] = quantize_window_value(x[i], q);
    // Both forms give the same integers; the vector form takes only a usable scale and matching sizes.
    const bool vector = sizes_agree && std::fabs(q.scale) >= kMinActivationScale;
    int8_product_f32(vector ? int8_best_form() : Int8Form::Portable, quantized.data(), rows, q.zero_point,
                     layer.product_weights, q.scale, layer.weight_scales, layer.bias, false, y.data() + w * rows * out);
  }
}

std::vector<float> qlinear_forward(const QLinear& layer, std::span<const float> input, std::size_t windows,
                                   std::size_t rows) {
  std::vector<float> y;
  qlinear_forward_into(layer, input, windows, rows, y);
  return y;
}

}  // namespace tessarine_kernels
