// The instruction-set cap: the largest level the kernels may pick, for the tests and benchmarks that
// run a smaller processor's paths. Not part of the public headers: a program runs at its probed level.
#pragma once

#include "tessarine_kernels/cpu.h"

namespace tessarine_kernels::detail {

// Levels above the cap count as absent; a cap above the probed level changes nothing.
void cpu_set_isa_cap(IsaLevel cap);
IsaLevel cpu_isa_cap();

}  // namespace tessarine_kernels::detail
