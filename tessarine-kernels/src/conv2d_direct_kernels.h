// The direct f32 convolution's tile, shared by its driver (conv2d_direct.cpp) and its two vector forms
// (conv2d_direct_avx512.cpp, conv2d_direct_avx2.cpp): where a tile's values go and the tile's contract.
// The layouts, the splits and the choice of form are the driver's.
#pragma once

#include <cstddef>
#include <cstdint>

#include "conv2d_direct.h"

namespace tessarine_kernels::detail {

// Where one tile's values go: for each group of 16 grid positions, the lanes kept (bit i: position i
// is inside the grid and not a dropped column) and the output index of the first kept one.
struct DirectTileStore {
  std::uint16_t keep[3];
  std::size_t at[3];
};

// kDirectTileRows channels by kDirectTileCols positions: each sum starts at its channel's bias, then
// for every input channel and tap in order adds w x input, by fused multiply-add or, in the exact
// tiles, with each product rounded first; finished by the epilogue and stored at out + r x out_stride
// (the first `rows` channels only). `compress` packs the kept lanes together (an NCHW output); else
// they stay at their grid positions (padded planes).
using DirectTileFn = void (*)(const float* in, std::size_t channel_stride, std::size_t channels,
                              const std::ptrdiff_t* taps, const float* w, const float* bias,
                              const DirectTileStore& store, float* out, std::size_t out_stride, std::size_t rows,
                              Epilogue epilogue, bool compress);

// A form's tile for 9 taps (3x3) or 1 (1x1), exact or fused. The 512-bit form needs AVX-512 F; the
// 256-bit one AVX2 and FMA, and writes the 512-bit form's bits.
DirectTileFn direct_tile_avx512(std::size_t taps, bool exact);
DirectTileFn direct_tile_avx2(std::size_t taps, bool exact);

}  // namespace tessarine_kernels::detail
