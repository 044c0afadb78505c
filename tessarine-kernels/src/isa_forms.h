// The instruction sets the kernels' vector files are compiled for, each named once, and the one choice of
// vector form from the processor's features. Each target below is exactly what one processor test of
// tessarine_kernels/cpu.h reports, so a form runs wherever its instructions are present and nowhere else;
// the choice functions pick, from a feature set, the widest form whose test holds.
//
//   TK_TARGET_AVX2 void tile_avx2(...);                     // runs only where cpu_has_avx2()
//   if (f32_form() == F32Form::Avx512) { ... 512-bit f32 tile ... }
#pragma once

#include "tessarine_kernels/int8_gemm.h"

// AVX2 with FMA: cpu_has_avx2(). Every 256-bit form is compiled for both, the ones whose products are
// rounded before each addition too: the library is compiled with -ffp-contract=off, so a product and a
// sum written apart are never fused, and FMA appears only where a kernel asks for it by name.
#define TK_TARGET_AVX2 __attribute__((target("avx2,fma")))
// AVX2, FMA and the VEX-encoded u8 x s8 dot product: cpu_has_avx_vnni().
#define TK_TARGET_AVX_VNNI __attribute__((target("avx2,fma,avxvnni")))
// The 512-bit forms build on the 256-bit set (their edges call its pieces): AVX-512 F with AVX2 and FMA,
// cpu_has_avx512f(); with BW and VL, cpu_has_avx512_bw_vl(); with BW, VL and VNNI, cpu_has_avx512_vnni().
#define TK_TARGET_AVX512F __attribute__((target("avx2,fma,avx512f")))
#define TK_TARGET_AVX512_BW_VL __attribute__((target("avx2,fma,avx512f,avx512bw,avx512vl")))
#define TK_TARGET_AVX512_VNNI __attribute__((target("avx2,fma,avx512f,avx512bw,avx512vl,avx512vnni")))

namespace tessarine_kernels::detail {

// What the processor tests of tessarine_kernels/cpu.h report, one flag each.
struct IsaFeatures {
  bool avx2 = false;
  bool avx_vnni = false;
  bool avx512f = false;
  bool avx512_bw_vl = false;
  bool avx512_vnni = false;
};

// This processor's features under the instruction-set cap, asked at each call.
IsaFeatures isa_features();

// The forms of the f32 kernels (direct products and convolutions, Winograd, LSTM, SincNet): plain loops,
// 256-bit (TK_TARGET_AVX2) and 512-bit (TK_TARGET_AVX512F). Every form writes the same bits.
enum class F32Form { Portable, Avx2, Avx512 };
F32Form f32_form_for(const IsaFeatures& features);
// The form for this processor under the cap.
F32Form f32_form();

// The forms of the quantiser loops (the convolutions' activation quantisers, the LSTM projection's and the
// linear layers'): plain loops, 8-wide (TK_TARGET_AVX2) and 16-wide (TK_TARGET_AVX512_BW_VL; the value
// range beside them needs only AVX-512 F). Every form writes the same levels.
enum class QuantizeForm { Portable, Avx2, Avx512 };
QuantizeForm quantize_form_for(const IsaFeatures& features);
// The form for this processor under the cap.
QuantizeForm quantize_form();

// The form of the int8 products and int8 convolution tiles for a feature set: AVX-512 VNNI
// (TK_TARGET_AVX512_VNNI), AVX-VNNI (TK_TARGET_AVX_VNNI), AVX2 (TK_TARGET_AVX2) or portable.
Int8Form int8_form_for(const IsaFeatures& features);

}  // namespace tessarine_kernels::detail
