// The 2-D convolution layer: preparation at load, the forward dispatch, and the f32 way over im2col
// tiles. The quantisers live in quantize.cpp; the int8 engine in its own files.
#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>
#include <limits>

#include "conv2d_direct.h"
#include "conv2d_int8_kernels.h"
#include "conv2d_winograd.h"
#include "isa_forms.h"
#include "tessarine_kernels/conv2d.h"
#include "tessarine_kernels/intra.h"

namespace tessarine_kernels {
namespace {

// Int8 rows are padded to whole 16-byte groups for the engine's loads.
constexpr std::size_t kRowAlign = 16;

std::size_t saturating_mul(std::size_t a, std::size_t b) {
  std::size_t out = 0;
  return __builtin_mul_overflow(a, b, &out) ? std::numeric_limits<std::size_t>::max() : out;
}

// int8 value x scale[c] per output channel, scale 1.0 beyond the list.
std::vector<float> dequantize_weights(const std::vector<std::int8_t>& q, const std::vector<float>& scales,
                                      std::size_t out) {
  std::vector<float> w(q.size(), 0.0f);
  const std::size_t m = std::max<std::size_t>(out, 1);
  const std::size_t per = q.size() / m;
  for (std::size_t c = 0; c < m && per > 0; ++c) {
    const float s = c < scales.size() ? scales[c] : 1.0f;
    for (std::size_t j = 0; j < per; ++j) w[c * per + j] = static_cast<float>(q[c * per + j]) * s;
  }
  return w;
}

struct ConvScratch {
  std::vector<float> columns;
  std::vector<float> block;
  std::vector<float> input;
  std::vector<float> weights;
  std::vector<float> packed;
};
ConvScratch& conv_scratch() {
  thread_local ConvScratch scratch;
  return scratch;
}

float* grow(std::vector<float>& buffer, std::size_t values) {
  if (buffer.size() < values) buffer.resize(values);
  return buffer.data();
}

// Columns j0 .. j0 + width - 1 of the K x (N x Ho x Wo) column matrix: row (ci x k + kh) x k + kw,
// column n x (Ho x Wo) + oh x Wo + ow, 0 outside the image.
void im2col(const Conv2dLayer& layer, const Tensor4& x, Conv2dSize o, std::size_t j0, std::size_t width, float* col) {
  const std::size_t k = layer.k, stride = layer.stride, pad = layer.padding;
  const std::size_t per_image = o.h * o.w;
  for (std::size_t ci = 0; ci < layer.in; ++ci) {
    for (std::size_t kh = 0; kh < k; ++kh) {
      for (std::size_t kw = 0; kw < k; ++kw) {
        float* row = col + ((ci * k + kh) * k + kw) * width;
        std::size_t j = 0;
        while (j < width) {
          const std::size_t g = j0 + j;
          const std::size_t n = g / per_image, p = g % per_image;
          const std::size_t oh = p / o.w, ow0 = p % o.w;
          const std::size_t run = std::min(width - j, o.w - ow0);  // the rest of this output row
          const long ih = static_cast<long>(oh * stride + kh) - static_cast<long>(pad);
          if (ih < 0 || ih >= static_cast<long>(x.h)) {
            std::fill(row + j, row + j + run, 0.0f);
          } else {
            const float* src = x.values.data() + ((n * x.c + ci) * x.h + static_cast<std::size_t>(ih)) * x.w;
            for (std::size_t q = 0; q < run; ++q) {
              const long iw = static_cast<long>((ow0 + q) * stride + kw) - static_cast<long>(pad);
              row[j + q] = (iw < 0 || iw >= static_cast<long>(x.w)) ? 0.0f : src[iw];
            }
          }
          j += run;
        }
      }
    }
  }
}

// 3x3, stride 1, padding 1: each column row is the input row shifted by kw - 1, copied whole.
void im2col_3x3(const Conv2dLayer& layer, const Tensor4& x, Conv2dSize o, std::size_t j0, std::size_t width,
                float* col) {
  const std::size_t per_image = o.h * o.w;
  for (std::size_t ci = 0; ci < layer.in; ++ci) {
    for (std::size_t kh = 0; kh < 3; ++kh) {
      for (std::size_t kw = 0; kw < 3; ++kw) {
        float* row = col + ((ci * 3 + kh) * 3 + kw) * width;
        std::size_t j = 0;
        while (j < width) {
          const std::size_t g = j0 + j;
          const std::size_t n = g / per_image, p = g % per_image;
          const std::size_t oh = p / o.w, ow0 = p % o.w;
          const std::size_t run = std::min(width - j, o.w - ow0);
          const long ih = static_cast<long>(oh + kh) - 1;
          float* dst = row + j;
          if (ih < 0 || ih >= static_cast<long>(x.h)) {
            std::fill(dst, dst + run, 0.0f);
          } else {
            const float* src = x.values.data() + ((n * x.c + ci) * x.h + static_cast<std::size_t>(ih)) * x.w;
            // Output column ow reads input column ow + kw - 1.
            std::size_t q = 0;
            for (; q < run && ow0 + q + kw < 1; ++q) dst[q] = 0.0f;
            const std::size_t last = std::min(run, x.w + 1 - kw - ow0);  // first q whose input is past the row
            if (last > q) {
              std::memcpy(dst + q, src + (ow0 + q + kw - 1), (last - q) * sizeof(float));
              q = last;
            }
            for (; q < run; ++q) dst[q] = 0.0f;
          }
          j += run;
        }
      }
    }
  }
}

}  // namespace

void resize_tensor(Tensor4& t, std::size_t n, std::size_t c, std::size_t h, std::size_t w) {
  t.n = n, t.c = c, t.h = h, t.w = w;
  const std::size_t count = saturating_mul(saturating_mul(saturating_mul(n, c), h), w);
  if (t.values.size() < count) t.values.resize(count);
}

float sanitized_scale(float scale) { return std::fabs(scale) < 1e-12f ? 1.0f : scale; }

Conv2dLayer build_conv2d_layer(std::vector<float> bias, ConvWeights weights, std::size_t out, std::size_t in,
                               std::size_t k, std::size_t stride, std::optional<ActivationQuant> input_quant) {
  Conv2dLayer layer;
  layer.out = out, layer.in = in, layer.k = k, layer.stride = stride;
  layer.padding = k == 1 ? 0 : 1;
  layer.bias = std::move(bias);
  if (auto* q = std::get_if<QuantizedWeight>(&weights)) {
    const std::size_t kk = in * k * k;
    layer.kp = (kk + kRowAlign - 1) / kRowAlign * kRowAlign;
    layer.int8_weights = std::move(q->values);
    layer.weight_scales = std::move(q->scale);
    layer.padded_rows.assign(out * layer.kp, 0);
    layer.row_sums.assign(out, 0);
    for (std::size_t c = 0; c < out; ++c) {
      for (std::size_t j = 0; j < kk && c * kk + j < layer.int8_weights.size(); ++j) {
        const std::int8_t v = layer.int8_weights[c * kk + j];
        layer.padded_rows[c * layer.kp + j] = v;
        layer.row_sums[c] += v;
      }
    }
    layer.weights = dequantize_weights(layer.int8_weights, layer.weight_scales, out);
    // Filled at the first call that runs the integer Winograd form, if one ever does.
    if (k == 3 && stride == 1 && in <= detail::kInt8WinogradMaxIn) {
      layer.int8_winograd = std::make_shared<Int8WinogradWeights>();
    }
  } else {
    layer.weights = std::move(std::get<std::vector<float>>(weights));
  }
  // Only f32 layers: an int8 layer runs on the engine, or fake-quantised by the direct way.
  const bool vector_f32 = detail::f32_form() != detail::F32Form::Portable;
  if (!layer.has_int8() && vector_f32 && layer.weights.size() >= out * in * k * k) {
    layer.winograd_tile = detail::winograd_tile_for(k, stride, layer.padding, in, out);
    if (layer.winograd_tile != 0) {
      layer.winograd_weights = detail::pack_winograd_weights(layer.weights, out, in, layer.winograd_tile);
    }
  }
  // A Winograd layer runs the direct way with its own weights only when asked for by form or for an
  // image that ends in direct products (packed for the call then): no second packed copy of its weights.
  if (detail::direct_conv_shape(k, stride, layer.padding) && vector_f32 && layer.winograd_weights.empty()) {
    layer.direct_weights = detail::pack_direct_weights(layer.weights, out, in, k);
  }
  if (input_quant) {
    const float s = sanitized_scale(input_quant->scale);
    layer.combined_scales.resize(layer.weight_scales.size());
    for (std::size_t c = 0; c < layer.weight_scales.size(); ++c) layer.combined_scales[c] = layer.weight_scales[c] * s;
    layer.folded_bias.resize(out);
    for (std::size_t c = 0; c < out; ++c) {
      const float b = c < layer.bias.size() ? layer.bias[c] : 0.0f;
      const float w = c < layer.combined_scales.size() ? layer.combined_scales[c] : s;
      const float r = c < layer.row_sums.size() ? static_cast<float>(layer.row_sums[c]) : 0.0f;
      const float wz = w * static_cast<float>(input_quant->zero_point);
      layer.folded_bias[c] = b - wz * r;
    }
    layer.has_input_quant = true;
    layer.input_scale = input_quant->scale;
    layer.input_zero_point = input_quant->zero_point;
  }
  return layer;
}

Conv2dSize conv2d_output_size(const Conv2dLayer& layer, std::size_t h, std::size_t w) {
  assert(layer.stride > 0);
  const std::size_t span_h = h + 2 * layer.padding, span_w = w + 2 * layer.padding;
  if (span_h < layer.k || span_w < layer.k) return {0, 0};
  return {(span_h - layer.k) / layer.stride + 1, (span_w - layer.k) / layer.stride + 1};
}

void conv2d_f32(const Conv2dLayer& layer, const Tensor4& x, std::span<const float> weights, Tensor4& out,
                bool relu) {
  const bool own = weights.data() == layer.weights.data() && detail::winograd_serves(layer, x.h, x.w);
  const Conv2dF32Form form = !own                     ? Conv2dF32Form::Direct
                             : layer.winograd_tile == 2 ? Conv2dF32Form::Winograd2
                                                        : Conv2dF32Form::Winograd4;
  conv2d_f32_with(form, layer, x, weights, out, relu);
}

void conv2d_f32_with(Conv2dF32Form form, const Conv2dLayer& layer, const Tensor4& x, std::span<const float> weights,
                     Tensor4& out, bool relu) {
  pin_pool_threads_once();
  const Conv2dSize o = conv2d_output_size(layer, x.h, x.w);
  resize_tensor(out, x.n, layer.out, o.h, o.w);
  const std::size_t per_image = o.h * o.w, total = x.n * per_image;
  const std::size_t kk = layer.in * layer.k * layer.k;
  const std::vector<float> zeros(layer.bias.size() < layer.out ? layer.out : 0, 0.0f);
  const std::span<const float> bias = zeros.empty() ? std::span<const float>(layer.bias) : std::span<const float>(zeros);
  const bool winograd = form == Conv2dF32Form::Winograd2 || form == Conv2dF32Form::Winograd4;
  if (total > 0 && kk > 0 && x.c == layer.in && weights.size() >= layer.out * kk && winograd && layer.k == 3 &&
      layer.stride == 1 && layer.padding == 1 && detail::f32_form() != detail::F32Form::Portable) {
    // The layer's own transformed weights where they fit the form; others are transformed for this call.
    const std::size_t m = form == Conv2dF32Form::Winograd2 ? 2 : 4;
    std::span<const float> packed = layer.winograd_weights;
    if (weights.data() != layer.weights.data() || layer.winograd_tile != m || packed.empty()) {
      ConvScratch& scratch = conv_scratch();
      scratch.packed = detail::pack_winograd_weights(weights, layer.out, layer.in, m);
      packed = scratch.packed;
    }
    detail::winograd_conv_f32(layer, m, x, packed, bias, out, relu);
    return;
  }
  if (total > 0 && kk > 0 && x.c == layer.in && weights.size() >= layer.out * kk &&
      (form == Conv2dF32Form::Direct || winograd) && detail::direct_conv_shape(layer.k, layer.stride, layer.padding) &&
      detail::f32_form() != detail::F32Form::Portable) {
    // The layer's own weights come packed from the load; any others are packed for this call.
    ConvScratch& scratch = conv_scratch();
    std::span<const float> packed = layer.direct_weights;
    if (weights.data() != layer.weights.data() || packed.empty()) {
      scratch.packed = detail::pack_direct_weights(weights, layer.out, layer.in, layer.k);
      packed = scratch.packed;
    }
    detail::direct_conv_f32(layer, x, packed, bias, out, relu);
    return;
  }
  if (total > 0 && kk > 0) {
    // Image by image, in the same tiles as a batch of one: a clip's values never depend on its batch.
    const bool plain = layer.k == 1 && layer.padding == 0 && layer.stride == 1;
    const bool three = layer.k == 3 && layer.stride == 1 && layer.padding == 1;
    ConvScratch& scratch = conv_scratch();
    // The cached operand is the layer's own weights: other weights must not be served from it.
    const WeightIdentity* identity = weights.data() == layer.weights.data() ? &layer.weights_id : nullptr;
    for (std::size_t n = 0; n < x.n; ++n) {
      float* image_out = out.values.data() + n * layer.out * per_image;
      if (plain) {
        // The image itself is the K x positions matrix.
        packed_gemm_f32(weights, std::span(x.values.data() + n * kk * per_image, kk * per_image), bias,
                        std::span(image_out, layer.out * per_image), layer.out, per_image, kk, identity);
        continue;
      }
      for (std::size_t p0 = 0; p0 < per_image; p0 += kConv2dTileColumns) {
        const std::size_t width = std::min(kConv2dTileColumns, per_image - p0);
        const std::size_t j0 = n * per_image + p0;
        float* col = grow(scratch.columns, kk * width);
        if (three) {
          im2col_3x3(layer, x, o, j0, width, col);
        } else {
          im2col(layer, x, o, j0, width, col);
        }
        float* block = grow(scratch.block, layer.out * width);
        packed_gemm_f32(weights, std::span<const float>(col, kk * width), bias, std::span(block, layer.out * width),
                        layer.out, width, kk, identity);
        for (std::size_t c = 0; c < layer.out; ++c) std::copy_n(block + c * width, width, image_out + c * per_image + p0);
      }
    }
  } else {
    std::fill(out.values.begin(), out.values.begin() + static_cast<std::ptrdiff_t>(out.size()), 0.0f);
  }
  if (relu) {
    for (std::size_t i = 0; i < out.size(); ++i) {
      if (out.values[i] < 0.0f) out.values[i] = 0.0f;
    }
  }
}

void conv2d_forward(const Conv2dLayer& layer, const Tensor4& x, Tensor4& out, bool relu) {
  const Conv2dSize o = conv2d_output_size(layer, x.h, x.w);
  resize_tensor(out, x.n, layer.out, o.h, o.w);
  if (try_int8_conv(layer, x, out, relu)) return;
  ConvScratch& scratch = conv_scratch();
  std::span<const float> weights = layer.weights;
  if (weights.empty() && !layer.int8_weights.empty()) {
    const std::vector<float> w = dequantize_weights(layer.int8_weights, layer.weight_scales, layer.out);
    scratch.weights.assign(w.begin(), w.end());
    weights = scratch.weights;
  }
  if (!layer.has_input_quant) {
    conv2d_f32(layer, x, weights, out, relu);
    return;
  }
  // The quantised graph's input, reproduced in f32.
  Tensor4 input{x.n, x.c, x.h, x.w, std::move(scratch.input)};
  input.values.assign(x.values.begin(), x.values.begin() + static_cast<std::ptrdiff_t>(x.size()));
  fake_quantize(input.values, layer.input_scale, layer.input_zero_point);
  conv2d_f32(layer, input, weights, out, relu);
  scratch.input = std::move(input.values);
}

}  // namespace tessarine_kernels
