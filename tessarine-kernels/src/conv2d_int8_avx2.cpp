// The int8 convolution engine's chunk packing (every vector form's, 128-bit registers), and its AVX2
// kernels: the 4-channel tiles of exact 16-bit products with the same fused requantisation as the
// 512-bit tiles, and the single-column dot product. The AVX-VNNI tiles are in conv2d_int8_avx_vnni.cpp,
// the 512-bit kernels in conv2d_int8_vnni.cpp.
#include <immintrin.h>

#include <cstring>
#include <vector>

#include "conv2d_int8_kernels.h"
#include "conv2d_int8_ymm.h"
#include "isa_forms.h"
#include "ymm_madd.h"

// GCC 12 reads the intrinsics' deliberately undefined pass-through operand as uninitialised.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

namespace tessarine_kernels::detail {
namespace {

// 16 taps of one row: contiguous, every second byte (bytes 0 to 30, nothing read past the last tap),
// or gathered.
TK_TARGET_AVX2 inline __m128i load_taps(const std::int8_t* p, std::size_t stride) {
  if (stride == 1) return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  if (stride == 2) {
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 15));
    const __m128i even = _mm_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i odd = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, 1, 3, 5, 7, 9, 11, 13, 15);
    return _mm_or_si128(_mm_shuffle_epi8(low, even), _mm_shuffle_epi8(high, odd));
  }
  alignas(16) std::int8_t taps[16];
  for (std::size_t c = 0; c < 16; ++c) taps[c] = p[c * stride];
  return _mm_load_si128(reinterpret_cast<const __m128i*>(taps));
}

// 4 channels by 8 columns with 16-bit products, exact where the byte products' pairwise sums would
// saturate: each column's 4 taps widened (columns 0-3 in one register, 4-7 in the other), pairs summed
// into 32 bits, the two pair sums of a column added at the end. `wide` holds the 4 channels' rows
// widened to 16 bits.
TK_TARGET_AVX2 void tile_madd(const ConvRequant& rq, const std::int16_t* wide, std::size_t kp,
                              const PackedChunk& chunk, std::size_t e, std::size_t h) {
  __m256i lo0 = _mm256_setzero_si256(), lo1 = lo0, lo2 = lo0, lo3 = lo0;
  __m256i hi0 = lo0, hi1 = lo0, hi2 = lo0, hi3 = lo0;
  for (std::size_t j = 0; j < kp / 4; ++j) {
    const auto* x = reinterpret_cast<const __m128i*>(half_at(chunk, j, h));
    const __m256i xl = _mm256_cvtepu8_epi16(_mm_loadu_si128(x)), xh = _mm256_cvtepu8_epi16(_mm_loadu_si128(x + 1));
    const std::int16_t* w = wide + 4 * j;
    std::int64_t taps;
    std::memcpy(&taps, w, sizeof(taps));
    __m256i wv = _mm256_set1_epi64x(taps);
    ymm_madd_into(lo0, xl, wv);
    ymm_madd_into(hi0, xh, wv);
    std::memcpy(&taps, w + kp, sizeof(taps));
    wv = _mm256_set1_epi64x(taps);
    ymm_madd_into(lo1, xl, wv);
    ymm_madd_into(hi1, xh, wv);
    std::memcpy(&taps, w + 2 * kp, sizeof(taps));
    wv = _mm256_set1_epi64x(taps);
    ymm_madd_into(lo2, xl, wv);
    ymm_madd_into(hi2, xh, wv);
    std::memcpy(&taps, w + 3 * kp, sizeof(taps));
    wv = _mm256_set1_epi64x(taps);
    ymm_madd_into(lo3, xl, wv);
    ymm_madd_into(hi3, xh, wv);
  }
  const std::size_t pos = chunk.pos + 8 * h;
  requant_store(rq, e, pos, columns_in_order(lo0, hi0));
  requant_store(rq, e + 1, pos, columns_in_order(lo1, hi1));
  requant_store(rq, e + 2, pos, columns_in_order(lo2, hi2));
  requant_store(rq, e + 3, pos, columns_in_order(lo3, hi3));
}

TK_TARGET_AVX2 void widen_rows(const std::int8_t* rows, std::size_t kp, std::int16_t* wide) {
  std::size_t i = 0;
  for (; i + 16 <= 4 * kp; i += 16) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows + i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(wide + i), _mm256_cvtepi8_epi16(b));
  }
  for (; i < 4 * kp; ++i) wide[i] = rows[i];
}

std::int16_t* wide_scratch(std::size_t count) {
  thread_local std::vector<std::int16_t> wide;
  if (wide.size() < count) wide.resize(count);
  return wide.data();
}

}  // namespace

TK_TARGET_AVX2 void conv_pack_chunk(const std::int8_t* const* rows, std::size_t k, std::size_t kp,
                                    std::size_t offset, std::size_t stride, std::size_t width, std::uint8_t* packed) {
  const __m128i flip = _mm_set1_epi8(static_cast<char>(0x80));
  for (std::size_t j = 0; j < kp / 4; ++j) {
    for (std::size_t g = 0; g < width / 16; ++g) {
      __m128i t[4];
      for (std::size_t b = 0; b < 4; ++b) {
        const std::size_t r = 4 * j + b;
        const __m128i taps = r < k ? load_taps(rows[r] + offset + g * 16 * stride, stride) : _mm_setzero_si128();
        t[b] = _mm_xor_si128(taps, flip);
      }
      // 4 rows of 16 bytes to 16 columns of 4 bytes.
      const __m128i ab_lo = _mm_unpacklo_epi8(t[0], t[1]), ab_hi = _mm_unpackhi_epi8(t[0], t[1]);
      const __m128i cd_lo = _mm_unpacklo_epi8(t[2], t[3]), cd_hi = _mm_unpackhi_epi8(t[2], t[3]);
      auto* dst = reinterpret_cast<__m128i*>(packed + j * 4 * width + g * 64);
      _mm_storeu_si128(dst + 0, _mm_unpacklo_epi16(ab_lo, cd_lo));
      _mm_storeu_si128(dst + 1, _mm_unpackhi_epi16(ab_lo, cd_lo));
      _mm_storeu_si128(dst + 2, _mm_unpacklo_epi16(ab_hi, cd_hi));
      _mm_storeu_si128(dst + 3, _mm_unpackhi_epi16(ab_hi, cd_hi));
    }
  }
}

TK_TARGET_AVX2 void conv_tiles_avx2(const ConvRequant& rq, const std::int8_t* weights, std::size_t kp,
                                    const PackedChunk* chunks, std::size_t count, std::size_t c_begin,
                                    std::size_t c_end) {
  std::int16_t* wide = wide_scratch(4 * kp);
  for (std::size_t e = c_begin; e + 4 <= c_end; e += 4) {
    widen_rows(weights + e * kp, kp, wide);
    for (std::size_t i = 0; i < count; ++i)
      for (std::size_t h = 0; h < chunks[i].width / 8; ++h) tile_madd(rq, wide, kp, chunks[i], e, h);
  }
}

TK_TARGET_AVX2 void conv_requant_sums_avx2(const ConvRequant& rq, std::size_t e, std::size_t pos,
                                           const std::int32_t* sums, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    requant_exact(rq, e, pos + i, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sums + i)));
  }
  if (i == n) return;
  // The last few through a lane buffer: the same arithmetic, only the real values copied out.
  alignas(32) std::int32_t lane[8] = {};
  std::memcpy(lane, sums + i, (n - i) * sizeof(std::int32_t));
  float f[8];
  std::int8_t q[8];
  ConvRequant tail = rq;
  tail.plane = 0;
  tail.f32 = rq.f32 ? f : nullptr;
  tail.q = rq.q ? q : nullptr;
  requant_exact(tail, e, 0, _mm256_load_si256(reinterpret_cast<const __m256i*>(lane)));
  if (rq.q) {
    std::memcpy(rq.q + e * rq.plane + pos + i, q, n - i);
  } else {
    std::memcpy(rq.f32 + e * rq.plane + pos + i, f, (n - i) * sizeof(float));
  }
}

TK_TARGET_AVX2 std::int32_t int8_dot_avx2(const std::int8_t* a, const std::int8_t* b, std::size_t n) {
  __m256i acc = _mm256_setzero_si256();
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m256i av = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i)));
    const __m256i bv = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i)));
    acc = _mm256_add_epi32(acc, _mm256_madd_epi16(av, bv));
  }
  const __m128i s4 = _mm_add_epi32(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
  const __m128i s2 = _mm_add_epi32(s4, _mm_shuffle_epi32(s4, 0x4E));
  std::int32_t sum = _mm_cvtsi128_si32(_mm_add_epi32(s2, _mm_shuffle_epi32(s2, 0xB1)));
  for (; i < n; ++i) sum += static_cast<std::int32_t>(a[i]) * b[i];
  return sum;
}

}  // namespace tessarine_kernels::detail
