// Pieces of the int8 convolution engine shared by its portable file and its vector files (AVX-512 VNNI;
// AVX-VNNI and AVX2).
#pragma once

#include <cstddef>
#include <cstdint>

namespace tessarine_kernels::detail {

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

// A packed column block: Kp/4 steps of (width/16) groups of 64 bytes, each column's four taps of the
// step side by side, flipped to unsigned (x + 128). `pos` is its first column's index in the plane.
struct PackedChunk {
  const std::uint8_t* data = nullptr;
  std::size_t width = 0;  // 16 or 32
  std::size_t pos = 0;
};

// Packs `width` columns (a multiple of 16): tap r < k of column c is rows[r][offset + c x stride];
// taps k..kp-1 are 0. `packed` receives kp x width bytes.
void conv_pack_chunk_vnni(const std::int8_t* const* rows, std::size_t k, std::size_t kp, std::size_t offset,
                          std::size_t stride, std::size_t width, std::uint8_t* packed);
// 4-channel by 16-column tiles for channels [c_begin, c_end) (a multiple of 4 apart) over every
// chunk, channel groups outer; each value requantised by one fused multiply-add.
void conv_tiles_vnni(const ConvRequant& rq, const std::int8_t* weights, std::size_t kp, const PackedChunk* chunks,
                     std::size_t count, std::size_t c_begin, std::size_t c_end);
// The exact signed sum of a[i] x b[i] for i < n.
std::int32_t int8_dot_vnni(const std::int8_t* a, const std::int8_t* b, std::size_t n);

// The same packing, tiles and dot product in 256-bit registers: 4-channel by 8-column tiles with the
// VEX dot product (AVX-VNNI) or exact 16-bit products (AVX2), each value requantised as the 512-bit
// tiles do, so every form writes the same bits.
void conv_pack_chunk_avx2(const std::int8_t* const* rows, std::size_t k, std::size_t kp, std::size_t offset,
                          std::size_t stride, std::size_t width, std::uint8_t* packed);
void conv_tiles_avx_vnni(const ConvRequant& rq, const std::int8_t* weights, std::size_t kp, const PackedChunk* chunks,
                         std::size_t count, std::size_t c_begin, std::size_t c_end);
void conv_tiles_avx2(const ConvRequant& rq, const std::int8_t* weights, std::size_t kp, const PackedChunk* chunks,
                     std::size_t count, std::size_t c_begin, std::size_t c_end);
std::int32_t int8_dot_avx2(const std::int8_t* a, const std::int8_t* b, std::size_t n);

}  // namespace tessarine_kernels::detail
