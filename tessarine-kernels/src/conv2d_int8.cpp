// The int8 side of a convolution's dispatch: whether the int8 engine takes the layer, and the
// hand-over of a prequantised input. The published BLAS has no integer product, so there is no
// library way here; the engine itself lives in conv2d_int8_engine.cpp.
#include <cstring>

#include "tessarine_kernels/conv2d.h"
#include "tessarine_kernels/intra.h"

namespace tessarine_kernels {
namespace {

bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof(float)) == 0; }

}  // namespace

std::span<const std::int8_t> take_prequantized_input(std::span<const float> x, float scale, std::int8_t zero_point) {
  PrequantCache& cache = prequant_cache();
  if (cache.buffer.size() < x.size()) cache.buffer.resize(x.size());
  const bool matched = cache.valid && same_bits(cache.scale, scale) && cache.zero_point == zero_point &&
                       cache.length == x.size();
  cache.valid = false;
  const std::span<std::int8_t> buffer(cache.buffer.data(), x.size());
  if (!matched) quantize_input_i8(x, scale, zero_point, buffer);
  return buffer;
}

bool try_int8_conv(const Conv2dLayer& layer, const Tensor4& x, Tensor4& out, bool relu) {
  // The engine takes one scale and one folded bias per output channel; shorter lists stay f32.
  if (!layer.has_int8() || layer.combined_scales.size() < layer.out || layer.folded_bias.size() < layer.out ||
      x.n == 0 || !int8_conv_enabled())
    return false;
  const float s = layer.has_input_quant ? layer.input_scale : 1.0f;
  const std::span<const std::int8_t> input =
      take_prequantized_input(std::span(x.values.data(), x.size()), s, layer.input_zero_point);
  return int8_conv_forward(layer, x.n, x.h, x.w, input, out, relu);
}

}  // namespace tessarine_kernels
