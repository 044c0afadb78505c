// The Winograd f32 convolution for 3x3 layers with stride 1 and padding 1: each m x m block of
// outputs is computed from its (m + 2) x (m + 2) input block through transforms, with one product
// per transform point instead of nine per output (F(2x2, 3x3): 16 points for 4 outputs; F(4x4, 3x3):
// 36 points for 16 outputs). AVX-512 F, or AVX2 with FMA giving the same bits; it reads and writes
// the padded planes of the direct way.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "conv2d_direct.h"
#include "tessarine_kernels/conv2d.h"

namespace tessarine_kernels::detail {

// The output block width this layer shape runs with, or 0 where the direct way stays: 3x3 stride 1
// padding 1 with enough input channels that the transforms pay for themselves.
std::size_t winograd_tile_for(std::size_t k, std::size_t stride, std::size_t padding, std::size_t in,
                              std::size_t out);

// Whether the layer's own Winograd weights serve an input of h x w: not where an output position would
// be the columns way's direct product, whose bits the transforms do not keep (the direct way does).
bool winograd_serves(const Conv2dLayer& layer, std::size_t h, std::size_t w);

// Weights out x in x 3 x 3 as G g G^T (computed in double) per transform point:
// [point][out / 8 rounded up][in][8], channels past `out` zero. `m` is 2 or 4.
std::vector<float> pack_winograd_weights(std::span<const float> weights, std::size_t out, std::size_t in,
                                         std::size_t m);

// out = conv(in) + bias, then `epilogue`, from planes into planes (sized here; kAddRelu needs `out`
// already at the output's sizes, holding the residual, else nothing is done). Every value is computed
// the same way whatever the thread count or the position of its block, so splits, batches and time
// tiles aligned to m give the same bits.
void winograd_conv_planes(const Conv2dLayer& layer, std::size_t m, std::span<const float> packed,
                          std::span<const float> bias, const PaddedPlanes& in, PaddedPlanes& out, Epilogue epilogue);

// The same for an NCHW batch, image by image through planes; `out` already sized.
void winograd_conv_f32(const Conv2dLayer& layer, std::size_t m, const Tensor4& x, std::span<const float> packed,
                       std::span<const float> bias, Tensor4& out, bool relu);

}  // namespace tessarine_kernels::detail
