// The AVX2 + FMA form of the f32 Winograd convolution's three steps (conv2d_winograd_kernels.h): 8 tiles
// per vector, the 512-bit form's operations on every value in the same order (its fused multiply-adds
// where it has them), so both write the same bits. The driver and the splits are in conv2d_winograd.cpp.
#include <immintrin.h>

#include <algorithm>

#include "conv2d_winograd_kernels.h"
#include "isa_forms.h"

#define WINO_YMM TK_TARGET_AVX2 inline

namespace tessarine_kernels::detail {
namespace {

constexpr std::size_t kYmmLanes = 8;
// The product holds 2 channels x 24 tiles in registers: with 4 channels GCC 12 at -O3 stores every
// sum to the stack on each channel.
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
  static constexpr std::size_t A = 4;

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
  static constexpr std::size_t A = 6;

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

// winograd_input_avx2 for one block width.
template <std::size_t M>
WINO_YMM void transform_input(const PaddedPlanes& in, const WinogradGrid& g, std::size_t t0, std::size_t t1,
                              float* v) {
  constexpr std::size_t A = WinoYmm<M>::A;
  const std::size_t stride = winograd_point_stride(in.c);
  for (std::size_t t = t0; t < t1;) {
    const auto [tr, c0, c1, slot] = winograd_piece_at(g, t0, t1, t);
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
            for (std::size_t k = 0; k < kYmmLanes * M + 2; k += kWinogradLine)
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
            ymm_store_lanes(v + (i * A + j) * stride + ci * kWinogradSlotPitch + s, lanes, u[i]);
        }
      }
    }
  }
}

// winograd_product_avx2 for kYmmRows rows (their weights kWinogradGroup floats apart) and NV x 8 lanes.
template <std::size_t NV>
WINO_YMM void product(const float* v, const float* u, std::size_t channels, float* m) {
  __m256 acc[kYmmRows][NV];
  for (auto& row : acc)
    for (auto& a : row) a = _mm256_setzero_ps();
  for (std::size_t ci = 0; ci < channels; ++ci) {
    __m256 x[NV];
    for (std::size_t k = 0; k < NV; ++k) x[k] = _mm256_loadu_ps(v + ci * kWinogradSlotPitch + kYmmLanes * k);
    for (std::size_t r = 0; r < kYmmRows; ++r) {
      const __m256 a = _mm256_broadcast_ss(u + r);
      for (std::size_t k = 0; k < NV; ++k) acc[r][k] = _mm256_fmadd_ps(a, x[k], acc[r][k]);
    }
    u += kWinogradGroup;
  }
  for (std::size_t r = 0; r < kYmmRows; ++r)
    for (std::size_t k = 0; k < NV; ++k) _mm256_storeu_ps(m + r * kWinogradSlotPitch + kYmmLanes * k, acc[r][k]);
}

// winograd_output_avx2 for one block width.
template <std::size_t M>
WINO_YMM void transform_output(const float* m, std::size_t rows, std::size_t co0, std::size_t co1,
                               const float* bias, const WinogradGrid& g, std::size_t t0, std::size_t t1,
                               Epilogue epilogue, PaddedPlanes& out) {
  constexpr std::size_t A = WinoYmm<M>::A;
  const std::size_t stride = winograd_point_stride(rows);
  const __m256 zero = _mm256_setzero_ps();
  for (std::size_t t = t0; t < t1;) {
    const auto [tr, c0, c1, slot] = winograd_piece_at(g, t0, t1, t);
    t += c1 - c0;
    for (std::size_t tc = c0; tc < c1; tc += kYmmLanes) {
      const std::size_t s = slot + tc - c0;
      const long valid = static_cast<long>(std::min(g.w - M * tc, M * (c1 - tc)));
      for (std::size_t co = co0; co < co1; ++co) {
        const float* src = m + (co - co0) * kWinogradSlotPitch + s;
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

}  // namespace

TK_TARGET_AVX2 void winograd_input_avx2(std::size_t m, const PaddedPlanes& in, const WinogradGrid& g, std::size_t t0,
                                     std::size_t t1, float* v) {
  if (m == 2) {
    transform_input<2>(in, g, t0, t1, v);
  } else {
    transform_input<4>(in, g, t0, t1, v);
  }
}

TK_TARGET_AVX2 void winograd_product_avx2(const float* v, const float* u, std::size_t channels, std::size_t tiles,
                                       float* products) {
  const std::size_t vectors = (tiles + kYmmLanes - 1) / kYmmLanes;
  for (std::size_t r = 0; r < kWinogradGroup; r += kYmmRows) {
    for (std::size_t k = 0; k < vectors; k += kYmmVectors) {
      const std::size_t n = std::min(kYmmVectors, vectors - k);
      const float* vk = v + kYmmLanes * k;
      float* mk = products + r * kWinogradSlotPitch + kYmmLanes * k;
      if (n == 1) {
        product<1>(vk, u + r, channels, mk);
      } else if (n == 2) {
        product<2>(vk, u + r, channels, mk);
      } else {
        product<3>(vk, u + r, channels, mk);
      }
    }
  }
}

TK_TARGET_AVX2 void winograd_output_avx2(std::size_t m, const float* products, std::size_t rows, std::size_t co0,
                                      std::size_t co1, const float* bias, const WinogradGrid& g, std::size_t t0,
                                      std::size_t t1, Epilogue epilogue, PaddedPlanes& out) {
  if (m == 2) {
    transform_output<2>(products, rows, co0, co1, bias, g, t0, t1, epilogue, out);
  } else {
    transform_output<4>(products, rows, co0, co1, bias, g, t0, t1, epilogue, out);
  }
}

}  // namespace tessarine_kernels::detail
