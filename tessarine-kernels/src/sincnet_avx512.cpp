// The lowered convolutions' product in 512-bit registers, reading the column matrix's rows where they
// already lie in the input (each row is a shifted run of one input phase) instead of from a copy.
// Tiles of 4 output channels by 6 x 16 positions keep 24 accumulators in registers while the rows go
// by in order; separate multiplies and adds keep the direct product's bits.
#include <immintrin.h>

#include <cmath>

#include "isa_forms.h"
#include "sincnet_kernels.h"

// GCC 12 reads the intrinsics' deliberately undefined pass-through operand as uninitialised.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace tessarine_kernels::detail {
namespace {

constexpr std::size_t kLanes = 16;

// acc = bias + the products of rows in order, for channels o0 .. o0 + Channels - 1 by Groups x 16
// positions from q0; the last group reads the lanes of `tail` only.
template <std::size_t Channels, std::size_t Groups>
TK_TARGET_AVX512F __attribute__((always_inline)) inline void accumulate(const float* const* rows, std::size_t row_count,
                                                                const float* w_t, const float* bias, std::size_t cout,
                                                                std::size_t o0, std::size_t q0, __mmask16 tail,
                                                                __m512 (&acc)[Channels][Groups]) {
#pragma GCC unroll 8
  for (std::size_t c = 0; c < Channels; ++c)
#pragma GCC unroll 8
    for (std::size_t g = 0; g < Groups; ++g) acc[c][g] = _mm512_set1_ps(bias[o0 + c]);
  for (std::size_t r = 0; r < row_count; ++r) {
    const float* row = rows[r] + q0;
    __m512 x[Groups];
#pragma GCC unroll 8
    for (std::size_t g = 0; g + 1 < Groups; ++g) x[g] = _mm512_loadu_ps(row + g * kLanes);
    x[Groups - 1] = _mm512_maskz_loadu_ps(tail, row + (Groups - 1) * kLanes);
    const float* w = w_t + r * cout + o0;
#pragma GCC unroll 8
    for (std::size_t c = 0; c < Channels; ++c) {
      const __m512 wc = _mm512_set1_ps(w[c]);
#pragma GCC unroll 8
      for (std::size_t g = 0; g < Groups; ++g) acc[c][g] = _mm512_add_ps(_mm512_mul_ps(x[g], wc), acc[c][g]);
    }
  }
}

// Channels o0 .. o0 + Channels - 1 by Groups x 16 positions from q0; the last group may be partial
// (`last` lanes of it, 1 .. 16).
template <std::size_t Channels, std::size_t Groups>
TK_TARGET_AVX512F inline void tile(const float* const* rows, std::size_t row_count, const float* w_t, const float* bias,
                           std::size_t cout, std::size_t o0, std::size_t q0, std::size_t last, float* out,
                           std::size_t out_stride) {
  const __mmask16 tail = static_cast<__mmask16>((1u << last) - 1u);
  __m512 acc[Channels][Groups];
  accumulate(rows, row_count, w_t, bias, cout, o0, q0, tail, acc);
#pragma GCC unroll 8
  for (std::size_t c = 0; c < Channels; ++c) {
    float* dst = out + (o0 + c) * out_stride + q0;
#pragma GCC unroll 8
    for (std::size_t g = 0; g + 1 < Groups; ++g) _mm512_storeu_ps(dst + g * kLanes, acc[c][g]);
    _mm512_mask_storeu_ps(dst + (Groups - 1) * kLanes, tail, acc[c][Groups - 1]);
  }
}

template <std::size_t Groups>
TK_TARGET_AVX512F inline void channels(const float* const* rows, std::size_t row_count, const float* w_t, const float* bias,
                               std::size_t cout, std::size_t q0, std::size_t last, float* out, std::size_t out_stride) {
  std::size_t o = 0;
  for (; o + 4 <= cout; o += 4) tile<4, Groups>(rows, row_count, w_t, bias, cout, o, q0, last, out, out_stride);
  for (; o < cout; ++o) tile<1, Groups>(rows, row_count, w_t, bias, cout, o, q0, last, out, out_stride);
}

// The larger of a and b in each lane; a NaN loses to a number, two NaNs give NaN (max_pool3's rule).
TK_TARGET_AVX512F inline __m512 max_ignoring_nan(__m512 a, __m512 b) {
  const __mmask16 take_b = _mm512_cmp_ps_mask(a, b, _CMP_LT_OQ) | _mm512_cmp_ps_mask(a, a, _CMP_UNORD_Q);
  return _mm512_mask_blend_ps(take_b, a, b);
}

// Lane i of element 3i + m of the 48 values v0, v1, v2.
struct Stride3 {
  __m512i low[3];   // into v0:v1
  __m512i high[3];  // into v2
  __mmask16 from_high[3];
};

TK_TARGET_AVX512F inline Stride3 stride3_indices() {
  Stride3 s{};
  for (int m = 0; m < 3; ++m) {
    alignas(64) int low[16], high[16];
    unsigned mask = 0;
    for (int i = 0; i < 16; ++i) {
      const int at = 3 * i + m;
      low[i] = at < 32 ? at : 0;
      high[i] = at >= 32 ? at - 32 : 0;
      if (at >= 32) mask |= 1u << i;
    }
    s.low[m] = _mm512_load_si512(low);
    s.high[m] = _mm512_load_si512(high);
    s.from_high[m] = static_cast<__mmask16>(mask);
  }
  return s;
}

// The 16 maxima of the groups of three in v0, v1, v2.
TK_TARGET_AVX512F inline __m512 pool3(const Stride3& s, __m512 v0, __m512 v1, __m512 v2) {
  __m512 part[3];
  for (int m = 0; m < 3; ++m) {
    const __m512 low = _mm512_permutex2var_ps(v0, s.low[m], v1);
    part[m] = _mm512_mask_permutexvar_ps(low, s.from_high[m], s.high[m], v2);
  }
  return max_ignoring_nan(max_ignoring_nan(part[0], part[1]), part[2]);
}

// As tile<4, 6>, but stores the 32 maxima of each channel's 96 values (of their absolute values when
// `absolute`) at out + o * out_stride + q0 / 3.
TK_TARGET_AVX512F inline void pooled_tile(const float* const* rows, std::size_t row_count, const float* w_t,
                                  const float* bias, std::size_t cout, std::size_t o0, std::size_t q0,
                                  bool absolute, const Stride3& s, float* out, std::size_t out_stride) {
  constexpr std::size_t kChannels = 4, kGroups = 6;
  __m512 acc[kChannels][kGroups];
  accumulate(rows, row_count, w_t, bias, cout, o0, q0, static_cast<__mmask16>(0xFFFF), acc);
#pragma GCC unroll 8
  for (std::size_t c = 0; c < kChannels; ++c) {
    if (absolute) {
#pragma GCC unroll 8
      for (std::size_t g = 0; g < kGroups; ++g) acc[c][g] = _mm512_abs_ps(acc[c][g]);
    }
    float* dst = out + (o0 + c) * out_stride + q0 / 3;
    _mm512_storeu_ps(dst, pool3(s, acc[c][0], acc[c][1], acc[c][2]));
    _mm512_storeu_ps(dst + kLanes, pool3(s, acc[c][3], acc[c][4], acc[c][5]));
  }
}

}  // namespace

TK_TARGET_AVX512F void rows_product_pool3_avx512(const float* const* rows, std::size_t row_count, const float* w_t,
                                         const float* bias, std::size_t cout, std::size_t width, bool absolute,
                                         float* out, std::size_t out_stride, std::vector<float>& rest,
                                         std::vector<const float*>& rest_rows) {
  constexpr std::size_t kBlock = 96;
  const Stride3 s = stride3_indices();
  std::size_t q = 0;
  if (cout % 4 == 0) {
    for (; q + kBlock <= width; q += kBlock) {
      for (std::size_t o = 0; o < cout; o += 4) pooled_tile(rows, row_count, w_t, bias, cout, o, q, absolute, s, out, out_stride);
    }
  }
  // The last positions (fewer than a block, or all when the channels do not come in fours): the product
  // into `rest`, then the same absolute value and maxima one by one. q is a multiple of 3 here.
  const std::size_t left = width - q;
  if (left < 3) return;
  rest.resize(cout * left);
  rest_rows.resize(row_count);
  for (std::size_t r = 0; r < row_count; ++r) rest_rows[r] = rows[r] + q;
  rows_product_avx512(rest_rows.data(), row_count, w_t, bias, cout, left, rest.data(), left);
  const auto value = [&](std::size_t o, std::size_t i) {
    const float v = rest[o * left + i];
    return absolute ? std::fabs(v) : v;
  };
  const auto larger = [](float a, float b) { return (a < b || a != a) ? b : a; };
  for (std::size_t o = 0; o < cout; ++o) {
    for (std::size_t i = 0; i + 3 <= left; i += 3) {
      out[o * out_stride + (q + i) / 3] = larger(larger(value(o, i), value(o, i + 1)), value(o, i + 2));
    }
  }
}

namespace {

// The leaky ReLU of the network's front and linear layers: 0.01 v where v < 0 (NaN compares false).
TK_TARGET_AVX512F inline __m512 leaky(__m512 v) {
  const __mmask16 negative = _mm512_cmp_ps_mask(v, _mm512_setzero_ps(), _CMP_LT_OQ);
  return _mm512_mask_mul_ps(v, negative, v, _mm512_set1_ps(0.01f));
}

}  // namespace

TK_TARGET_AVX512F std::size_t normalize_row_avx512(float* row, std::size_t l, float mean, float inv, float scale, float shift,
                                           bool leaky_after) {
  const __m512 m = _mm512_set1_ps(mean), i = _mm512_set1_ps(inv), a = _mm512_set1_ps(scale),
               b = _mm512_set1_ps(shift);
  std::size_t t = 0;
  for (; t + kLanes <= l; t += kLanes) {
    __m512 v = _mm512_loadu_ps(row + t);
    v = _mm512_add_ps(_mm512_mul_ps(_mm512_mul_ps(_mm512_sub_ps(v, m), i), a), b);
    _mm512_storeu_ps(row + t, leaky_after ? leaky(v) : v);
  }
  return t;
}

TK_TARGET_AVX512F std::size_t leaky_relu_avx512(float* values, std::size_t count) {
  std::size_t i = 0;
  for (; i + kLanes <= count; i += kLanes) _mm512_storeu_ps(values + i, leaky(_mm512_loadu_ps(values + i)));
  return i;
}

TK_TARGET_AVX512F void rows_product_avx512(const float* const* rows, std::size_t row_count, const float* w_t,
                                   const float* bias, std::size_t cout, std::size_t width, float* out,
                                   std::size_t out_stride) {
  constexpr std::size_t kWide = 6;
  std::size_t q = 0;
  for (; q + kWide * kLanes <= width; q += kWide * kLanes) {
    channels<kWide>(rows, row_count, w_t, bias, cout, q, kLanes, out, out_stride);
  }
  for (; q < width; q += kLanes) {
    const std::size_t left = width - q;
    channels<1>(rows, row_count, w_t, bias, cout, q, left < kLanes ? left : kLanes, out, out_stride);
  }
}

}  // namespace tessarine_kernels::detail
