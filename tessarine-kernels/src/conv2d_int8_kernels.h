// Pieces of the int8 convolution engine shared by its portable file and its vector files (AVX-512 VNNI;
// AVX-VNNI and AVX2; the integer Winograd form on AVX2 and AVX-VNNI), and the holder of a layer's
// Winograd weights.
// The engine's paths and splits are not here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "tessarine_kernels/conv2d.h"

namespace tessarine_kernels {

// A layer's weights in the integer Winograd form (conv2d_int8_winograd_avx2.cpp), built once, at the
// first call that takes that form, from `padded_rows` (fixed once the layer is built).
struct Int8WinogradWeights {
  std::once_flag built;
  std::vector<std::int16_t> u;
};

}  // namespace tessarine_kernels

namespace tessarine_kernels::detail {

// A thread's scratch buffer of at least `count` values, kept for its next call.
template <class T>
T* grow(std::vector<T>& buffer, std::size_t count) {
  if (buffer.size() < count) buffer.resize(count);
  return buffer.data();
}

// Where and how one image's output values are written: the f32 plane of channel e starts at
// e x plane, or the int8 target's when `q` is set.
struct ConvRequant {
  const float* combined = nullptr;
  const float* folded = nullptr;
  const std::int32_t* row_sums = nullptr;
  bool relu = false;
  float* f32 = nullptr;
  std::int8_t* q = nullptr;
  float q_scale = 1.0f;  // sanitised
  std::int8_t q_zero = 0;
  std::size_t plane = 0;  // Ho x Wo
};

// Every value not produced by a vector tile: two roundings.
inline void conv_store_scalar(const ConvRequant& rq, std::size_t e, std::size_t pos, std::int32_t acc) {
  float v = static_cast<float>(acc) * rq.combined[e];
  v = v + rq.folded[e];
  if (rq.relu && v < 0.0f) v = 0.0f;
  if (rq.q) {
    rq.q[e * rq.plane + pos] = quantize_value_i8(v, rq.q_scale, rq.q_zero);
  } else {
    rq.f32[e * rq.plane + pos] = v;
  }
}

// A packed column block: Kp/4 steps of (width/16) groups of 64 bytes, each column's four taps of the
// step side by side, flipped to unsigned (x + 128). `pos` is its first column's index in the plane.
struct PackedChunk {
  const std::uint8_t* data = nullptr;
  std::size_t width = 0;  // 16 or 32
  std::size_t pos = 0;
};

// Packs `width` columns (a multiple of 16): tap r < k of column c is rows[r][offset + c x stride];
// taps k..kp-1 are 0. `packed` receives kp x width bytes. One packer for every vector form (AVX2 and
// wider); it uses only 128-bit registers.
void conv_pack_chunk(const std::int8_t* const* rows, std::size_t k, std::size_t kp, std::size_t offset,
                     std::size_t stride, std::size_t width, std::uint8_t* packed);
// 4-channel by 16-column tiles for channels [c_begin, c_end) (a multiple of 4 apart) over every
// chunk, channel groups outer; each value requantised by one fused multiply-add.
void conv_tiles_vnni(const ConvRequant& rq, const std::int8_t* weights, std::size_t kp, const PackedChunk* chunks,
                     std::size_t count, std::size_t c_begin, std::size_t c_end);
// The exact signed sum of a[i] x b[i] for i < n.
std::int32_t int8_dot_vnni(const std::int8_t* a, const std::int8_t* b, std::size_t n);

// The same tiles and dot product in 256-bit registers: 4-channel by 8-column tiles with the
// VEX dot product (AVX-VNNI) or exact 16-bit products (AVX2), each value requantised as the 512-bit
// tiles do, so every form writes the same bits.
void conv_tiles_avx_vnni(const ConvRequant& rq, const std::int8_t* weights, std::size_t kp, const PackedChunk* chunks,
                         std::size_t count, std::size_t c_begin, std::size_t c_end);
void conv_tiles_avx2(const ConvRequant& rq, const std::int8_t* weights, std::size_t kp, const PackedChunk* chunks,
                     std::size_t count, std::size_t c_begin, std::size_t c_end);
std::int32_t int8_dot_avx2(const std::int8_t* a, const std::int8_t* b, std::size_t n);
// n exact sums of channel e written from column `pos` on with the vector tiles' fused rule.
void conv_requant_sums_avx2(const ConvRequant& rq, std::size_t e, std::size_t pos, const std::int32_t* sums,
                            std::size_t n);

// The exact integer Winograd F(2x2, 3x3) form of 3x3 stride-1 padding-1 layers on AVX2 and AVX-VNNI:
// the same sums as the direct tiles, so the same bits, for layers of at most this many input channels
// (the bound that keeps every 32-bit intermediate exact).
inline constexpr std::size_t kInt8WinogradMaxIn = 404;
// The transformed weights: per group of 4 output channels (zero past `out`), per position xi < 16,
// per pair of input channels (zero past `in`), 4 channels x 2 int16.
std::vector<std::int16_t> int8_winograd_weights(const std::int8_t* padded_rows, std::size_t kp, std::size_t out,
                                                std::size_t in);
// Tiles per block for `in` channels: the block's transformed input stays in L2. A multiple of 16.
std::size_t int8_winograd_block_tiles(std::size_t in);
// One image: input levels in x h x w (output h x w), the zero point outside, transformed weights u.
struct Int8WinogradImage {
  const std::int8_t* x = nullptr;
  std::size_t h = 0, w = 0, in = 0, out = 0;
  std::int8_t zero = 0;
  const std::int16_t* u = nullptr;
  bool avx_vnni = false;  // the products by AVX-VNNI (only where the processor has it)
};
// One position's product for 4 channels by 16 tiles with AVX-VNNI: m[ch x 16 + t] = the sum over pairs
// of the pair's two 16-bit products. u: per pair 4 channels x 2 int16; v: per pair 16 tiles x 2 int16.
void winograd_product_avx_vnni(const std::int16_t* u, const std::int16_t* v, std::size_t pairs, std::int32_t* m);
// Tiles [tile_begin, tile_end) of the image's 2x2 output tiles (tile row by tile row, ceil(w / 2) a row),
// block_tiles at a time, every channel; each value requantised by the rule of its position (fused for
// channels below the last full group of 4 in rows of at least 16 columns, else scalar).
void conv_winograd_avx2(const ConvRequant& rq, const Int8WinogradImage& img, std::size_t tile_begin,
                        std::size_t tile_end, std::size_t block_tiles);

}  // namespace tessarine_kernels::detail
