// The processors this process may use: the count its thread choices start from.
#pragma once

#include <cstdint>

namespace tessarine_kernels {

// The logical processors in the process's affinity mask (what `taskset`, a container's processor set or
// a scheduler's pinning leave it); where the mask cannot be read, the processors the system reports.
// 0 when neither answers.
std::uint64_t usable_processor_count();

}  // namespace tessarine_kernels
