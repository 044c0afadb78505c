// AVX-512 F/BW/VL forms of the quantiser loops; called only when the processor has them.
#include <immintrin.h>

#include "isa_forms.h"
#include "quantize_kernels.h"

// GCC 12 reads the intrinsics' deliberately undefined pass-through operand as uninitialised.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace tessarine_kernels::detail {

namespace {

// roundf in 16 lanes: the truncation, one further away from zero when the dropped part is at least a
// half (v - trunc(v) is exact).
TK_TARGET_AVX512F inline __m512 round_half_away(__m512 v) {
  // Rounding this way instead of truncating v + 0.5 keeps the float just below a half at 0, where
  // that sum would round up to 1. For v = -2.5, t is -2, the dropped part is 0.5 and the step is
  // -1, giving -3.
  const __m512 t = _mm512_roundscale_ps(v, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
  const __m512 dropped = _mm512_abs_ps(_mm512_sub_ps(v, t));
  // The ordered compare is false for NaN, so a NaN lane keeps its NaN for the caller to replace.
  // An infinite lane, whose difference is NaN, stays infinite.
  const __mmask16 away = _mm512_cmp_ps_mask(dropped, _mm512_set1_ps(0.5f), _CMP_GE_OQ);
  const __m512 step = _mm512_castsi512_ps(_mm512_or_si512(
      _mm512_castps_si512(_mm512_set1_ps(1.0f)),
      _mm512_and_si512(_mm512_castps_si512(v), _mm512_set1_epi32(static_cast<int>(0x80000000u)))));
  return _mm512_mask_add_ps(t, away, t, step);
}

}  // namespace

TK_TARGET_AVX512_BW_VL std::size_t relu_quantize_wide(
    float* x, const float* r, std::size_t n, float scale, std::int8_t z, std::int8_t* dest) {
  // The last n - full values, at most 15, are left untouched for the caller: n = 37 does 32 and
  // leaves 5.
  const std::size_t full = n / 16 * 16;
  const __m512 s = _mm512_set1_ps(scale);
  const __m512 half = _mm512_set1_ps(0.5f);
  const __m512i sign = _mm512_set1_epi32(static_cast<int>(0x80000000u));
  const __m512i zero_point = _mm512_set1_epi32(z);
  const __m512i lo = _mm512_set1_epi32(-128), hi = _mm512_set1_epi32(127);
  for (std::size_t i = 0; i < full; i += 16) {
    __m512 v = _mm512_loadu_ps(x + i);
    if (r) v = _mm512_add_ps(v, _mm512_loadu_ps(r + i));
    // max with 0 as the second operand turns NaN into 0.
    const __m512 y = _mm512_max_ps(v, _mm512_setzero_ps());
    // x receives the unquantised ReLU result, so it holds floats while dest holds the matching
    // levels.
    _mm512_storeu_ps(x + i, y);
    // y >= 0; beyond 256 every level saturates, and the conversion stays in range.
    const __m512 q = _mm512_min_ps(_mm512_div_ps(y, s), _mm512_set1_ps(256.0f));
    const __m512 rounder = _mm512_castsi512_ps(
        _mm512_or_si512(_mm512_castps_si512(half), _mm512_and_si512(_mm512_castps_si512(q), sign)));
    // Unlike round_half_away, this takes the float just below a half to 1, because its sum with
    // 0.5 rounds to 1.
    const __m512i level = _mm512_cvttps_epi32(_mm512_add_ps(q, rounder));
    // The cap of 256 is high enough for any z: even z = -128 leaves 128, which clamps to 127. With
    // q = 2.5 and z = -128 the level is 3 - 128 = -125.
    const __m512i clamped = _mm512_min_epi32(_mm512_max_epi32(_mm512_add_epi32(level, zero_point), lo), hi);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dest + i), _mm512_cvtsepi32_epi8(clamped));
  }
  return full;
}

TK_TARGET_AVX512_BW_VL std::size_t quantize_exact_wide(
    const float* x, std::size_t n, float scale, std::int8_t z, std::int8_t* dest) {
  const std::size_t full = n / 16 * 16;
  const __m512 s = _mm512_set1_ps(scale);
  const __m512 zero_point = _mm512_set1_ps(static_cast<float>(z));
  const __m512 lo = _mm512_set1_ps(-128.0f), hi = _mm512_set1_ps(127.0f);
  for (std::size_t i = 0; i < full; i += 16) {
    const __m512 v = _mm512_div_ps(_mm512_loadu_ps(x + i), s);
    const __m512 rounded = round_half_away(v);
    // The quotient is rounded before the zero point is added: -2.5 with z = 3 becomes -3, then 0.
    // Clamping while still in float keeps huge quotients out of the integer conversion.
    __m512 level = _mm512_min_ps(_mm512_max_ps(_mm512_add_ps(rounded, zero_point), lo), hi);
    // The clamp has already turned a NaN lane into -128, so the test looks at v, which still holds
    // the NaN.
    level = _mm512_mask_mov_ps(level, _mm512_cmp_ps_mask(v, v, _CMP_UNORD_Q), zero_point);
    // The levels are whole numbers by now, so the conversion is exact in any rounding mode.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dest + i), _mm512_cvtsepi32_epi8(_mm512_cvtps_epi32(level)));
  }
  return full;
}

TK_TARGET_AVX512_BW_VL std::size_t quantize_u8_around_128_wide(
    const float* x, std::size_t n, float scale, std::uint8_t* dest) {
  const std::size_t full = n / 16 * 16;
  const __m512 s = _mm512_set1_ps(scale);
  const __m512 offset = _mm512_set1_ps(128.0f);
  const __m512 lo = _mm512_setzero_ps(), hi = _mm512_set1_ps(255.0f);
  for (std::size_t i = 0; i < full; i += 16) {
    // The offset goes in before rounding, so halves below 128 move up: a quotient of -2.5 gives
    // 125.5 and then 126, where rounding first would give 125.
    const __m512 v = _mm512_add_ps(_mm512_div_ps(_mm512_loadu_ps(x + i), s), offset);
    __m512 level = _mm512_min_ps(_mm512_max_ps(round_half_away(v), lo), hi);
    level = _mm512_mask_mov_ps(level, _mm512_cmp_ps_mask(v, v, _CMP_UNORD_Q), offset);
    // This narrowing reads its lanes as unsigned, so a negative level would come out as 255; the
    // lower clamp at 0 prevents that.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dest + i), _mm512_cvtusepi32_epi8(_mm512_cvtps_epi32(level)));
  }
  return full;
}

TK_TARGET_AVX512_BW_VL std::size_t quantize_u8_nearest_wide(
    const float* x, std::size_t n, float scale, std::uint8_t z, std::uint8_t* dest) {
  const std::size_t full = n / 16 * 16;
  const __m512 s = _mm512_set1_ps(scale);
  const __m512 zero_point = _mm512_set1_ps(static_cast<float>(z));
  const __m512 lo = _mm512_setzero_ps(), hi = _mm512_set1_ps(255.0f);
  for (std::size_t i = 0; i < full; i += 16) {
    const __m512 v = _mm512_add_ps(_mm512_div_ps(_mm512_loadu_ps(x + i), s), zero_point);
    // Ties go to the even level after the zero point is added, so z decides their direction: a
    // quotient of 0.5 gives 2 with z = 2 but 4 with z = 3.
    __m512 level = _mm512_roundscale_ps(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    level = _mm512_min_ps(_mm512_max_ps(level, lo), hi);
    level = _mm512_mask_mov_ps(level, _mm512_cmp_ps_mask(v, v, _CMP_UNORD_Q), lo);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dest + i), _mm512_cvtusepi32_epi8(_mm512_cvtps_epi32(level)));
  }
  return full;
}

TK_TARGET_AVX512F std::size_t value_range_wide(const float* x, std::size_t n, float& lo,
                                                               float& hi) {
  const std::size_t full = n / 16 * 16;
  // With fewer than 16 values lo and hi keep what the caller put in them.
  if (full == 0) return 0;
  // min/max give their second operand when the first is NaN, so a NaN value leaves the lane as it was.
  __m512 low = _mm512_set1_ps(lo), high = _mm512_set1_ps(hi);
  for (std::size_t i = 0; i < full; i += 16) {
    const __m512 v = _mm512_loadu_ps(x + i);
    low = _mm512_min_ps(v, low);
    high = _mm512_max_ps(v, high);
  }
  // The aligned stores below need 64-byte alignment.
  alignas(64) float lows[16], highs[16];
  _mm512_store_ps(lows, low);
  _mm512_store_ps(highs, high);
  // Every lane started from the caller's lo and hi, so the range can only widen.
  for (std::size_t l = 0; l < 16; ++l) {
    if (lows[l] < lo) lo = lows[l];
    if (highs[l] > hi) hi = highs[l];
  }
  return full;
}

}  // namespace tessarine_kernels::detail
