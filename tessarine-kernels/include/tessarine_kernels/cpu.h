// Processor features the kernels test, probed once per process.
//
//   if (tessarine_kernels::cpu_has_avx512_vnni()) { ... 512-bit dot-product path ... }
//
// A feature counts only when the processor lists it, the operating system saves its register state,
// and the instruction-set cap allows its level. The cap exists so that the tests and benchmarks can
// run the paths of a smaller processor on a larger one; a program never sets it. Every kernel asks at
// the call, never caches an answer, so a changed cap takes effect at the next call.
#pragma once

namespace tessarine_kernels {

// The paths the kernels have, smallest first; each level includes the ones before it.
enum class IsaLevel {
  Portable = 0,  // plain C++ loops
  Avx2 = 1,      // AVX2 with FMA
  AvxVnni = 2,   // AVX2 with FMA and the VEX-encoded u8 x s8 dot product
  Avx512 = 3,    // AVX-512 F, BW, VL and VNNI
};

// The largest level this processor runs, whatever the cap.
IsaLevel cpu_probed_level();

// AVX2 and FMA with the operating system's YMM state: the 256-bit f32 kernels.
bool cpu_has_avx2();
// AVX2, FMA and AVX-VNNI (the VEX form of VPDPBUSD) with the YMM state.
bool cpu_has_avx_vnni();
// AVX-512 F with the ZMM and opmask state enabled, on top of cpu_has_avx2(): the 512-bit f32 forms.
bool cpu_has_avx512f();
// AVX-512 F, BW and VL with the ZMM and opmask state enabled, on top of cpu_has_avx2().
bool cpu_has_avx512_bw_vl();
// AVX-512 F, BW, VL and VNNI with the ZMM and opmask state enabled, on top of cpu_has_avx2().
bool cpu_has_avx512_vnni();

}  // namespace tessarine_kernels
