// The direct f32 convolution: no column matrix. The input is laid out once per image so that every tap
// of a tile of output positions is one contiguous run of floats (zero padding written in, strided
// layers split into phase planes), and an AVX-512 kernel (or its AVX2 twin) multiplies 8 output
// channels by 48 positions from weights packed at load.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "tessarine_kernels/conv2d.h"

namespace tessarine_kernels::detail {

// Output channels and output positions of one kernel tile.
inline constexpr std::size_t kDirectTileRows = 8;
inline constexpr std::size_t kDirectTileCols = 48;

// 3x3 with padding 1 and stride 1 or 2, or 1x1 without padding at any stride.
bool direct_conv_shape(std::size_t k, std::size_t stride, std::size_t padding);

// Weights out x in x k x k regrouped tile by tile: [out / 8 rounded up][in][k x k][8], channels past
// `out` zero.
std::vector<float> pack_direct_weights(std::span<const float> weights, std::size_t out, std::size_t in,
                                       std::size_t k);

// The first output position of an image (oh x Wo + ow) from which the columns way's tiles of
// kConv2dTileColumns positions would take packed_gemm_f32's direct product rather than the library;
// `positions` when none would. Every way keeps that product's bits there.
std::size_t direct_product_from(const Conv2dLayer& layer, std::size_t positions);

// out = conv(x) + bias (max(v, 0) when `relu`) for a direct shape on a processor with AVX2 and FMA
// (the 512-bit tile where AVX-512 F is, the 256-bit one elsewhere, with the same bits);
// `packed` from pack_direct_weights, `out` already sized. Each value is its bias, then every product
// added in the order (input channel, kh, kw), whatever the batch, tiling or thread count: by fused
// multiply-add, except in the tiles that hold positions from direct_product_from on, where each
// product is rounded before its addition.
void direct_conv_f32(const Conv2dLayer& layer, const Tensor4& x, std::span<const float> packed,
                     std::span<const float> bias, Tensor4& out, bool relu);

// What a tile does with its sums v before it stores them over the destination's value d.
enum class Epilogue {
  kNone,          // v
  kRelu,          // v < 0 ? 0 : v (a NaN stays)
  kReluZeroNan,   // v > 0 ? v : 0 (a NaN becomes 0)
  kAddRelu,       // s = d + v, then s > 0 ? s : 0: the residual sum of a block, in place
};

// One image kept between direct convolutions in the layout a 3x3 stride-1 layer reads: channel c's
// value (h, w) at values[c x channel_stride + 1 + (h + 1) x (w_count + 1) + w]; every other float is
// zero (the padding rows and column, the slack), and stays zero: convolutions write only values,
// and ReLU or a residual sum of two such buffers keeps zeros.
struct PaddedPlanes {
  std::size_t c = 0, h = 0, w = 0, channel_stride = 0;
  std::vector<float> values;
};
// Zeroed when the sizes change; kept as it is otherwise.
void resize_planes(PaddedPlanes& planes, std::size_t c, std::size_t h, std::size_t w);
// Image i of x into planes, and planes into a one-image tensor.
void planes_from_image(const Tensor4& x, std::size_t i, PaddedPlanes& planes);
void image_from_planes(const PaddedPlanes& planes, Tensor4& out);
// direct_conv_f32 from planes into planes (sized here; kAddRelu needs `out` already at the output's
// sizes, holding the residual), with the same values.
void direct_conv_planes(const Conv2dLayer& layer, std::span<const float> packed, std::span<const float> bias,
                        const PaddedPlanes& in, PaddedPlanes& out, Epilogue epilogue);

}  // namespace tessarine_kernels::detail
