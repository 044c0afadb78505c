// The Winograd convolution (see conv2d_winograd.h). A layer's output blocks ("tiles", m x m values)
// are numbered row by row and taken in runs of up to 48. For one run, the input transform lays out,
// per transform point, a channels x tiles matrix (tiles in vector lanes: 16 consecutive tiles of a
// block row are read as m-strided runs of the padded rows and split apart by permutes); the product
// multiplies it by the point's out x in weights (8 channels x 48 tiles in registers, as the direct
// kernel); the output transform adds the bias, applies ReLU and writes the m x m values straight into
// the output planes. Reads past the right edge are masked to zero, rows past the bottom are zero.
// The 512-bit form where AVX-512 F is allowed, else its AVX2 + FMA twin with the same bits.
#include "conv2d_winograd.h"

#include <immintrin.h>

#include <algorithm>
#include <cstdint>

#include "tessarine_kernels/cpu.h"
#include "tessarine_kernels/intra.h"

// GCC 12 reads the intrinsics' deliberately undefined pass-through operand as uninitialised.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#define WINO_KERNEL __attribute__((target("avx512f"))) inline

namespace tessarine_kernels::detail {
namespace {

constexpr std::size_t kLanes = 16;
constexpr std::size_t kGroup = 8;       // output channels of one product tile
constexpr std::size_t kMaxBlock = 48;   // tiles of one run: three vectors
constexpr std::size_t kSlotPitch = 64;  // floats per (point, channel) row of a run: a vector of slack
// Floats from one transform point's matrix to the next: a line more than the rows, so that the 36
// stores or loads of one block's points do not all fall into one set of the first-level cache.
std::size_t point_stride(std::size_t rows) { return rows * kSlotPitch + kLanes; }
// Multiply-adds of one convolution below which it is not split over the pool.
constexpr std::size_t kSplitWork = 4'000'000;
// Input channels from which the transforms cost less than the multiplications they save.
constexpr std::size_t kMinChannels = 16;
// From here on F(2x2): the widest layers' weights would take 36 instead of 16 floats per 9 with 4 x 4
// blocks (about 26 MB more for the network), and their reach widens every time tile's halo most.
constexpr std::size_t kSmallBlockChannels = 256;

WINO_KERNEL __mmask16 lanes_below(long n) {
  return n <= 0 ? __mmask16(0) : n >= 16 ? __mmask16(0xFFFF) : static_cast<__mmask16>((1u << n) - 1u);
}

WINO_KERNEL __m512i indices(const std::int32_t (&v)[16]) { return _mm512_loadu_si512(v); }

constexpr std::int32_t kShift0[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
constexpr std::int32_t kShift1[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 17};
constexpr std::int32_t kPairLow[16] = {0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23};
constexpr std::int32_t kPairHigh[16] = {8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31};

// The transforms of F(m x m, 3x3): B^T on input columns, A^T on product columns, G on weights.
template <std::size_t M>
struct Wino;

template <>
struct Wino<2> {
  static constexpr std::size_t A = 4;
  static constexpr double G[4][3] = {{1, 0, 0}, {0.5, 0.5, 0.5}, {0.5, -0.5, 0.5}, {0, 0, 1}};

  WINO_KERNEL static void input(const __m512* d, __m512* u) {
    u[0] = _mm512_sub_ps(d[0], d[2]);
    u[1] = _mm512_add_ps(d[1], d[2]);
    u[2] = _mm512_sub_ps(d[2], d[1]);
    u[3] = _mm512_sub_ps(d[1], d[3]);
  }
  WINO_KERNEL static void output(const __m512* m, __m512* y) {
    y[0] = _mm512_add_ps(_mm512_add_ps(m[0], m[1]), m[2]);
    y[1] = _mm512_sub_ps(_mm512_sub_ps(m[1], m[2]), m[3]);
  }
  // 16 tiles' 4 columns from the row run starting at the first tile's column -1 (34 floats, of
  // which the first `valid` are read).
  WINO_KERNEL static void load_row(const float* p, long valid, __m512* d) {
    static constexpr std::int32_t kEven[16] = {0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30};
    static constexpr std::int32_t kOdd[16] = {1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31};
    const __m512 r0 = _mm512_maskz_loadu_ps(lanes_below(valid), p);
    const __m512 r1 = _mm512_maskz_loadu_ps(lanes_below(valid - 16), p + 16);
    const __m512 e = _mm512_maskz_loadu_ps(lanes_below(valid - 32) & 0x3, p + 32);
    d[0] = _mm512_permutex2var_ps(r0, indices(kEven), r1);
    d[1] = _mm512_permutex2var_ps(r0, indices(kOdd), r1);
    d[2] = _mm512_permutex2var_ps(d[0], indices(kShift0), e);
    d[3] = _mm512_permutex2var_ps(d[1], indices(kShift1), e);
  }
  // Column c of 16 tiles (y[c], lanes = tiles) into 32 consecutive output columns.
  WINO_KERNEL static void interleave(const __m512* y, __m512* o) {
    o[0] = _mm512_permutex2var_ps(y[0], indices(kPairLow), y[1]);
    o[1] = _mm512_permutex2var_ps(y[0], indices(kPairHigh), y[1]);
  }
};

template <>
struct Wino<4> {
  static constexpr std::size_t A = 6;
  static constexpr double G[6][3] = {{1.0 / 4, 0, 0},
                                     {-1.0 / 6, -1.0 / 6, -1.0 / 6},
                                     {-1.0 / 6, 1.0 / 6, -1.0 / 6},
                                     {1.0 / 24, 1.0 / 12, 1.0 / 6},
                                     {1.0 / 24, -1.0 / 12, 1.0 / 6},
                                     {0, 0, 1}};

  WINO_KERNEL static void input(const __m512* d, __m512* u) {
    const __m512 four = _mm512_set1_ps(4.0f), five = _mm512_set1_ps(5.0f), two = _mm512_set1_ps(2.0f);
    u[0] = _mm512_fmadd_ps(four, d[0], _mm512_fnmadd_ps(five, d[2], d[4]));
    const __m512 t0 = _mm512_fnmadd_ps(four, d[2], d[4]);  // d4 - 4 d2
    const __m512 t1 = _mm512_fnmadd_ps(four, d[1], d[3]);  // d3 - 4 d1
    u[1] = _mm512_add_ps(t0, t1);
    u[2] = _mm512_sub_ps(t0, t1);
    const __m512 t2 = _mm512_sub_ps(d[4], d[2]);
    const __m512 t3 = _mm512_mul_ps(two, _mm512_sub_ps(d[3], d[1]));
    u[3] = _mm512_add_ps(t2, t3);
    u[4] = _mm512_sub_ps(t2, t3);
    u[5] = _mm512_fmadd_ps(four, d[1], _mm512_fnmadd_ps(five, d[3], d[5]));
  }
  WINO_KERNEL static void output(const __m512* m, __m512* y) {
    const __m512 two = _mm512_set1_ps(2.0f), four = _mm512_set1_ps(4.0f), eight = _mm512_set1_ps(8.0f);
    const __m512 a = _mm512_add_ps(m[1], m[2]), b = _mm512_sub_ps(m[1], m[2]);
    const __m512 c = _mm512_add_ps(m[3], m[4]), d = _mm512_sub_ps(m[3], m[4]);
    y[0] = _mm512_add_ps(_mm512_add_ps(m[0], a), c);
    y[1] = _mm512_fmadd_ps(two, d, b);
    y[2] = _mm512_fmadd_ps(four, c, a);
    y[3] = _mm512_add_ps(_mm512_fmadd_ps(eight, d, b), m[5]);
  }
  WINO_KERNEL static void load_row(const float* p, long valid, __m512* d) {
    // Tile j's column l sits at 4j + l: phases 0-3 split out of four vectors, 4 and 5 are phases 0
    // and 1 of the next tile.
    static constexpr std::int32_t k01[16] = {0, 4, 8, 12, 16, 20, 24, 28, 1, 5, 9, 13, 17, 21, 25, 29};
    static constexpr std::int32_t k23[16] = {2, 6, 10, 14, 18, 22, 26, 30, 3, 7, 11, 15, 19, 23, 27, 31};
    __m512 r[4];
    for (int v = 0; v < 4; ++v) r[v] = _mm512_maskz_loadu_ps(lanes_below(valid - 16 * v), p + 16 * v);
    const __m512 e = _mm512_maskz_loadu_ps(lanes_below(valid - 64) & 0x3, p + 64);
    const __m512 a01 = _mm512_permutex2var_ps(r[0], indices(k01), r[1]);
    const __m512 b01 = _mm512_permutex2var_ps(r[2], indices(k01), r[3]);
    const __m512 a23 = _mm512_permutex2var_ps(r[0], indices(k23), r[1]);
    const __m512 b23 = _mm512_permutex2var_ps(r[2], indices(k23), r[3]);
    d[0] = _mm512_shuffle_f32x4(a01, b01, 0x44);
    d[1] = _mm512_shuffle_f32x4(a01, b01, 0xEE);
    d[2] = _mm512_shuffle_f32x4(a23, b23, 0x44);
    d[3] = _mm512_shuffle_f32x4(a23, b23, 0xEE);
    d[4] = _mm512_permutex2var_ps(d[0], indices(kShift0), e);
    d[5] = _mm512_permutex2var_ps(d[1], indices(kShift1), e);
  }
  WINO_KERNEL static void interleave(const __m512* y, __m512* o) {
    static constexpr std::int32_t kQuad0[16] = {0, 1, 16, 17, 2, 3, 18, 19, 4, 5, 20, 21, 6, 7, 22, 23};
    static constexpr std::int32_t kQuad1[16] = {8, 9, 24, 25, 10, 11, 26, 27, 12, 13, 28, 29, 14, 15, 30, 31};
    const __m512 p01l = _mm512_permutex2var_ps(y[0], indices(kPairLow), y[1]);
    const __m512 p23l = _mm512_permutex2var_ps(y[2], indices(kPairLow), y[3]);
    const __m512 p01h = _mm512_permutex2var_ps(y[0], indices(kPairHigh), y[1]);
    const __m512 p23h = _mm512_permutex2var_ps(y[2], indices(kPairHigh), y[3]);
    o[0] = _mm512_permutex2var_ps(p01l, indices(kQuad0), p23l);
    o[1] = _mm512_permutex2var_ps(p01l, indices(kQuad1), p23l);
    o[2] = _mm512_permutex2var_ps(p01h, indices(kQuad0), p23h);
    o[3] = _mm512_permutex2var_ps(p01h, indices(kQuad1), p23h);
  }
};

// The tile grid of one layer (output size = input size).
struct Grid {
  std::size_t h = 0, w = 0, row = 0;  // row: floats per padded row, w + 1
  std::size_t tiles_h = 0, tiles_w = 0, tiles = 0;
};

// Tiles [t0, t1) lie in pieces of block rows: tile row tr, columns [c0, c1), at slot t - t0 of the run.
struct Piece {
  std::size_t tr, c0, c1, slot;
};
Piece piece_at(const Grid& g, std::size_t t0, std::size_t t1, std::size_t t) {
  const std::size_t c0 = t % g.tiles_w;
  return {t / g.tiles_w, c0, std::min(g.tiles_w, c0 + (t1 - t)), t - t0};
}

// Transformed input of tiles [t0, t1): v[point x point_stride(channels) + channel x kSlotPitch + slot].
template <std::size_t M>
WINO_KERNEL void transform_input(const PaddedPlanes& in, const Grid& g, std::size_t t0, std::size_t t1, float* v) {
  constexpr std::size_t A = Wino<M>::A;
  const std::size_t stride = point_stride(in.c);
  for (std::size_t t = t0; t < t1;) {
    const auto [tr, c0, c1, slot] = piece_at(g, t0, t1, t);
    t += c1 - c0;
    for (std::size_t tc = c0; tc < c1; tc += kLanes) {
      const __mmask16 keep = lanes_below(static_cast<long>(std::min(kLanes, c1 - tc)));
      const std::size_t s = slot + tc - c0;
      // Columns from M tc - 1; those at or past w are read as zero.
      const long valid = static_cast<long>(g.w + 1) - static_cast<long>(M * tc);
      for (std::size_t ci = 0; ci < in.c; ++ci) {
        const float* plane = in.values.data() + ci * in.channel_stride + 1;
        __m512 rows[A][A];
        for (std::size_t i = 0; i < A; ++i) {
          const std::size_t padded_row = M * tr + i;  // rows 0 and h + 1 are the zero padding
          __m512 d[A];
          if (padded_row > g.h + 1) {
            for (auto& x : d) x = _mm512_setzero_ps();
          } else {
            const float* at = plane + padded_row * g.row + M * tc - 1;
            // Short runs of many planes defeat the hardware prefetcher: ask for the next channel's.
            for (std::size_t k = 0; k < kLanes * M + 2; k += kLanes)
              _mm_prefetch(reinterpret_cast<const char*>(at + in.channel_stride + k), _MM_HINT_T0);
            Wino<M>::load_row(at, valid, d);
          }
          Wino<M>::input(d, rows[i]);
        }
        for (std::size_t j = 0; j < A; ++j) {
          __m512 column[A], u[A];
          for (std::size_t i = 0; i < A; ++i) column[i] = rows[i][j];
          Wino<M>::input(column, u);
          for (std::size_t i = 0; i < A; ++i)
            _mm512_mask_storeu_ps(v + (i * A + j) * stride + ci * kSlotPitch + s, keep, u[i]);
        }
      }
    }
  }
}

// m[r x kSlotPitch + lane] = sum over channels of u[channel][r] x v[channel x kSlotPitch + lane], for
// 8 rows and NV x 16 lanes, channels in order.
template <std::size_t NV>
WINO_KERNEL void product(const float* v, const float* u, std::size_t channels, float* m) {
  __m512 acc[kGroup][NV];
  for (auto& row : acc)
    for (auto& a : row) a = _mm512_setzero_ps();
  for (std::size_t ci = 0; ci < channels; ++ci) {
    __m512 x[NV];
    for (std::size_t k = 0; k < NV; ++k) x[k] = _mm512_loadu_ps(v + ci * kSlotPitch + kLanes * k);
    for (std::size_t r = 0; r < kGroup; ++r) {
      const __m512 a = _mm512_set1_ps(u[r]);
      for (std::size_t k = 0; k < NV; ++k) acc[r][k] = _mm512_fmadd_ps(a, x[k], acc[r][k]);
    }
    u += kGroup;
  }
  for (std::size_t r = 0; r < kGroup; ++r)
    for (std::size_t k = 0; k < NV; ++k) _mm512_storeu_ps(m + r * kSlotPitch + kLanes * k, acc[r][k]);
}

// Channels [co0, co1) of tiles [t0, t1) from products laid out as m[point x point_stride(rows) + (channel - co0) x
// kSlotPitch + slot]: bias, ReLU, and the m x m values into the output planes.
template <std::size_t M>
WINO_KERNEL void transform_output(const float* m, std::size_t rows, std::size_t co0, std::size_t co1,
                                  const float* bias, const Grid& g, std::size_t t0, std::size_t t1,
                                  Epilogue epilogue, PaddedPlanes& out) {
  constexpr std::size_t A = Wino<M>::A;
  const std::size_t stride = point_stride(rows);
  const __m512 zero = _mm512_setzero_ps();
  for (std::size_t t = t0; t < t1;) {
    const auto [tr, c0, c1, slot] = piece_at(g, t0, t1, t);
    t += c1 - c0;
    for (std::size_t tc = c0; tc < c1; tc += kLanes) {
      const std::size_t s = slot + tc - c0;
      // Output columns M tc onwards that are inside the layer and belong to this piece.
      const long valid = static_cast<long>(std::min(g.w - M * tc, M * (c1 - tc)));
      for (std::size_t co = co0; co < co1; ++co) {
        const float* src = m + (co - co0) * kSlotPitch + s;
        __m512 t[A][M];
        for (std::size_t i = 0; i < A; ++i) {
          __m512 p[A];
          for (std::size_t j = 0; j < A; ++j) p[j] = _mm512_loadu_ps(src + (i * A + j) * stride);
          Wino<M>::output(p, t[i]);
        }
        __m512 y[M][M];
        for (std::size_t c = 0; c < M; ++c) {
          __m512 column[A], r[M];
          for (std::size_t i = 0; i < A; ++i) column[i] = t[i][c];
          Wino<M>::output(column, r);
          for (std::size_t i = 0; i < M; ++i) y[i][c] = r[i];
        }
        const __m512 b = _mm512_set1_ps(bias[co]);
        float* plane = out.values.data() + co * out.channel_stride + 1;
        for (std::size_t r = 0; r < M; ++r) {
          const std::size_t h = M * tr + r;
          if (h >= g.h) break;
          for (std::size_t c = 0; c < M; ++c) y[r][c] = _mm512_add_ps(y[r][c], b);
          __m512 o[M];
          Wino<M>::interleave(y[r], o);
          float* dst = plane + (h + 1) * g.row + M * tc;
          for (std::size_t k = 0; k < M; ++k) {
            const __mmask16 keep = lanes_below(valid - static_cast<long>(kLanes * k));
            // As the direct way: max(0, v) keeps a NaN, max(v, 0) turns it into 0.
            if (epilogue == Epilogue::kRelu) o[k] = _mm512_max_ps(zero, o[k]);
            if (epilogue == Epilogue::kReluZeroNan) o[k] = _mm512_max_ps(o[k], zero);
            if (epilogue == Epilogue::kAddRelu) {
              const __m512 sum = _mm512_add_ps(_mm512_maskz_loadu_ps(keep, dst + kLanes * k), o[k]);
              o[k] = _mm512_max_ps(sum, zero);
            }
            _mm512_mask_storeu_ps(dst + kLanes * k, keep, o[k]);
          }
        }
      }
    }
  }
}

// The AVX2 + FMA form of the three steps above: 8 tiles per vector, the same operations on every
// value in the same order (the transforms' and the product's fused multiply-adds where the 512-bit
// form has them), so both forms write the same bits. The product holds 2 channels x 24 tiles in
// registers: with 4 channels GCC 12 at -O3 stores every sum to the stack on each channel.
#define WINO_YMM __attribute__((target("avx2,fma"))) inline

constexpr std::size_t kYmmLanes = 8;
constexpr std::size_t kYmmRows = 2;     // output channels of one AVX2 product tile
constexpr std::size_t kYmmVectors = 3;  // tile vectors of one AVX2 product tile

WINO_YMM __m256i ymm_lanes_below(long n) {
  const int k = static_cast<int>(std::clamp<long>(n, 0, 8));
  return _mm256_cmpgt_epi32(_mm256_set1_epi32(k), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

// The first `n` lanes (all 8 when n >= 8) loaded or stored, the rest of a load zero: full vectors take
// plain loads and stores, as the masked ones issue far more slowly (a masked store is a dozen cycles on
// some processors without AVX-512), and they are most of a transform's vectors.
WINO_YMM __m256 ymm_load_lanes(const float* p, long n) {
  return n >= 8 ? _mm256_loadu_ps(p) : _mm256_maskload_ps(p, ymm_lanes_below(n));
}
WINO_YMM void ymm_store_lanes(float* p, long n, __m256 v) {
  if (n >= 8) {
    _mm256_storeu_ps(p, v);
  } else {
    _mm256_maskstore_ps(p, ymm_lanes_below(n), v);
  }
}

// Lanes 1-7 of d into lanes 0-6, e into lane 7: the next tile's column.
WINO_YMM __m256 ymm_shift_in(__m256 d, float e) {
  const __m256 moved = _mm256_permutevar8x32_ps(d, _mm256_setr_epi32(1, 2, 3, 4, 5, 6, 7, 7));
  return _mm256_blend_ps(moved, _mm256_set1_ps(e), 0x80);
}

// Float `i` of a row run of which the first `valid` are read, else zero.
WINO_YMM float ymm_float_at(const float* p, long valid, long i) { return i < valid ? p[i] : 0.0f; }

// Rows x0-x3 of 4 floats in each half into columns, half by half.
WINO_YMM void ymm_transpose4(const __m256* x, __m256* c) {
  const __m256 t0 = _mm256_unpacklo_ps(x[0], x[1]), t1 = _mm256_unpacklo_ps(x[2], x[3]);
  const __m256 t2 = _mm256_unpackhi_ps(x[0], x[1]), t3 = _mm256_unpackhi_ps(x[2], x[3]);
  c[0] = _mm256_shuffle_ps(t0, t1, 0x44);
  c[1] = _mm256_shuffle_ps(t0, t1, 0xEE);
  c[2] = _mm256_shuffle_ps(t2, t3, 0x44);
  c[3] = _mm256_shuffle_ps(t2, t3, 0xEE);
}

template <std::size_t M>
struct WinoYmm;

template <>
struct WinoYmm<2> {
  WINO_YMM static void input(const __m256* d, __m256* u) {
    u[0] = _mm256_sub_ps(d[0], d[2]);
    u[1] = _mm256_add_ps(d[1], d[2]);
    u[2] = _mm256_sub_ps(d[2], d[1]);
    u[3] = _mm256_sub_ps(d[1], d[3]);
  }
  WINO_YMM static void output(const __m256* m, __m256* y) {
    y[0] = _mm256_add_ps(_mm256_add_ps(m[0], m[1]), m[2]);
    y[1] = _mm256_sub_ps(_mm256_sub_ps(m[1], m[2]), m[3]);
  }
  // 8 tiles' 4 columns from the row run starting at the first tile's column -1 (18 floats).
  WINO_YMM static void load_row(const float* p, long valid, __m256* d) {
    const __m256 r0 = ymm_load_lanes(p, valid);
    const __m256 r1 = ymm_load_lanes(p + 8, valid - 8);
    // shuffle_ps leaves [0 2 8 10 | 4 6 12 14]: quarters 0 2 1 3 put them in order.
    d[0] = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(r0, r1, 0x88)), 0xD8));
    d[1] = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(r0, r1, 0xDD)), 0xD8));
    d[2] = ymm_shift_in(d[0], ymm_float_at(p, valid, 16));
    d[3] = ymm_shift_in(d[1], ymm_float_at(p, valid, 17));
  }
  WINO_YMM static void interleave(const __m256* y, __m256* o) {
    const __m256 lo = _mm256_unpacklo_ps(y[0], y[1]), hi = _mm256_unpackhi_ps(y[0], y[1]);
    o[0] = _mm256_permute2f128_ps(lo, hi, 0x20);
    o[1] = _mm256_permute2f128_ps(lo, hi, 0x31);
  }
};

template <>
struct WinoYmm<4> {
  WINO_YMM static void input(const __m256* d, __m256* u) {
    const __m256 four = _mm256_set1_ps(4.0f), five = _mm256_set1_ps(5.0f), two = _mm256_set1_ps(2.0f);
    u[0] = _mm256_fmadd_ps(four, d[0], _mm256_fnmadd_ps(five, d[2], d[4]));
    const __m256 t0 = _mm256_fnmadd_ps(four, d[2], d[4]);
    const __m256 t1 = _mm256_fnmadd_ps(four, d[1], d[3]);
    u[1] = _mm256_add_ps(t0, t1);
    u[2] = _mm256_sub_ps(t0, t1);
    const __m256 t2 = _mm256_sub_ps(d[4], d[2]);
    const __m256 t3 = _mm256_mul_ps(two, _mm256_sub_ps(d[3], d[1]));
    u[3] = _mm256_add_ps(t2, t3);
    u[4] = _mm256_sub_ps(t2, t3);
    u[5] = _mm256_fmadd_ps(four, d[1], _mm256_fnmadd_ps(five, d[3], d[5]));
  }
  WINO_YMM static void output(const __m256* m, __m256* y) {
    const __m256 two = _mm256_set1_ps(2.0f), four = _mm256_set1_ps(4.0f), eight = _mm256_set1_ps(8.0f);
    const __m256 a = _mm256_add_ps(m[1], m[2]), b = _mm256_sub_ps(m[1], m[2]);
    const __m256 c = _mm256_add_ps(m[3], m[4]), d = _mm256_sub_ps(m[3], m[4]);
    y[0] = _mm256_add_ps(_mm256_add_ps(m[0], a), c);
    y[1] = _mm256_fmadd_ps(two, d, b);
    y[2] = _mm256_fmadd_ps(four, c, a);
    y[3] = _mm256_add_ps(_mm256_fmadd_ps(eight, d, b), m[5]);
  }
  // 8 tiles' 6 columns from 34 floats: each vector holds two tiles' columns 0-3; pairing the halves
  // as tiles (0 4) (1 5) (2 6) (3 7) makes a transpose in each half give the columns in tile order.
  WINO_YMM static void load_row(const float* p, long valid, __m256* d) {
    __m256 r[4];
    for (int v = 0; v < 4; ++v) r[v] = ymm_load_lanes(p + 8 * v, valid - 8 * v);
    const __m256 a[4] = {_mm256_permute2f128_ps(r[0], r[2], 0x20), _mm256_permute2f128_ps(r[0], r[2], 0x31),
                         _mm256_permute2f128_ps(r[1], r[3], 0x20), _mm256_permute2f128_ps(r[1], r[3], 0x31)};
    ymm_transpose4(a, d);
    d[4] = ymm_shift_in(d[0], ymm_float_at(p, valid, 32));
    d[5] = ymm_shift_in(d[1], ymm_float_at(p, valid, 33));
  }
  WINO_YMM static void interleave(const __m256* y, __m256* o) {
    __m256 t[4];  // tile k's 4 columns in the low half, tile k + 4's in the high half
    ymm_transpose4(y, t);
    o[0] = _mm256_permute2f128_ps(t[0], t[1], 0x20);
    o[1] = _mm256_permute2f128_ps(t[2], t[3], 0x20);
    o[2] = _mm256_permute2f128_ps(t[0], t[1], 0x31);
    o[3] = _mm256_permute2f128_ps(t[2], t[3], 0x31);
  }
};

template <std::size_t M>
WINO_YMM void transform_input_ymm(const PaddedPlanes& in, const Grid& g, std::size_t t0, std::size_t t1, float* v) {
  constexpr std::size_t A = Wino<M>::A;
  const std::size_t stride = point_stride(in.c);
  for (std::size_t t = t0; t < t1;) {
    const auto [tr, c0, c1, slot] = piece_at(g, t0, t1, t);
    t += c1 - c0;
    for (std::size_t tc = c0; tc < c1; tc += kYmmLanes) {
      const long lanes = static_cast<long>(std::min(kYmmLanes, c1 - tc));
      const std::size_t s = slot + tc - c0;
      const long valid = static_cast<long>(g.w + 1) - static_cast<long>(M * tc);
      for (std::size_t ci = 0; ci < in.c; ++ci) {
        const float* plane = in.values.data() + ci * in.channel_stride + 1;
        __m256 rows[A][A];
        for (std::size_t i = 0; i < A; ++i) {
          const std::size_t padded_row = M * tr + i;
          __m256 d[A];
          if (padded_row > g.h + 1) {
            for (auto& x : d) x = _mm256_setzero_ps();
          } else {
            const float* at = plane + padded_row * g.row + M * tc - 1;
            for (std::size_t k = 0; k < kYmmLanes * M + 2; k += kLanes)
              _mm_prefetch(reinterpret_cast<const char*>(at + in.channel_stride + k), _MM_HINT_T0);
            WinoYmm<M>::load_row(at, valid, d);
          }
          WinoYmm<M>::input(d, rows[i]);
        }
        for (std::size_t j = 0; j < A; ++j) {
          __m256 column[A], u[A];
          for (std::size_t i = 0; i < A; ++i) column[i] = rows[i][j];
          WinoYmm<M>::input(column, u);
          for (std::size_t i = 0; i < A; ++i)
            ymm_store_lanes(v + (i * A + j) * stride + ci * kSlotPitch + s, lanes, u[i]);
        }
      }
    }
  }
}

// As product(), for kYmmRows rows (their weights kGroup floats apart) and NV x 8 lanes.
template <std::size_t NV>
WINO_YMM void product_ymm(const float* v, const float* u, std::size_t channels, float* m) {
  __m256 acc[kYmmRows][NV];
  for (auto& row : acc)
    for (auto& a : row) a = _mm256_setzero_ps();
  for (std::size_t ci = 0; ci < channels; ++ci) {
    __m256 x[NV];
    for (std::size_t k = 0; k < NV; ++k) x[k] = _mm256_loadu_ps(v + ci * kSlotPitch + kYmmLanes * k);
    for (std::size_t r = 0; r < kYmmRows; ++r) {
      const __m256 a = _mm256_broadcast_ss(u + r);
      for (std::size_t k = 0; k < NV; ++k) acc[r][k] = _mm256_fmadd_ps(a, x[k], acc[r][k]);
    }
    u += kGroup;
  }
  for (std::size_t r = 0; r < kYmmRows; ++r)
    for (std::size_t k = 0; k < NV; ++k) _mm256_storeu_ps(m + r * kSlotPitch + kYmmLanes * k, acc[r][k]);
}

// One group of 8 output channels over `vectors` x 8 tiles, in product tiles of 4 x 24.
WINO_YMM void product_group_ymm(const float* v, const float* u, std::size_t channels, std::size_t vectors, float* m) {
  for (std::size_t r = 0; r < kGroup; r += kYmmRows) {
    for (std::size_t k = 0; k < vectors; k += kYmmVectors) {
      const std::size_t n = std::min(kYmmVectors, vectors - k);
      const float* vk = v + kYmmLanes * k;
      float* mk = m + r * kSlotPitch + kYmmLanes * k;
      if (n == 1) {
        product_ymm<1>(vk, u + r, channels, mk);
      } else if (n == 2) {
        product_ymm<2>(vk, u + r, channels, mk);
      } else {
        product_ymm<3>(vk, u + r, channels, mk);
      }
    }
  }
}

template <std::size_t M>
WINO_YMM void transform_output_ymm(const float* m, std::size_t rows, std::size_t co0, std::size_t co1,
                                   const float* bias, const Grid& g, std::size_t t0, std::size_t t1,
                                   Epilogue epilogue, PaddedPlanes& out) {
  constexpr std::size_t A = Wino<M>::A;
  const std::size_t stride = point_stride(rows);
  const __m256 zero = _mm256_setzero_ps();
  for (std::size_t t = t0; t < t1;) {
    const auto [tr, c0, c1, slot] = piece_at(g, t0, t1, t);
    t += c1 - c0;
    for (std::size_t tc = c0; tc < c1; tc += kYmmLanes) {
      const std::size_t s = slot + tc - c0;
      const long valid = static_cast<long>(std::min(g.w - M * tc, M * (c1 - tc)));
      for (std::size_t co = co0; co < co1; ++co) {
        const float* src = m + (co - co0) * kSlotPitch + s;
        __m256 t[A][M];
        for (std::size_t i = 0; i < A; ++i) {
          __m256 p[A];
          for (std::size_t j = 0; j < A; ++j) p[j] = _mm256_loadu_ps(src + (i * A + j) * stride);
          WinoYmm<M>::output(p, t[i]);
        }
        __m256 y[M][M];
        for (std::size_t c = 0; c < M; ++c) {
          __m256 column[A], r[M];
          for (std::size_t i = 0; i < A; ++i) column[i] = t[i][c];
          WinoYmm<M>::output(column, r);
          for (std::size_t i = 0; i < M; ++i) y[i][c] = r[i];
        }
        const __m256 b = _mm256_set1_ps(bias[co]);
        float* plane = out.values.data() + co * out.channel_stride + 1;
        for (std::size_t r = 0; r < M; ++r) {
          const std::size_t h = M * tr + r;
          if (h >= g.h) break;
          for (std::size_t c = 0; c < M; ++c) y[r][c] = _mm256_add_ps(y[r][c], b);
          __m256 o[M];
          WinoYmm<M>::interleave(y[r], o);
          float* dst = plane + (h + 1) * g.row + M * tc;
          for (std::size_t k = 0; k < M; ++k) {
            const long lanes = valid - static_cast<long>(kYmmLanes * k);
            if (epilogue == Epilogue::kRelu) o[k] = _mm256_max_ps(zero, o[k]);
            if (epilogue == Epilogue::kReluZeroNan) o[k] = _mm256_max_ps(o[k], zero);
            if (epilogue == Epilogue::kAddRelu) {
              const __m256 sum = _mm256_add_ps(ymm_load_lanes(dst + kYmmLanes * k, lanes), o[k]);
              o[k] = _mm256_max_ps(sum, zero);
            }
            ymm_store_lanes(dst + kYmmLanes * k, lanes, o[k]);
          }
        }
      }
    }
  }
}

struct Scratch {
  std::vector<float> transformed, products;
};
Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

float* grown(std::vector<float>& v, std::size_t n) {
  if (v.size() < n) v.resize(n);  // new floats are zero: lanes past a run are read, never kept
  return v.data();
}

struct Job {
  std::size_t m;
  const float* packed;
  const float* bias;
  const PaddedPlanes* in;
  PaddedPlanes* out;
  Grid g;
  std::size_t channels_out, groups;
  std::size_t block, blocks;  // tiles per work item, and runs of them
  std::size_t chunk;          // groups of 8 output channels per work item
  Epilogue epilogue;
  bool wide;                  // the 512-bit form, else the AVX2 one
};

template <std::size_t M>
void run_item_with(const Job& j, std::size_t item) {
  constexpr std::size_t A = Wino<M>::A;
  const std::size_t cin = j.in->c;
  const std::size_t t0 = item % j.blocks * j.block, t1 = std::min(j.g.tiles, t0 + j.block);
  const std::size_t g0 = item / j.blocks * j.chunk, g1 = std::min(j.groups, g0 + j.chunk);
  const std::size_t rows = (g1 - g0) * kGroup;
  Scratch& s = scratch();
  float* v = grown(s.transformed, A * A * point_stride(cin));
  float* m = grown(s.products, A * A * point_stride(rows));
  const std::size_t co0 = g0 * kGroup, co1 = std::min(j.channels_out, g1 * kGroup);
  if (!j.wide) {
    transform_input_ymm<M>(*j.in, j.g, t0, t1, v);
    const std::size_t vectors = (t1 - t0 + kYmmLanes - 1) / kYmmLanes;
    for (std::size_t p = 0; p < A * A; ++p)
      for (std::size_t grp = g0; grp < g1; ++grp)
        product_group_ymm(v + p * point_stride(cin), j.packed + (p * j.groups + grp) * cin * kGroup, cin, vectors,
                          m + p * point_stride(rows) + (grp - g0) * kGroup * kSlotPitch);
    transform_output_ymm<M>(m, rows, co0, co1, j.bias, j.g, t0, t1, j.epilogue, *j.out);
    return;
  }
  transform_input<M>(*j.in, j.g, t0, t1, v);
  const std::size_t vectors = (t1 - t0 + kLanes - 1) / kLanes;
  for (std::size_t p = 0; p < A * A; ++p) {
    const float* vp = v + p * point_stride(cin);
    for (std::size_t grp = g0; grp < g1; ++grp) {
      const float* u = j.packed + (p * j.groups + grp) * cin * kGroup;
      float* mp = m + p * point_stride(rows) + (grp - g0) * kGroup * kSlotPitch;
      if (vectors == 1) {
        product<1>(vp, u, cin, mp);
      } else if (vectors == 2) {
        product<2>(vp, u, cin, mp);
      } else {
        product<3>(vp, u, cin, mp);
      }
    }
  }
  transform_output<M>(m, rows, co0, co1, j.bias, j.g, t0, t1, j.epilogue, *j.out);
}

void run_item(void* data, std::size_t item) {
  const Job& j = *static_cast<const Job*>(data);
  if (j.m == 2) {
    run_item_with<2>(j, item);
  } else {
    run_item_with<4>(j, item);
  }
}

}  // namespace

std::size_t winograd_tile_for(std::size_t k, std::size_t stride, std::size_t padding, std::size_t in,
                              std::size_t out) {
  if (k != 3 || stride != 1 || padding != 1 || in < kMinChannels || out == 0) return 0;
  return in >= kSmallBlockChannels ? 2 : 4;
}

std::vector<float> pack_winograd_weights(std::span<const float> weights, std::size_t out, std::size_t in,
                                         std::size_t m) {
  const std::size_t a = m + 2, groups = (out + kGroup - 1) / kGroup;
  std::vector<float> packed(a * a * groups * kGroup * in, 0.0f);
  if (weights.size() < out * in * 9 || (m != 2 && m != 4)) return packed;
  const auto g_at = [m](std::size_t i, std::size_t k) { return m == 2 ? Wino<2>::G[i][k] : Wino<4>::G[i][k]; };
  for (std::size_t co = 0; co < out; ++co)
    for (std::size_t ci = 0; ci < in; ++ci) {
      const float* w = weights.data() + (co * in + ci) * 9;
      double left[6][3] = {};  // G g
      for (std::size_t i = 0; i < a; ++i)
        for (std::size_t c = 0; c < 3; ++c)
          for (std::size_t r = 0; r < 3; ++r) left[i][c] += g_at(i, r) * static_cast<double>(w[r * 3 + c]);
      for (std::size_t i = 0; i < a; ++i)
        for (std::size_t j = 0; j < a; ++j) {
          double u = 0.0;  // (G g G^T)(i, j)
          for (std::size_t c = 0; c < 3; ++c) u += left[i][c] * g_at(j, c);
          packed[(((i * a + j) * groups + co / kGroup) * in + ci) * kGroup + co % kGroup] = static_cast<float>(u);
        }
    }
  return packed;
}

void winograd_conv_planes(const Conv2dLayer& layer, std::size_t m, std::span<const float> packed,
                          std::span<const float> bias, const PaddedPlanes& in, PaddedPlanes& out, Epilogue epilogue) {
  if (epilogue != Epilogue::kAddRelu) {
    resize_planes(out, layer.out, in.h, in.w);
  } else if (out.c != layer.out || out.h != in.h || out.w != in.w || out.values.empty()) {
    return;
  }
  if (in.h == 0 || in.w == 0 || layer.out == 0) return;
  Grid g;
  g.h = in.h, g.w = in.w, g.row = in.w + 1;
  g.tiles_h = (in.h + m - 1) / m, g.tiles_w = (in.w + m - 1) / m, g.tiles = g.tiles_h * g.tiles_w;
  Job job{m, packed.data(), bias.data(), &in, &out, g, layer.out, (layer.out + kGroup - 1) / kGroup, kMaxBlock, 0,
          0, epilogue, cpu_has_avx512f()};
  job.chunk = job.groups;
  const std::size_t threads = conv_thread_count();
  const bool split = threads > 1 && layer.out * layer.in * 9 * in.h * in.w >= kSplitWork;
  // Alone, one item per run of 48 tiles. Split, at least one item per thread where the layer
  // allows: shorter runs first, then runs cut by output channels (each cut transforms its input
  // again, which costs little next to its products). No more items than that: the deep layers' runs
  // of 16 tiles that four items a thread took cost more in products and transforms than the
  // balance gained.
  const auto runs = [&] { return (g.tiles + job.block - 1) / job.block; };
  if (split) {
    while (job.block > kLanes && runs() < threads) job.block -= kLanes;
    while (job.chunk > 1 && job.chunk % 2 == 0 && runs() * (job.groups / job.chunk) < threads) job.chunk /= 2;
  }
  job.blocks = runs();
  const std::size_t items = job.blocks * ((job.groups + job.chunk - 1) / job.chunk);
  if (split && items > 1 && ensure_intra_pool().workers() > 0) {
    if (auto lock = try_lock_intra_pool(); lock.owns_lock()) {
      intra_pool_run(items, run_item, &job);
      return;
    }
  }
  for (std::size_t i = 0; i < items; ++i) run_item(&job, i);
}

void winograd_conv_f32(const Conv2dLayer& layer, std::size_t m, const Tensor4& x, std::span<const float> packed,
                       std::span<const float> bias, Tensor4& out, bool relu) {
  PaddedPlanes in, result;  // for this call only: the general path must not keep a long clip's planes
  const std::size_t plane = x.h * x.w;
  for (std::size_t n = 0; n < x.n; ++n) {
    planes_from_image(x, n, in);
    winograd_conv_planes(layer, m, packed, bias, in, result, relu ? Epilogue::kRelu : Epilogue::kNone);
    for (std::size_t c = 0; c < layer.out; ++c)
      for (std::size_t r = 0; r < x.h; ++r)
        std::copy_n(result.values.data() + c * result.channel_stride + 1 + (r + 1) * (x.w + 1), x.w,
                    out.values.data() + (n * layer.out + c) * plane + r * x.w);
  }
}

}  // namespace tessarine_kernels::detail
