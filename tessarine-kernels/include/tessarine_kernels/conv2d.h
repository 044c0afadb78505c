// 2-D convolutions of the speaker-embedding network: the layer record prepared at load, the forward
// dispatch (int8 engine when it takes the layer, else the direct f32 kernel or im2col tiles over the
// packed f32 product, with the input fake-quantised where the file carries its quantisation), and the activation
// quantisers with the per-thread prequantised-input cache.
//
//   Conv2dLayer layer = build_conv2d_layer(bias, weights, out, in, k, stride, input_quant);
//   Tensor4 y;
//   conv2d_forward(layer, x, y, /*relu=*/true);       // x N x in x H x W -> y N x out x Ho x Wo
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "tessarine_kernels/gemm.h"
#include "tessarine_kernels/onnx_init.h"

namespace tessarine_kernels {

// NCHW f32; in the network H is the frequency axis and W the time axis.
struct Tensor4 {
  std::size_t n = 0, c = 0, h = 0, w = 0;
  std::vector<float> values;
  std::size_t size() const { return n * c * h * w; }
  float& at(std::size_t i, std::size_t ch, std::size_t y, std::size_t x) { return values[((i * c + ch) * h + y) * w + x]; }
  float at(std::size_t i, std::size_t ch, std::size_t y, std::size_t x) const {
    return values[((i * c + ch) * h + y) * w + x];
  }
};

// Sets the sizes and makes the list at least N x C x H x W long (the product saturating); the
// contents are left for the producer to write.
void resize_tensor(Tensor4& t, std::size_t n, std::size_t c, std::size_t h, std::size_t w);

// Per-tensor quantisation of one activation tensor of the quantised graph.
struct ActivationQuant {
  float scale = 1.0f;
  std::int8_t zero_point = 0;
};

// Scales below 1e-12 in magnitude divide and multiply as 1.0.
float sanitized_scale(float scale);

// The int8 engine's weights in its integer Winograd form; opaque here.
struct Int8WinogradWeights;

struct Conv2dLayer {
  std::vector<float> weights;             // out x in x k x k; dequantised for int8 layers
  std::vector<std::int8_t> int8_weights;  // same order; empty for an f32 layer
  std::vector<float> weight_scales;       // one per output channel; empty for an f32 layer
  std::vector<float> bias;                // out
  std::vector<std::int8_t> padded_rows;   // out x kp: each channel's K weights, then zeros
  std::vector<std::int32_t> row_sums;     // out: sum of each channel's K int8 weights
  std::vector<float> combined_scales;     // weight scale x sanitised input scale
  std::vector<float> folded_bias;         // bias with the input zero point folded in
  std::vector<float> direct_weights;      // `weights` regrouped for the direct f32 way; empty when it has none
                                          // or takes the Winograd way
  std::vector<float> winograd_weights;    // `weights` transformed for the Winograd way; empty when it has none
  std::size_t winograd_tile = 0;          // its output block width (2 or 4); 0 without it
  bool has_input_quant = false;
  float input_scale = 0.0f;  // as stored, not sanitised
  std::size_t out = 0, in = 0, k = 0, stride = 1, padding = 0;
  std::size_t kp = 0;  // in x k x k rounded up to a multiple of 16; 0 for an f32 layer
  std::int8_t input_zero_point = 0;
  WeightIdentity weights_id;
  // For an int8 3x3 stride-1 layer the engine may run as integer Winograd: empty until the first call
  // that does (only processors whose widest int8 tiles are AVX2 or AVX-VNNI), shared by copies of the layer.
  std::shared_ptr<Int8WinogradWeights> int8_winograd;

  bool has_int8() const { return !padded_rows.empty(); }
};

using ConvWeights = std::variant<QuantizedWeight, std::vector<float>>;

Conv2dLayer build_conv2d_layer(std::vector<float> bias, ConvWeights weights, std::size_t out, std::size_t in,
                               std::size_t k, std::size_t stride, std::optional<ActivationQuant> input_quant);

struct Conv2dSize {
  std::size_t h = 0, w = 0;
};
Conv2dSize conv2d_output_size(const Conv2dLayer& layer, std::size_t h, std::size_t w);

// out = conv(x) + bias, max(v, 0) when `relu`.
void conv2d_forward(const Conv2dLayer& layer, const Tensor4& x, Tensor4& out, bool relu);
// The int8 side: true when it computed out.
bool try_int8_conv(const Conv2dLayer& layer, const Tensor4& x, Tensor4& out, bool relu);

// The int8 engine. Its input is N x in x H x W levels already quantised with the layer's input
// quantisation; `out` must be sized N x out x Ho x Wo. With a target, every value is requantised
// into target.levels (same NCHW index) and `out` is not written. false, with nothing written, when
// the engine cannot take the layer (no rows, lists or buffers shorter than the call needs).
struct Int8OutputTarget {
  std::span<std::int8_t> levels;
  float scale = 1.0f;
  std::int8_t zero_point = 0;
};
// Vector: the widest tiles the processor has under the instruction-set cap, asked at each call (AVX-512
// VNNI, AVX-VNNI or AVX2); every form gives the same integers and the vector forms the same bits.
enum class Int8ConvForm { Portable, Vector };
// Vector when the processor has AVX2 and FMA at least.
Int8ConvForm int8_conv_best_form();
bool int8_conv_forward(const Conv2dLayer& layer, std::size_t n, std::size_t h, std::size_t w,
                       std::span<const std::int8_t> input, Tensor4& out, bool relu,
                       const Int8OutputTarget* target = nullptr);
// The same with a chosen form, so tests and benchmarks can set both side by side in one process.
// Vector where the processor has no vector tiles runs the portable form.
bool int8_conv_forward_with(Int8ConvForm form, const Conv2dLayer& layer, std::size_t n, std::size_t h,
                            std::size_t w, std::span<const std::int8_t> input, Tensor4& out, bool relu,
                            const Int8OutputTarget* target = nullptr);
// The f32 way with the given f32 weights; `out` is sized here.
void conv2d_f32(const Conv2dLayer& layer, const Tensor4& x, std::span<const float> weights, Tensor4& out, bool relu);
// The f32 ways: im2col tiles over the packed product, the direct kernel (AVX-512 F, or AVX2 and FMA
// with the same bits; 3x3 with stride 1 or 2, and 1x1 layers), or Winograd F(2x2, 3x3) / F(4x4, 3x3)
// (the same two paths with the same bits; 3x3, stride 1, padding 1).
// conv2d_f32 takes the layer's Winograd way where it has one (its own weights only), else the direct
// kernel wherever it can.
enum class Conv2dF32Form { Columns, Direct, Winograd2, Winograd4 };
// The same with a chosen form, so tests can hold each to the reference. A form the processor or the
// shape lacks falls back: Winograd to direct, direct to the columns.
void conv2d_f32_with(Conv2dF32Form form, const Conv2dLayer& layer, const Tensor4& x, std::span<const float> weights,
                     Tensor4& out, bool relu);
// Output positions per im2col tile, bounding the column matrix to K x 4096 values whatever the batch;
// tiles stay inside one image, so an image gets the values it gets alone.
inline constexpr std::size_t kConv2dTileColumns = 4096;

// quantisers: v = x / s' with s' the sanitised scale; levels min(127, max(-128, roundf(v) + z)).
std::int8_t quantize_value_i8(float x, float scale, std::int8_t zero_point);
void quantize_input_i8(std::span<const float> values, float scale, std::int8_t zero_point, std::span<std::int8_t> dest);
void fake_quantize(std::span<float> values, float scale, std::int8_t zero_point);
// ReLU (NaN to 0) in place, and the int8 copy for the next convolution when `next_input` is given.
void relu_and_prequantize(std::span<float> x, std::optional<ActivationQuant> next_input);
// x = max(x + r, 0) (NaN to 0), and the int8 copy for the successor when given.
void residual_add_relu(std::span<float> x, std::span<const float> r, std::optional<ActivationQuant> successor);

// The thread's int8 copy of the tensor a step just produced, for the convolution that reads it next.
struct PrequantCache {
  std::vector<std::int8_t> buffer;
  bool valid = false;
  float scale = 0.0f;  // compared bit for bit
  std::int8_t zero_point = 0;
  std::size_t length = 0;
};
PrequantCache& prequant_cache();
// The int8 input of a convolution reading x with quantisation (s, z): the cached copy when its tag
// matches (s bit for bit, z, x's length), else x quantised into the cache buffer. The tag is
// cleared either way: a copy serves one reader.
std::span<const std::int8_t> take_prequantized_input(std::span<const float> x, float scale, std::int8_t zero_point);

}  // namespace tessarine_kernels
