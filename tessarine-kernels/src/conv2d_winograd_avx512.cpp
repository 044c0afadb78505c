// The 512-bit form of the f32 Winograd convolution's three steps (conv2d_winograd_kernels.h), for
// processors with AVX-512 F: 16 tiles per vector, products of 8 channels x 48 tiles in registers. The
// driver, the splits and the weight transform are in conv2d_winograd.cpp.
#include <immintrin.h>

#include <algorithm>
#include <cstdint>

#include "conv2d_winograd_kernels.h"
#include "isa_forms.h"

// GCC 12 reads the intrinsics' deliberately undefined pass-through operand as uninitialised.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#define WINO_KERNEL TK_TARGET_AVX512F inline

namespace tessarine_kernels::detail {
namespace {

constexpr std::size_t kLanes = 16;

WINO_KERNEL __mmask16 lanes_below(long n) {
  return n <= 0 ? __mmask16(0) : n >= 16 ? __mmask16(0xFFFF) : static_cast<__mmask16>((1u << n) - 1u);
}

WINO_KERNEL __m512i indices(const std::int32_t (&v)[16]) { return _mm512_loadu_si512(v); }

constexpr std::int32_t kShift0[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
constexpr std::int32_t kShift1[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 17};
constexpr std::int32_t kPairLow[16] = {0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23};
constexpr std::int32_t kPairHigh[16] = {8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31};

// The transforms of F(m x m, 3x3): B^T on input columns, A^T on product columns (G on weights is the
// driver's).
template <std::size_t M>
struct Wino;

template <>
struct Wino<2> {
  static constexpr std::size_t A = 4;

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

// winograd_input_avx512 for one block width: 16 consecutive tiles of a block row are read as m-strided
// runs of the padded rows and split apart by permutes.
template <std::size_t M>
WINO_KERNEL void transform_input(const PaddedPlanes& in, const WinogradGrid& g, std::size_t t0, std::size_t t1,
                                 float* v) {
  constexpr std::size_t A = Wino<M>::A;
  const std::size_t stride = winograd_point_stride(in.c);
  for (std::size_t t = t0; t < t1;) {
    const auto [tr, c0, c1, slot] = winograd_piece_at(g, t0, t1, t);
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
            for (std::size_t k = 0; k < kLanes * M + 2; k += kWinogradLine)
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
            _mm512_mask_storeu_ps(v + (i * A + j) * stride + ci * kWinogradSlotPitch + s, keep, u[i]);
        }
      }
    }
  }
}

// winograd_product_avx512 over NV x 16 lanes.
template <std::size_t NV>
WINO_KERNEL void product(const float* v, const float* u, std::size_t channels, float* m) {
  __m512 acc[kWinogradGroup][NV];
  for (auto& row : acc)
    for (auto& a : row) a = _mm512_setzero_ps();
  for (std::size_t ci = 0; ci < channels; ++ci) {
    __m512 x[NV];
    for (std::size_t k = 0; k < NV; ++k) x[k] = _mm512_loadu_ps(v + ci * kWinogradSlotPitch + kLanes * k);
    for (std::size_t r = 0; r < kWinogradGroup; ++r) {
      const __m512 a = _mm512_set1_ps(u[r]);
      for (std::size_t k = 0; k < NV; ++k) acc[r][k] = _mm512_fmadd_ps(a, x[k], acc[r][k]);
    }
    u += kWinogradGroup;
  }
  for (std::size_t r = 0; r < kWinogradGroup; ++r)
    for (std::size_t k = 0; k < NV; ++k) _mm512_storeu_ps(m + r * kWinogradSlotPitch + kLanes * k, acc[r][k]);
}

// winograd_output_avx512 for one block width.
template <std::size_t M>
WINO_KERNEL void transform_output(const float* m, std::size_t rows, std::size_t co0, std::size_t co1,
                                  const float* bias, const WinogradGrid& g, std::size_t t0, std::size_t t1,
                                  Epilogue epilogue, PaddedPlanes& out) {
  constexpr std::size_t A = Wino<M>::A;
  const std::size_t stride = winograd_point_stride(rows);
  const __m512 zero = _mm512_setzero_ps();
  for (std::size_t t = t0; t < t1;) {
    const auto [tr, c0, c1, slot] = winograd_piece_at(g, t0, t1, t);
    t += c1 - c0;
    for (std::size_t tc = c0; tc < c1; tc += kLanes) {
      const std::size_t s = slot + tc - c0;
      // Output columns M tc onwards that are inside the layer and belong to this piece.
      const long valid = static_cast<long>(std::min(g.w - M * tc, M * (c1 - tc)));
      for (std::size_t co = co0; co < co1; ++co) {
        const float* src = m + (co - co0) * kWinogradSlotPitch + s;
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

}  // namespace

TK_TARGET_AVX512F void winograd_input_avx512(std::size_t m, const PaddedPlanes& in, const WinogradGrid& g, std::size_t t0,
                                       std::size_t t1, float* v) {
  if (m == 2) {
    transform_input<2>(in, g, t0, t1, v);
  } else {
    transform_input<4>(in, g, t0, t1, v);
  }
}

TK_TARGET_AVX512F void winograd_product_avx512(const float* v, const float* u, std::size_t channels, std::size_t tiles,
                                         float* products) {
  const std::size_t vectors = (tiles + kLanes - 1) / kLanes;
  if (vectors == 1) {
    product<1>(v, u, channels, products);
  } else if (vectors == 2) {
    product<2>(v, u, channels, products);
  } else {
    product<3>(v, u, channels, products);
  }
}

TK_TARGET_AVX512F void winograd_output_avx512(std::size_t m, const float* products, std::size_t rows, std::size_t co0,
                                        std::size_t co1, const float* bias, const WinogradGrid& g, std::size_t t0,
                                        std::size_t t1, Epilogue epilogue, PaddedPlanes& out) {
  if (m == 2) {
    transform_output<2>(products, rows, co0, co1, bias, g, t0, t1, epilogue, out);
  } else {
    transform_output<4>(products, rows, co0, co1, bias, g, t0, t1, epilogue, out);
  }
}

}  // namespace tessarine_kernels::detail
