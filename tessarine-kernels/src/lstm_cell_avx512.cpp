// The 512-bit LSTM cell: the four gates of 16 hidden units in registers, with a polynomial exp and
// tanh. The multiply-adds marked fused are rounded once; every other product is rounded before its
// addition. Only called when the processor has AVX-512 F.
#include <immintrin.h>

// GCC 12 reads the intrinsics' deliberately undefined pass-through operand as uninitialised.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "isa_forms.h"
#include "lstm_cell.h"
#include "tessarine_kernels/lstm.h"

namespace tessarine_kernels {
namespace {

constexpr std::size_t kLanes = 16;

// e^z for z in [-87, 87]: z = n ln2 + r with ln2 split in two, a degree-5 polynomial in r, then 2^n.
TK_TARGET_AVX512F inline __m512 exp_approx(__m512 z) {
  const __m512 n = _mm512_roundscale_ps(_mm512_mul_ps(z, _mm512_set1_ps(1.44269502f)),
                                        _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m512 r = _mm512_fnmadd_ps(n, _mm512_set1_ps(0.693359375f), z);
  r = _mm512_fmadd_ps(n, _mm512_set1_ps(0.000212194442f), r);
  __m512 p = _mm512_set1_ps(0.000198756912f);
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(0.00139819994f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(0.00833345205f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(0.0416657962f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(0.166666657f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(0.5f));
  const __m512 rr = _mm512_mul_ps(r, r);
  const __m512 e = _mm512_fmadd_ps(p, rr, _mm512_add_ps(r, _mm512_set1_ps(1.0f)));
  const __m512i exponent = _mm512_slli_epi32(_mm512_add_epi32(_mm512_cvtps_epi32(n), _mm512_set1_epi32(127)), 23);
  return _mm512_mul_ps(e, _mm512_castsi512_ps(exponent));
}

TK_TARGET_AVX512F inline __m512 clamp(__m512 v, float lo, float hi) {
  return _mm512_min_ps(_mm512_max_ps(v, _mm512_set1_ps(lo)), _mm512_set1_ps(hi));
}

TK_TARGET_AVX512F inline __m512 sigmoid_approx(__m512 v) {
  const __m512 z = _mm512_sub_ps(_mm512_setzero_ps(), clamp(v, -40.0f, 40.0f));
  const __m512 e = exp_approx(clamp(z, -87.0f, 87.0f));
  return _mm512_div_ps(_mm512_set1_ps(1.0f), _mm512_add_ps(e, _mm512_set1_ps(1.0f)));
}

TK_TARGET_AVX512F inline __m512 tanh_approx(__m512 v) {
  const __m512i sign_bit = _mm512_set1_epi32(static_cast<int>(0x80000000u));
  const __m512i v_bits = _mm512_castps_si512(v);
  const __m512 a = _mm512_castsi512_ps(_mm512_andnot_si512(sign_bit, v_bits));
  // |v| < 0.625: a rational function of v^2.
  const __m512 u = _mm512_mul_ps(v, v);
  __m512 p = _mm512_fmadd_ps(_mm512_set1_ps(-0.964399159f), u, _mm512_set1_ps(-99.2877197f));
  p = _mm512_fmadd_ps(p, u, _mm512_set1_ps(-1614.68774f));
  __m512 q = _mm512_add_ps(u, _mm512_set1_ps(112.811676f));
  q = _mm512_fmadd_ps(q, u, _mm512_set1_ps(2235.48828f));
  q = _mm512_fmadd_ps(q, u, _mm512_set1_ps(4844.06299f));
  const __m512 small = _mm512_fmadd_ps(_mm512_div_ps(p, q), _mm512_mul_ps(v, u), v);
  // Otherwise 1 - 2 / (e^{2|v|} + 1) with the sign of v.
  const __m512 e = exp_approx(clamp(_mm512_add_ps(a, a), -87.0f, 87.0f));
  const __m512 magnitude = _mm512_sub_ps(_mm512_set1_ps(1.0f), _mm512_div_ps(_mm512_set1_ps(2.0f),
                                                                             _mm512_add_ps(e, _mm512_set1_ps(1.0f))));
  const __m512 large = _mm512_castsi512_ps(
      _mm512_or_si512(_mm512_castps_si512(magnitude), _mm512_and_si512(v_bits, sign_bit)));
  const __mmask16 is_small = _mm512_cmp_ps_mask(a, _mm512_set1_ps(0.625f), _CMP_LT_OQ);
  return _mm512_mask_blend_ps(is_small, large, small);
}

}  // namespace

TK_TARGET_AVX512F void lstm_cell_vector(const float* gates, float* c, float* h, std::size_t hidden) {
  std::size_t j = 0;
  for (; j + kLanes <= hidden; j += kLanes) {
    const __m512 i = sigmoid_approx(_mm512_loadu_ps(gates + j));
    const __m512 o = sigmoid_approx(_mm512_loadu_ps(gates + hidden + j));
    const __m512 f = sigmoid_approx(_mm512_loadu_ps(gates + 2 * hidden + j));
    const __m512 g = tanh_approx(_mm512_loadu_ps(gates + 3 * hidden + j));
    const __m512 cell = _mm512_add_ps(_mm512_mul_ps(f, _mm512_loadu_ps(c + j)), _mm512_mul_ps(i, g));
    _mm512_storeu_ps(c + j, cell);
    _mm512_storeu_ps(h + j, _mm512_mul_ps(tanh_approx(cell), o));
  }
  // The units past the last full group of 16 take the scalar cell.
  detail::lstm_cell_scalar_from(gates, c, h, hidden, j);
}

}  // namespace tessarine_kernels
