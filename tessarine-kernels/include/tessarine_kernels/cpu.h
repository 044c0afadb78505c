// Processor features the kernels test, each probed once per process and cached.
//
//   if (tessarine_kernels::cpu_has_avx512_vnni()) { ... 512-bit dot-product path ... }
//
// A feature counts only when the processor lists it and the operating system saves its register state.
#pragma once

namespace tessarine_kernels {

// AVX2 with the operating system's YMM state: the direct f32 kernels' wide path.
bool cpu_has_avx2();
// AVX-512 F with the ZMM and opmask state enabled: the 512-bit LSTM cell.
bool cpu_has_avx512f();
// AVX-512 F, BW and VL with the ZMM and opmask state enabled.
bool cpu_has_avx512_bw_vl();
// AVX-512 F, BW, VL and VNNI with the ZMM and opmask state enabled.
bool cpu_has_avx512_vnni();

}  // namespace tessarine_kernels
