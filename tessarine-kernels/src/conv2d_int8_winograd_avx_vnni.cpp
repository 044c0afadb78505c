// The integer Winograd form's 16-bit products with AVX-VNNI: vpdpwssd adds the two 16-bit products of
// each pair into its 32-bit sum in one instruction, where plain AVX2 takes vpmaddwd and vpaddd. Both
// wrap the same way, so the sums are the same. Only called when the processor has AVX-VNNI.
#include <immintrin.h>

#include "conv2d_int8_kernels.h"
#include "isa_forms.h"

namespace tessarine_kernels::detail {

TK_TARGET_AVX_VNNI void winograd_product_avx_vnni(const std::int16_t* u, const std::int16_t* v,
                                                                       std::size_t pairs, std::int32_t* m) {
  __m256i a0 = _mm256_setzero_si256(), b0 = _mm256_setzero_si256();
  __m256i a1 = _mm256_setzero_si256(), b1 = _mm256_setzero_si256();
  __m256i a2 = _mm256_setzero_si256(), b2 = _mm256_setzero_si256();
  __m256i a3 = _mm256_setzero_si256(), b3 = _mm256_setzero_si256();
  const auto* w = reinterpret_cast<const int*>(u);
  // Per pair: 16 tiles x 2 int16 in two vectors, then the 4 channels' broadcast weight pairs.
  for (std::size_t p = 0; p < pairs; ++p, w += 4, v += 32) {
    const __m256i x0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v));
    const __m256i x1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + 16));
    const __m256i w0 = _mm256_set1_epi32(w[0]);
    a0 = _mm256_dpwssd_avx_epi32(a0, x0, w0);
    b0 = _mm256_dpwssd_avx_epi32(b0, x1, w0);
    const __m256i w1 = _mm256_set1_epi32(w[1]);
    a1 = _mm256_dpwssd_avx_epi32(a1, x0, w1);
    b1 = _mm256_dpwssd_avx_epi32(b1, x1, w1);
    const __m256i w2 = _mm256_set1_epi32(w[2]);
    a2 = _mm256_dpwssd_avx_epi32(a2, x0, w2);
    b2 = _mm256_dpwssd_avx_epi32(b2, x1, w2);
    const __m256i w3 = _mm256_set1_epi32(w[3]);
    a3 = _mm256_dpwssd_avx_epi32(a3, x0, w3);
    b3 = _mm256_dpwssd_avx_epi32(b3, x1, w3);
  }
  auto* out = reinterpret_cast<__m256i*>(m);
  _mm256_storeu_si256(out + 0, a0), _mm256_storeu_si256(out + 1, b0);
  _mm256_storeu_si256(out + 2, a1), _mm256_storeu_si256(out + 3, b1);
  _mm256_storeu_si256(out + 4, a2), _mm256_storeu_si256(out + 5, b2);
  _mm256_storeu_si256(out + 6, a3), _mm256_storeu_si256(out + 7, b3);
}

}  // namespace tessarine_kernels::detail
