// The processor count from the affinity mask. The mask is read with a set sized for the system's
// processors, grown while the kernel answers that its own mask is larger.
#include "tessarine_kernels/processors.h"

#include <sched.h>

#include <cerrno>
#include <thread>

namespace tessarine_kernels {

std::uint64_t usable_processor_count() {
  // The kernel refuses a set smaller than its own mask (EINVAL); past this many processors it gives up.
  constexpr std::size_t kMostProcessors = 1 << 16;
  for (std::size_t processors = 1024; processors <= kMostProcessors; processors *= 2) {
    cpu_set_t* set = CPU_ALLOC(processors);
    if (set == nullptr) break;
    const std::size_t size = CPU_ALLOC_SIZE(processors);
    CPU_ZERO_S(size, set);
    const int answer = sched_getaffinity(0, size, set);
    const int error = errno;
    const int count = answer == 0 ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (answer == 0 && count > 0) return static_cast<std::uint64_t>(count);
    if (answer != 0 && error == EINVAL) continue;
    break;
  }
  return std::thread::hardware_concurrency();
}

}  // namespace tessarine_kernels
