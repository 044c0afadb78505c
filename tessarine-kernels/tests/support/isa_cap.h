// Test-only: runs a scope on a smaller processor's paths, and names the paths this processor has, so
// that one table of cases checks every path a user's machine may take.
//
//   INSTANTIATE_TEST_SUITE_P(Paths, MyKernelTest, ::testing::ValuesIn(test::available_isa_levels()),
//                            test::isa_level_name);
//   TEST_P(MyKernelTest, ...) { test::ScopedIsaCap cap(GetParam()); ... }
#pragma once

#include <string>
#include <vector>

#include "cpu_cap.h"
#include "tessarine_kernels/cpu.h"

namespace tessarine_kernels::test {

class ScopedIsaCap {
 public:
  explicit ScopedIsaCap(IsaLevel cap) : old_(detail::cpu_isa_cap()) { detail::cpu_set_isa_cap(cap); }
  ~ScopedIsaCap() { detail::cpu_set_isa_cap(old_); }
  ScopedIsaCap(const ScopedIsaCap&) = delete;
  ScopedIsaCap& operator=(const ScopedIsaCap&) = delete;

 private:
  IsaLevel old_;
};

// Every level whose own features this processor has, smallest first (an AVX-512 processor without
// AVX-VNNI runs the AVX2 and AVX-512 paths, not the VEX dot product).
inline std::vector<IsaLevel> available_isa_levels() {
  ScopedIsaCap uncapped(IsaLevel::Avx512);
  std::vector<IsaLevel> levels{IsaLevel::Portable};
  if (cpu_has_avx2()) levels.push_back(IsaLevel::Avx2);
  if (cpu_has_avx_vnni()) levels.push_back(IsaLevel::AvxVnni);
  if (cpu_has_avx512_vnni()) levels.push_back(IsaLevel::Avx512);
  return levels;
}

inline const char* isa_level_label(IsaLevel level) {
  switch (level) {
    case IsaLevel::Portable: return "Portable";
    case IsaLevel::Avx2: return "Avx2";
    case IsaLevel::AvxVnni: return "AvxVnni";
    case IsaLevel::Avx512: return "Avx512";
  }
  return "Unknown";
}

// For INSTANTIATE_TEST_SUITE_P's name generator.
template <class ParamInfo>
std::string isa_level_name(const ParamInfo& info) {
  return isa_level_label(info.param);
}

}  // namespace tessarine_kernels::test
