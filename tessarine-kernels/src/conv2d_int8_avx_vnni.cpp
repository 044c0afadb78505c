// The int8 convolution engine's AVX-VNNI tiles: 4 channels by 8 columns of a packed chunk with the VEX
// form of vpdpbusd, requantised as the 512-bit tiles (conv2d_int8_vnni.cpp) and the AVX2 ones
// (conv2d_int8_avx2.cpp) are. Only called when the processor has AVX-VNNI.
#include <immintrin.h>

#include <cstring>

#include "conv2d_int8_kernels.h"
#include "conv2d_int8_ymm.h"
#include "isa_forms.h"

// GCC 12 reads the intrinsics' deliberately undefined pass-through operand as uninitialised.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

namespace tessarine_kernels::detail {
namespace {

// 4 channels by 8 columns with the VEX dot product.
TK_TARGET_AVX_VNNI void tile_vnni(const ConvRequant& rq, const std::int8_t* weights, std::size_t kp,
                                  const PackedChunk& chunk, std::size_t e, std::size_t h) {
  __m256i acc[4] = {_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256()};
  const std::int8_t* w0 = weights + e * kp;
  for (std::size_t j = 0; j < kp / 4; ++j) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(half_at(chunk, j, h)));
    for (std::size_t i = 0; i < 4; ++i) {
      std::int32_t word;
      std::memcpy(&word, w0 + i * kp + 4 * j, sizeof(word));
      acc[i] = _mm256_dpbusd_avx_epi32(acc[i], x, _mm256_set1_epi32(word));
    }
  }
  for (std::size_t i = 0; i < 4; ++i) requant_store(rq, e + i, chunk.pos + 8 * h, acc[i]);
}

}  // namespace

TK_TARGET_AVX_VNNI void conv_tiles_avx_vnni(const ConvRequant& rq, const std::int8_t* weights, std::size_t kp,
                                            const PackedChunk* chunks, std::size_t count, std::size_t c_begin,
                                            std::size_t c_end) {
  for (std::size_t e = c_begin; e + 4 <= c_end; e += 4)
    for (std::size_t i = 0; i < count; ++i)
      for (std::size_t h = 0; h < chunks[i].width / 8; ++h) tile_vnni(rq, weights, kp, chunks[i], e, h);
}

}  // namespace tessarine_kernels::detail
