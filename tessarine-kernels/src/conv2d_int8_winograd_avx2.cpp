// The int8 engine's exact integer Winograd F(2x2, 3x3) for 3x3 stride-1 layers on AVX2 and AVX-VNNI:
// the weight transform (portable), the input transform, the 16-bit products (AVX-VNNI's in
// conv2d_int8_winograd_avx_vnni.cpp) and the output transform. Dispatch, splits and the choice of this form are in conv2d_int8_engine.cpp.
#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "conv2d_int8_kernels.h"
#include "isa_forms.h"

// GCC 12 reads the intrinsics' deliberately undefined pass-through operand as uninitialised.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

// Why the integers are exact (in <= kInt8WinogradMaxIn = 404):
//   U' = G' g G'^T with G' = 2G: rows of |G'| sum to 2, 3, 3, 2, so |U'| <= 3 x 3 x 128 = 1152.
//   V = B^T d B: rows of |B^T| sum to 2, so |V| <= 2 x 2 x 128 = 512.
//   One product |U' V| <= 589,824; a channel pair (vpmaddwd) <= 1,179,648; over `in` channels
//   |M| <= 589,824 x in.
//   A^T rows of |A^T| sum to 3: every partial sum of the output transform is <= 9 |M| <= 5,308,416 x in,
//   below 2^31 = 2,147,483,648 for in <= 404 (404 x 5,308,416 = 2,144,600,064).
//   The result is 4S (U' = 4U), so S = 4S >> 2 exactly.

namespace tessarine_kernels::detail {
namespace {

// Tiles per vector (8 tiles x 2 channels of int16) and per product register tile.
constexpr std::size_t kLanes = 8;
constexpr std::size_t kGroup = 16;

struct WinogradScratch {
  std::vector<std::int16_t> v;     // transformed input block: [16-tile group][xi][pair][16 tiles][2]
  std::vector<std::int8_t> bytes;  // one channel's four input rows of a segment, zero point outside
  std::vector<std::int16_t> rows;  // two channels' four column-transformed rows
  std::vector<std::int32_t> m;     // products of one group: [xi][4 channels][16 tiles]
  std::vector<std::int32_t> sums;  // exact sums of 4 channels: [channel][tile row][2 x block]
};
WinogradScratch& winograd_scratch() {
  thread_local WinogradScratch scratch;
  return scratch;
}

// The tiles of one tile row inside a block: tiles [tx0, tx1) of tile row ty, at block position `at`.
struct Segment {
  std::size_t ty, tx0, tx1, at;
};

// Four input rows 2ty - 1 .. 2ty + 2 of channel c, columns col0 .. col0 + len - 1; the zero point
// outside the image.
void gather_rows(const Int8WinogradImage& img, std::size_t c, std::size_t ty, long col0, std::size_t len,
                 std::int8_t* out) {
  for (std::size_t r = 0; r < 4; ++r, out += len) {
    const long ih = static_cast<long>(2 * ty + r) - 1;
    if (ih < 0 || ih >= static_cast<long>(img.h)) {
      std::memset(out, img.zero, len);
      continue;
    }
    const long lo = std::clamp<long>(-col0, 0, static_cast<long>(len));
    const long hi = std::clamp<long>(static_cast<long>(img.w) - col0, lo, static_cast<long>(len));
    std::memset(out, img.zero, static_cast<std::size_t>(lo));
    std::memcpy(out + lo, img.x + (c * img.h + static_cast<std::size_t>(ih)) * img.w + (col0 + lo),
                static_cast<std::size_t>(hi - lo));
    std::memset(out + hi, img.zero, len - static_cast<std::size_t>(hi));
  }
}

TK_TARGET_AVX2 inline __m256i widen(const std::int8_t* p) {
  return _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// B^T on the four rows (each column alone), widened to 16 bits: d0 - d2, d1 + d2, d2 - d1, d1 - d3.
TK_TARGET_AVX2 void column_transform(const std::int8_t* bytes, std::size_t len, std::int16_t* out) {
  for (std::size_t j = 0; j < len; j += 16) {
    const __m256i d0 = widen(bytes + j), d1 = widen(bytes + len + j);
    const __m256i d2 = widen(bytes + 2 * len + j), d3 = widen(bytes + 3 * len + j);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 0 * len + j), _mm256_sub_epi16(d0, d2));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 1 * len + j), _mm256_add_epi16(d1, d2));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 2 * len + j), _mm256_sub_epi16(d2, d1));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 3 * len + j), _mm256_sub_epi16(d1, d3));
  }
}

// The input transform of one segment for every channel pair. Vectors start 8-aligned in the block, so
// the first one may begin up to 7 tiles before the segment: only the segment's lanes are stored.
TK_TARGET_AVX2 void transform_segment(const Int8WinogradImage& img, const Segment& s,
                                      std::size_t pairs, std::int16_t* v) {
  WinogradScratch& scratch = winograd_scratch();
  const std::size_t lead = s.at % kLanes, count = s.tx1 - s.tx0;
  const std::size_t vectors = (lead + count + kLanes - 1) / kLanes;
  // Tile t reads columns 2t - 1 .. 2t + 2; vector k's loads reach 16k + 17 of the transformed rows.
  const std::size_t len = 16 * vectors + 16;
  const long col0 = 2 * (static_cast<long>(s.tx0) - static_cast<long>(lead)) - 1;
  std::int8_t* bytes = grow(scratch.bytes, 4 * len);
  std::int16_t* rows = grow(scratch.rows, 2 * 4 * len);
  for (std::size_t p = 0; p < pairs; ++p) {
    for (std::size_t h = 0; h < 2; ++h) {
      const std::size_t c = 2 * p + h;
      if (c < img.in) {
        gather_rows(img, c, s.ty, col0, len, bytes);
        column_transform(bytes, len, rows + h * 4 * len);
      } else {
        // The odd channel's partner: zero (its weights are zero too).
        std::memset(rows + h * 4 * len, 0, 4 * len * sizeof(std::int16_t));
      }
    }
    for (std::size_t k = 0; k < vectors; ++k) {
      const std::size_t first = s.at - lead + k * kLanes;  // block position of lane 0
      const std::size_t slot = first / kLanes;
      // Lanes j with at <= first + j < at + count; built in registers (a mask written to memory lane
      // by lane and read back whole stalls on store forwarding).
      const bool full = first >= s.at && first + kLanes <= s.at + count;
      const __m256i iota = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
      const __m256i lo = _mm256_set1_epi32(static_cast<int>(s.at) - static_cast<int>(first));
      const __m256i hi = _mm256_set1_epi32(static_cast<int>(s.at + count) - static_cast<int>(first));
      const __m256i mask = _mm256_andnot_si256(_mm256_cmpgt_epi32(lo, iota), _mm256_cmpgt_epi32(hi, iota));
      for (std::size_t i = 0; i < 4; ++i) {
        // B on the columns: at even 16-bit lanes 2j (tile j) P - Q = V[i][0], R + Q = V[i][1],
        // Q - R = V[i][2]; at odd lanes P - Q = V[i][3].
        __m256i d0[2], d1[2], d2[2];
        for (std::size_t h = 0; h < 2; ++h) {
          const std::int16_t* t = rows + (h * 4 + i) * len + 16 * k;
          const __m256i pv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t));
          const __m256i rv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t + 1));
          const __m256i qv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t + 2));
          d0[h] = _mm256_sub_epi16(pv, qv);
          d1[h] = _mm256_add_epi16(rv, qv);
          d2[h] = _mm256_sub_epi16(qv, rv);
        }
        // Each 32-bit lane: the pair's first channel low, its second high.
        const __m256i out[4] = {
            _mm256_blend_epi16(d0[0], _mm256_slli_epi32(d0[1], 16), 0xAA),
            _mm256_blend_epi16(d1[0], _mm256_slli_epi32(d1[1], 16), 0xAA),
            _mm256_blend_epi16(d2[0], _mm256_slli_epi32(d2[1], 16), 0xAA),
            _mm256_blend_epi16(_mm256_srli_epi32(d0[0], 16), d0[1], 0xAA),
        };
        for (std::size_t j = 0; j < 4; ++j) {
          const std::size_t xi = 4 * i + j;
          std::int16_t* dst = v + ((((slot / 2) * 16 + xi) * pairs + p) * 2 + slot % 2) * 2 * kLanes;
          if (full) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), out[j]);
          } else {
            _mm256_maskstore_epi32(reinterpret_cast<int*>(dst), mask, out[j]);
          }
        }
      }
    }
  }
}

// One position's product for 4 channels by 16 tiles: m[ch x 16 + t] = sum over pairs of the pair's
// two 16-bit products. u: per pair 4 channels x 2 int16; v: per pair 16 tiles x 2 int16. Eight named
// accumulators, each updated in place, so that the loop keeps them in registers.
TK_TARGET_AVX2 void product_4x16(const std::int16_t* u, const std::int16_t* v, std::size_t pairs, std::int32_t* m) {
  __m256i a0 = _mm256_setzero_si256(), b0 = _mm256_setzero_si256();
  __m256i a1 = _mm256_setzero_si256(), b1 = _mm256_setzero_si256();
  __m256i a2 = _mm256_setzero_si256(), b2 = _mm256_setzero_si256();
  __m256i a3 = _mm256_setzero_si256(), b3 = _mm256_setzero_si256();
  const auto* w = reinterpret_cast<const int*>(u);
  for (std::size_t p = 0; p < pairs; ++p, w += 4, v += 4 * kGroup / 2) {
    const __m256i x0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v));
    const __m256i x1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + 2 * kLanes));
    const __m256i w0 = _mm256_set1_epi32(w[0]);
    a0 = _mm256_add_epi32(a0, _mm256_madd_epi16(x0, w0));
    b0 = _mm256_add_epi32(b0, _mm256_madd_epi16(x1, w0));
    const __m256i w1 = _mm256_set1_epi32(w[1]);
    a1 = _mm256_add_epi32(a1, _mm256_madd_epi16(x0, w1));
    b1 = _mm256_add_epi32(b1, _mm256_madd_epi16(x1, w1));
    const __m256i w2 = _mm256_set1_epi32(w[2]);
    a2 = _mm256_add_epi32(a2, _mm256_madd_epi16(x0, w2));
    b2 = _mm256_add_epi32(b2, _mm256_madd_epi16(x1, w2));
    const __m256i w3 = _mm256_set1_epi32(w[3]);
    a3 = _mm256_add_epi32(a3, _mm256_madd_epi16(x0, w3));
    b3 = _mm256_add_epi32(b3, _mm256_madd_epi16(x1, w3));
  }
  auto* out = reinterpret_cast<__m256i*>(m);
  _mm256_storeu_si256(out + 0, a0), _mm256_storeu_si256(out + 1, b0);
  _mm256_storeu_si256(out + 2, a1), _mm256_storeu_si256(out + 3, b1);
  _mm256_storeu_si256(out + 4, a2), _mm256_storeu_si256(out + 5, b2);
  _mm256_storeu_si256(out + 6, a3), _mm256_storeu_si256(out + 7, b3);
}

TK_TARGET_AVX2 inline __m256i load8(const std::int32_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// A^T M A of 4 channels by 16 tiles, divided by 4 (exact): tile row r of channel ch at
// sums[(ch x 2 + r) x stride + 2t + c] for block tile t = first + tile.
TK_TARGET_AVX2 void output_transform(const std::int32_t* m, std::size_t first, std::size_t stride,
                                     std::int32_t* sums) {
  for (std::size_t ch = 0; ch < 4; ++ch) {
    for (std::size_t h = 0; h < 2; ++h) {
      __m256i s[2][4];
      for (std::size_t j = 0; j < 4; ++j) {
        const std::int32_t* at = m + j * 4 * kGroup + ch * kGroup + h * kLanes;
        const __m256i m0 = load8(at), m1 = load8(at + 16 * kGroup);
        const __m256i m2 = load8(at + 32 * kGroup), m3 = load8(at + 48 * kGroup);
        s[0][j] = _mm256_add_epi32(_mm256_add_epi32(m0, m1), m2);
        s[1][j] = _mm256_sub_epi32(_mm256_sub_epi32(m1, m2), m3);
      }
      for (std::size_t r = 0; r < 2; ++r) {
        const __m256i y0 = _mm256_srai_epi32(_mm256_add_epi32(_mm256_add_epi32(s[r][0], s[r][1]), s[r][2]), 2);
        const __m256i y1 = _mm256_srai_epi32(_mm256_sub_epi32(_mm256_sub_epi32(s[r][1], s[r][2]), s[r][3]), 2);
        // Tile by tile, its two columns side by side.
        const __m256i lo = _mm256_unpacklo_epi32(y0, y1), hi = _mm256_unpackhi_epi32(y0, y1);
        auto* dst = reinterpret_cast<__m256i*>(sums + (ch * 2 + r) * stride + 2 * (first + h * kLanes));
        _mm256_storeu_si256(dst, _mm256_permute2x128_si256(lo, hi, 0x20));
        _mm256_storeu_si256(dst + 1, _mm256_permute2x128_si256(lo, hi, 0x31));
      }
    }
  }
}

}  // namespace

std::vector<std::int16_t> int8_winograd_weights(const std::int8_t* padded_rows, std::size_t kp, std::size_t out,
                                                std::size_t in) {
  const std::size_t groups = (out + 3) / 4, pairs = (in + 1) / 2;
  std::vector<std::int16_t> u(groups * 16 * pairs * 8, 0);
  for (std::size_t e = 0; e < out; ++e) {
    for (std::size_t c = 0; c < in; ++c) {
      const std::int8_t* g = padded_rows + e * kp + c * 9;
      // G' g (4 x 3), then (G' g) G'^T (4 x 4); G' = [[2,0,0],[1,1,1],[1,-1,1],[0,0,2]].
      int t[4][3];
      for (std::size_t j = 0; j < 3; ++j) {
        const int g0 = g[j], g1 = g[3 + j], g2 = g[6 + j];
        t[0][j] = 2 * g0, t[1][j] = g0 + g1 + g2, t[2][j] = g0 - g1 + g2, t[3][j] = 2 * g2;
      }
      for (std::size_t i = 0; i < 4; ++i) {
        const int row[4] = {2 * t[i][0], t[i][0] + t[i][1] + t[i][2], t[i][0] - t[i][1] + t[i][2], 2 * t[i][2]};
        for (std::size_t j = 0; j < 4; ++j) {
          const std::size_t xi = 4 * i + j;
          u[(((e / 4) * 16 + xi) * pairs + c / 2) * 8 + (e % 4) * 2 + c % 2] = static_cast<std::int16_t>(row[j]);
        }
      }
    }
  }
  return u;
}

std::size_t int8_winograd_block_tiles(std::size_t in) {
  // The transformed input block (16 positions x pairs x tiles x 4 bytes) within half of a 512 KB L2.
  const std::size_t per_tile = 16 * ((in + 1) / 2) * 4;
  const std::size_t tiles = (256 * 1024) / std::max<std::size_t>(per_tile, 1);
  return std::clamp<std::size_t>(tiles / kGroup * kGroup, kGroup, 64);
}

TK_TARGET_AVX2 void conv_winograd_avx2(const ConvRequant& rq, const Int8WinogradImage& img, std::size_t tile_begin,
                                       std::size_t tile_end, std::size_t block_tiles) {
  WinogradScratch& scratch = winograd_scratch();
  const std::size_t pairs = (img.in + 1) / 2, channel_groups = (img.out + 3) / 4;
  const std::size_t ho = img.h, wo = img.w, tiles_x = (wo + 1) / 2;
  const std::size_t full_end = img.out / 4 * 4;
  const std::size_t block = (block_tiles + kGroup - 1) / kGroup * kGroup;
  std::int16_t* v = grow(scratch.v, 16 * block * pairs * 2);
  std::int32_t* m = grow(scratch.m, 16 * 4 * kGroup);
  std::int32_t* sums = grow(scratch.sums, 4 * 2 * 2 * block);
  std::vector<Segment> segments;
  for (std::size_t b0 = tile_begin; b0 < tile_end; b0 += block) {
    const std::size_t n = std::min(block, tile_end - b0), groups = (n + kGroup - 1) / kGroup;
    segments.clear();
    for (std::size_t t = b0; t < b0 + n;) {
      const std::size_t ty = t / tiles_x, tx0 = t % tiles_x, tx1 = std::min(tiles_x, tx0 + (b0 + n - t));
      segments.push_back({ty, tx0, tx1, t - b0});
      t += tx1 - tx0;
    }
    for (const Segment& s : segments) transform_segment(img, s, pairs, v);
    for (std::size_t cg = 0; cg < channel_groups; ++cg) {
      const std::int16_t* u = img.u + cg * 16 * pairs * 8;
      for (std::size_t g = 0; g < groups; ++g) {
        for (std::size_t xi = 0; xi < 16; ++xi) {
          const std::int16_t* x = v + (g * 16 + xi) * pairs * 2 * kGroup;
          if (img.avx_vnni) {
            winograd_product_avx_vnni(u + xi * pairs * 8, x, pairs, m + xi * 4 * kGroup);
          } else {
            product_4x16(u + xi * pairs * 8, x, pairs, m + xi * 4 * kGroup);
          }
        }
        output_transform(m, g * kGroup, 2 * block, sums);
      }
      // Each output row of each segment: vector positions get the fused rule, the rest the scalar one.
      for (std::size_t ch = 0; ch < 4 && 4 * cg + ch < img.out; ++ch) {
        const std::size_t e = 4 * cg + ch;
        const bool fused = e < full_end && wo >= 16;
        for (const Segment& s : segments) {
          const std::size_t ow0 = 2 * s.tx0, cols = std::min(2 * s.tx1, wo) - ow0;
          for (std::size_t r = 0; r < 2 && 2 * s.ty + r < ho; ++r) {
            const std::int32_t* row = sums + (ch * 2 + r) * 2 * block + 2 * s.at;
            const std::size_t pos = (2 * s.ty + r) * wo + ow0;
            if (fused) {
              conv_requant_sums_avx2(rq, e, pos, row, cols);
            } else {
              for (std::size_t i = 0; i < cols; ++i) conv_store_scalar(rq, e, pos + i, row[i]);
            }
          }
        }
      }
    }
  }
}

}  // namespace tessarine_kernels::detail
