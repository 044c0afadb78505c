// Processor-feature probing through CPUID and XGETBV, done once per process, the instruction-set cap
// that the tests and benchmarks lower, and the choice of vector form from the features (isa_forms.h).
// The kernels that use the features live in their own files.
#include "tessarine_kernels/cpu.h"

#include <atomic>
#include <cstdint>

#include "cpu_cap.h"
#include "isa_forms.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace tessarine_kernels {
namespace {

// What the processor reports, before the cap.
using CpuFeatures = detail::IsaFeatures;

#if defined(__x86_64__) || defined(__i386__)
// XCR0 bits 1 and 2: SSE and AVX (YMM upper halves) state saved by the operating system.
constexpr std::uint64_t kXcr0YmmState = 0x6;
// XCR0 bits 5, 6 and 7: opmask, ZMM upper halves and ZMM16-31 state, on top of the YMM state.
constexpr std::uint64_t kXcr0ZmmState = 0xE6;

std::uint64_t read_xcr0() {
  std::uint32_t lo = 0;
  std::uint32_t hi = 0;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (static_cast<std::uint64_t>(hi) << 32) | lo;
}

CpuFeatures probe_features() {
  CpuFeatures features;
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return features;
  const bool osxsave = (ecx & (1u << 27)) != 0;
  const bool fma = (ecx & (1u << 12)) != 0;
  if (!osxsave) return features;
  const std::uint64_t xcr0 = read_xcr0();
  if (__get_cpuid_max(0, nullptr) < 7) return features;
  __cpuid_count(7, 0, eax, ebx, ecx, edx);
  const bool ymm_state = (xcr0 & kXcr0YmmState) == kXcr0YmmState;
  const bool zmm_state = (xcr0 & kXcr0ZmmState) == kXcr0ZmmState;
  const bool avx2 = (ebx & (1u << 5)) != 0;
  const bool avx512f = (ebx & (1u << 16)) != 0;
  const bool avx512bw = (ebx & (1u << 30)) != 0;
  const bool avx512vl = (ebx & (1u << 31)) != 0;
  const bool avx512vnni = (ecx & (1u << 11)) != 0;
  // Leaf 7 sub-leaf 1, EAX bit 4: AVX-VNNI.
  __cpuid_count(7, 1, eax, ebx, ecx, edx);
  const bool avxvnni = (eax & (1u << 4)) != 0;
  features.avx2 = ymm_state && avx2 && fma;
  features.avx_vnni = features.avx2 && avxvnni;
  // The 512-bit forms are compiled on top of the 256-bit set (isa_forms.h); every processor with
  // AVX-512 F has AVX2 and FMA.
  features.avx512f = features.avx2 && zmm_state && avx512f;
  features.avx512_bw_vl = features.avx512f && avx512bw && avx512vl;
  features.avx512_vnni = features.avx512_bw_vl && avx512vnni;
  return features;
}
#else
CpuFeatures probe_features() { return {}; }
#endif

const CpuFeatures& features() {
  static const CpuFeatures cached = probe_features();
  return cached;
}

// No cap until a test or benchmark sets one.
std::atomic<int> g_isa_cap{static_cast<int>(IsaLevel::Avx512)};

bool allowed(IsaLevel level) { return static_cast<int>(level) <= g_isa_cap.load(std::memory_order_relaxed); }

}  // namespace

namespace detail {

void cpu_set_isa_cap(IsaLevel cap) { g_isa_cap.store(static_cast<int>(cap), std::memory_order_relaxed); }

IsaLevel cpu_isa_cap() { return static_cast<IsaLevel>(g_isa_cap.load(std::memory_order_relaxed)); }

}  // namespace detail

IsaLevel cpu_probed_level() {
  const CpuFeatures& f = features();
  if (f.avx512_vnni) return IsaLevel::Avx512;
  if (f.avx_vnni) return IsaLevel::AvxVnni;
  if (f.avx2) return IsaLevel::Avx2;
  return IsaLevel::Portable;
}

bool cpu_has_avx2() { return features().avx2 && allowed(IsaLevel::Avx2); }
bool cpu_has_avx_vnni() { return features().avx_vnni && allowed(IsaLevel::AvxVnni); }
bool cpu_has_avx512f() { return features().avx512f && allowed(IsaLevel::Avx512); }
bool cpu_has_avx512_bw_vl() { return features().avx512_bw_vl && allowed(IsaLevel::Avx512); }
bool cpu_has_avx512_vnni() { return features().avx512_vnni && allowed(IsaLevel::Avx512); }

namespace detail {

IsaFeatures isa_features() {
  return {cpu_has_avx2(), cpu_has_avx_vnni(), cpu_has_avx512f(), cpu_has_avx512_bw_vl(), cpu_has_avx512_vnni()};
}

F32Form f32_form_for(const IsaFeatures& f) {
  if (!f.avx2) return F32Form::Portable;
  return f.avx512f ? F32Form::Avx512 : F32Form::Avx2;
}

F32Form f32_form() { return f32_form_for(isa_features()); }

QuantizeForm quantize_form_for(const IsaFeatures& f) {
  if (!f.avx2) return QuantizeForm::Portable;
  return f.avx512_bw_vl ? QuantizeForm::Avx512 : QuantizeForm::Avx2;
}

QuantizeForm quantize_form() { return quantize_form_for(isa_features()); }

Int8Form int8_form_for(const IsaFeatures& f) {
  // Every vector form packs its chunks with the 256-bit packer.
  if (!f.avx2) return Int8Form::Portable;
  if (f.avx512_vnni) return Int8Form::Vnni;
  return f.avx_vnni ? Int8Form::AvxVnni : Int8Form::Avx2;
}

}  // namespace detail

}  // namespace tessarine_kernels
