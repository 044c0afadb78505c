// Kernels of the segmentation network's convolutional front, on [N, C, L] tensors.
//
//   Tensor3 y = tessarine_kernels::conv1d_forward(x, weights, bias, cout, k, stride, &weights_id);
//   tessarine_kernels::abs_in_place(y);
//   Tensor3 p = tessarine_kernels::max_pool3(y);
//   tessarine_kernels::instance_norm(p, scale, shift);
//   tessarine_kernels::leaky_relu_in_place(p);
//
// Single precision throughout, every multiplication and addition rounded on its own (the AVX2 forms fuse
// each multiply into its addition). With AVX2 or AVX-512, a one-channel convolution whose filters are all
// even about their centre tap, w(o, j) == w(o, k - 1 - j) bit for bit as the sinc band-pass filters are,
// adds the two inputs under each pair of equal taps first and multiplies the sum once.
#pragma once

#include <cstddef>
#include <span>

#include "tessarine_kernels/gemm.h"
#include "tessarine_kernels/tensor.h"

namespace tessarine_kernels {

// Output positions per lowered tile, bounding the column matrix to k x 2048 values.
inline constexpr std::size_t kConv1dTilePositions = 2048;

// y(n, o, t) = bias(o) + sum over c, j of w(o, c, j) x(n, c, t * stride + j); weights [cout, cin, k],
// bias empty or cout values. Output length (L - k) / stride + 1; the caller guarantees L >= k,
// k >= 1 and stride >= 1. Cin = 1, or k = 5, are lowered to tiles of packed_gemm_f32 (the weights
// cached under `weights_identity` when given); other shapes run a direct convolution.
Tensor3 conv1d_forward(const Tensor3& input, std::span<const float> weights, std::span<const float> bias,
                       std::size_t cout, std::size_t k, std::size_t stride,
                       const WeightIdentity* weights_identity = nullptr);
// The same into `out`, which takes the sizes [N, cout, Lout] and keeps its storage when large enough:
// a caller that holds `out` between calls does not touch fresh memory each time.
void conv1d_forward_into(const Tensor3& input, std::span<const float> weights, std::span<const float> bias,
                         std::size_t cout, std::size_t k, std::size_t stride, const WeightIdentity* weights_identity,
                         Tensor3& out);

// max_pool3 of conv1d_forward (of its absolute values when `absolute`), into `out` as above; with
// AVX-512 the convolution's values are pooled as they are formed and never stored. The caller
// guarantees a convolution of at least 3 positions.
void conv1d_pool3_into(const Tensor3& input, std::span<const float> weights, std::span<const float> bias,
                       std::size_t cout, std::size_t k, std::size_t stride, const WeightIdentity* weights_identity,
                       bool absolute, Tensor3& out);
// Clears the sign of every value (-0.0 becomes +0.0).
void abs_in_place(Tensor3& x);

// [N, C, L] to [N, C, (L - 3) / 3 + 1]: the largest of each group of three, a NaN losing to a number.
// The caller guarantees L >= 3.
Tensor3 max_pool3(const Tensor3& input);
// The same into `out` (sized as above, storage kept when large enough).
void max_pool3_into(const Tensor3& input, Tensor3& out);

// Per window and channel: (x - mean) * (1 / sqrt(var + 1e-5)) * scale(c) + shift(c), biased variance.
void instance_norm(Tensor3& x, std::span<const float> scale, std::span<const float> shift);

// instance_norm, then leaky_relu_in_place, in one pass over the values (the same results).
void instance_norm_leaky_relu(Tensor3& x, std::span<const float> scale, std::span<const float> shift);

// Values below 0 are multiplied by 0.01; others, NaN included, stay.
void leaky_relu_in_place(Tensor3& x);

}  // namespace tessarine_kernels
