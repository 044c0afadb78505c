// Split and int8 settings read from the environment: the default thread count, TESSARINE_CONV_THREADS
// (read at every split) and the int8 switches (read once). The pool itself lives in intra.cpp.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <limits>

#include "tessarine_kernels/cpu.h"
#include "tessarine_kernels/intra.h"

namespace tessarine_kernels {
namespace {

// Written by diarization around an embedding batch while kernels read it; relaxed order suffices.
std::atomic<unsigned> g_default_conv_threads{1};

// Strict UTF-8 check (no overlongs, no surrogates, nothing above U+10FFFF): a value that is not
// Unicode text counts as unset.
bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    std::uint32_t code = 0;
    std::uint32_t min_code = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      extra = 1, code = lead & 0x1F, min_code = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      extra = 2, code = lead & 0x0F, min_code = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      extra = 3, code = lead & 0x07, min_code = 0x10000;
    } else {
      return false;
    }
    if (i + extra >= text.size()) return false;
    for (std::size_t j = 1; j <= extra; ++j) {
      const auto next = static_cast<unsigned char>(text[i + j]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    if (code < min_code || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

}  // namespace

std::optional<std::uint64_t> parse_conv_threads(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(ch - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

bool decide_int8_conv(bool no_i8_set, bool i8_set, bool cpu_has_vector) {
  if (no_i8_set) return false;
  if (i8_set) return true;
  return cpu_has_vector;
}

void set_default_conv_threads(unsigned value) { g_default_conv_threads.store(value, std::memory_order_relaxed); }

unsigned default_conv_threads() { return g_default_conv_threads.load(std::memory_order_relaxed); }

std::uint64_t conv_thread_count() {
  const std::uint64_t fallback = std::max(default_conv_threads(), 1u);
  const char* raw = std::getenv("TESSARINE_CONV_THREADS");
  if (raw == nullptr) return fallback;
  const std::string_view text(raw);
  if (!is_valid_utf8(text)) return fallback;
  const auto parsed = parse_conv_threads(text);
  if (!parsed) return fallback;
  return std::max<std::uint64_t>(*parsed, 1);
}

// Decided once from what the processor has, whatever the cap, so that it never depends on which capped
// call came first; a cap only narrows the engine's tiles, which it asks at each call.
bool int8_conv_enabled() {
  static const bool enabled =
      decide_int8_conv(std::getenv("TESSARINE_NO_I8_CONV") != nullptr, std::getenv("TESSARINE_I8_CONV") != nullptr,
                       cpu_probed_level() >= IsaLevel::Avx2);
  return enabled;
}

}  // namespace tessarine_kernels
