// The direct f32 convolution: no column matrix. The input is laid out once per image so that every tap
// of a tile of output positions is one contiguous run of floats (zero padding written in, strided
// layers split into phase planes), and an AVX-512 kernel multiplies 8 output channels by 48 positions
// from weights packed at load.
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

// out = conv(x) + bias (max(v, 0) when `relu`) for a direct shape on a processor with AVX-512 F;
// `packed` from pack_direct_weights, `out` already sized. Each value is its bias, then every product
// added by fused multiply-add in the order (input channel, kh, kw), whatever the batch, tiling or
// thread count.
void direct_conv_f32(const Conv2dLayer& layer, const Tensor4& x, std::span<const float> packed,
                     std::span<const float> bias, Tensor4& out, bool relu);

}  // namespace tessarine_kernels::detail
