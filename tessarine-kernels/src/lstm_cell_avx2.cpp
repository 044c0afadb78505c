// The 256-bit LSTM cell: the 512-bit cell's polynomial exp and tanh, operation for operation, on 8
// hidden units at a time, so both give the same bits. The multiply-adds marked fused are rounded once;
// every other product is rounded before its addition. Only called when the processor has AVX2 and FMA.
#include <immintrin.h>

#include "isa_forms.h"
#include "lstm_cell.h"
#include "tessarine_kernels/lstm.h"

namespace tessarine_kernels::detail {
namespace {

constexpr std::size_t kLanes = 8;

// e^z for z in [-87, 87]: z = n ln2 + r with ln2 split in two, a degree-5 polynomial in r, then 2^n.
TK_TARGET_AVX2 inline __m256 exp_approx(__m256 z) {
  const __m256 n = _mm256_round_ps(_mm256_mul_ps(z, _mm256_set1_ps(1.44269502f)),
                                   _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m256 r = _mm256_fnmadd_ps(n, _mm256_set1_ps(0.693359375f), z);
  r = _mm256_fmadd_ps(n, _mm256_set1_ps(0.000212194442f), r);
  __m256 p = _mm256_set1_ps(0.000198756912f);
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(0.00139819994f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(0.00833345205f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(0.0416657962f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(0.166666657f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(0.5f));
  const __m256 rr = _mm256_mul_ps(r, r);
  const __m256 e = _mm256_fmadd_ps(p, rr, _mm256_add_ps(r, _mm256_set1_ps(1.0f)));
  const __m256i exponent = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
  return _mm256_mul_ps(e, _mm256_castsi256_ps(exponent));
}

TK_TARGET_AVX2 inline __m256 clamp(__m256 v, float lo, float hi) {
  return _mm256_min_ps(_mm256_max_ps(v, _mm256_set1_ps(lo)), _mm256_set1_ps(hi));
}

TK_TARGET_AVX2 inline __m256 sigmoid_approx(__m256 v) {
  const __m256 z = _mm256_sub_ps(_mm256_setzero_ps(), clamp(v, -40.0f, 40.0f));
  const __m256 e = exp_approx(clamp(z, -87.0f, 87.0f));
  return _mm256_div_ps(_mm256_set1_ps(1.0f), _mm256_add_ps(e, _mm256_set1_ps(1.0f)));
}

TK_TARGET_AVX2 inline __m256 tanh_approx(__m256 v) {
  const __m256 sign_bit = _mm256_castsi256_ps(_mm256_set1_epi32(static_cast<int>(0x80000000u)));
  const __m256 a = _mm256_andnot_ps(sign_bit, v);
  // |v| < 0.625: a rational function of v^2.
  const __m256 u = _mm256_mul_ps(v, v);
  __m256 p = _mm256_fmadd_ps(_mm256_set1_ps(-0.964399159f), u, _mm256_set1_ps(-99.2877197f));
  p = _mm256_fmadd_ps(p, u, _mm256_set1_ps(-1614.68774f));
  __m256 q = _mm256_add_ps(u, _mm256_set1_ps(112.811676f));
  q = _mm256_fmadd_ps(q, u, _mm256_set1_ps(2235.48828f));
  q = _mm256_fmadd_ps(q, u, _mm256_set1_ps(4844.06299f));
  const __m256 small = _mm256_fmadd_ps(_mm256_div_ps(p, q), _mm256_mul_ps(v, u), v);
  // Otherwise 1 - 2 / (e^{2|v|} + 1) with the sign of v.
  const __m256 e = exp_approx(clamp(_mm256_add_ps(a, a), -87.0f, 87.0f));
  const __m256 magnitude = _mm256_sub_ps(_mm256_set1_ps(1.0f), _mm256_div_ps(_mm256_set1_ps(2.0f),
                                                                             _mm256_add_ps(e, _mm256_set1_ps(1.0f))));
  const __m256 large = _mm256_or_ps(magnitude, _mm256_and_ps(v, sign_bit));
  const __m256 is_small = _mm256_cmp_ps(a, _mm256_set1_ps(0.625f), _CMP_LT_OQ);
  return _mm256_blendv_ps(large, small, is_small);
}

}  // namespace

TK_TARGET_AVX2 void lstm_cell_avx2(const float* gates, float* c, float* h, std::size_t hidden) {
  std::size_t j = 0;
  for (; j + kLanes <= hidden; j += kLanes) {
    const __m256 i = sigmoid_approx(_mm256_loadu_ps(gates + j));
    const __m256 o = sigmoid_approx(_mm256_loadu_ps(gates + hidden + j));
    const __m256 f = sigmoid_approx(_mm256_loadu_ps(gates + 2 * hidden + j));
    const __m256 g = tanh_approx(_mm256_loadu_ps(gates + 3 * hidden + j));
    const __m256 cell = _mm256_add_ps(_mm256_mul_ps(f, _mm256_loadu_ps(c + j)), _mm256_mul_ps(i, g));
    _mm256_storeu_ps(c + j, cell);
    _mm256_storeu_ps(h + j, _mm256_mul_ps(tanh_approx(cell), o));
  }
  // The units past the last full group of 8 take the scalar cell.
  lstm_cell_scalar_from(gates, c, h, hidden, j);
}

}  // namespace tessarine_kernels::detail
