// The f32 Winograd convolution's pieces shared by its driver (conv2d_winograd.cpp) and its two vector
// forms (conv2d_winograd_avx512.cpp, conv2d_winograd_avx2.cpp): the tile grid, the layout of a run's
// scratch, and the three steps each form provides. The splits and the weight transform are the driver's.
#pragma once

#include <algorithm>
#include <cstddef>

#include "conv2d_direct.h"

namespace tessarine_kernels::detail {

// Output channels of one product tile, and of one group of the packed weights.
constexpr std::size_t kWinogradGroup = 8;
// Floats per (point, channel) row of a run: its at most 48 tiles and a 512-bit vector of slack.
constexpr std::size_t kWinogradSlotPitch = 64;
// Floats of one 64-byte cache line.
constexpr std::size_t kWinogradLine = 16;

// Floats from one transform point's matrix to the next: a line more than the rows, so that the 36
// stores or loads of one block's points do not all fall into one set of the first-level cache.
inline std::size_t winograd_point_stride(std::size_t rows) { return rows * kWinogradSlotPitch + kWinogradLine; }

// The tile grid of one layer (output size = input size).
struct WinogradGrid {
  std::size_t h = 0, w = 0, row = 0;  // row: floats per padded row, w + 1
  std::size_t tiles_h = 0, tiles_w = 0, tiles = 0;
};

// Tiles [t0, t1) lie in pieces of block rows: tile row tr, columns [c0, c1), at slot t - t0 of the run.
struct WinogradPiece {
  std::size_t tr, c0, c1, slot;
};
inline WinogradPiece winograd_piece_at(const WinogradGrid& g, std::size_t t0, std::size_t t1, std::size_t t) {
  const std::size_t c0 = t % g.tiles_w;
  return {t / g.tiles_w, c0, std::min(g.tiles_w, c0 + (t1 - t)), t - t0};
}

// The three steps of one run of tiles [t0, t1), `m` 2 or 4, in the 512-bit form (AVX-512 F only).
// The input transform: v[point x winograd_point_stride(in.c) + channel x kWinogradSlotPitch + slot].
void winograd_input_avx512(std::size_t m, const PaddedPlanes& in, const WinogradGrid& g, std::size_t t0,
                           std::size_t t1, float* v);
// One point's products for one group of 8 output channels over the run's first `tiles` slots:
// products[r x kWinogradSlotPitch + slot] = sum over channels of u[channel][r] x v[channel x
// kWinogradSlotPitch + slot], channels in order, each term fused into its sum.
void winograd_product_avx512(const float* v, const float* u, std::size_t channels, std::size_t tiles,
                             float* products);
// Channels [co0, co1) from products laid out as products[point x winograd_point_stride(rows) + (channel
// - co0) x kWinogradSlotPitch + slot]: bias, `epilogue`, and the m x m values into the output planes.
void winograd_output_avx512(std::size_t m, const float* products, std::size_t rows, std::size_t co0,
                            std::size_t co1, const float* bias, const WinogradGrid& g, std::size_t t0,
                            std::size_t t1, Epilogue epilogue, PaddedPlanes& out);

// The same three in 256-bit registers (AVX2 and FMA only), writing the 512-bit form's bits.
void winograd_input_avx2(std::size_t m, const PaddedPlanes& in, const WinogradGrid& g, std::size_t t0,
                         std::size_t t1, float* v);
void winograd_product_avx2(const float* v, const float* u, std::size_t channels, std::size_t tiles,
                           float* products);
void winograd_output_avx2(std::size_t m, const float* products, std::size_t rows, std::size_t co0,
                          std::size_t co1, const float* bias, const WinogradGrid& g, std::size_t t0,
                          std::size_t t1, Epilogue epilogue, PaddedPlanes& out);

}  // namespace tessarine_kernels::detail
