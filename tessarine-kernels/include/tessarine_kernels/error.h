// The one error value of the kernels package and the result types its fallible calls return.
//
//   KernelResult<std::vector<float>> w = get_initializer(inits, "conv.weight", {64, 1, 3, 3});
//   if (!w) return std::unexpected(w.error());     // pass it on
//   std::string shown = w.error().text();          // "weight conv.weight missing or has shape [], ..."
//   return kernel_fail(no_frames_error());         // make one
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace tessarine_kernels {

// A tensor shape: sizes of the axes, outermost first.
using Shape = std::vector<std::uint64_t>;

// Variants in their fixed order; each keeps only the fields named beside it.
enum class KernelErrorKind {
  Io,                // path, message
  Format,            // message
  WeightShape,       // name, expected, actual
  FbankShape,        // frames, mels, expected_mels
  NoFrames,          // nothing
  WaveformShape,     // n, t, len
  WaveformTooShort,  // t, need
};

struct KernelError {
  KernelErrorKind kind = KernelErrorKind::Format;
  std::string path;
  std::string message;
  std::string name;
  Shape expected;
  Shape actual;
  std::uint64_t frames = 0;
  std::uint64_t mels = 0;
  std::uint64_t expected_mels = 0;
  std::uint64_t n = 0;
  std::uint64_t t = 0;
  std::uint64_t len = 0;
  std::uint64_t need = 0;

  // The display text that callers show or log.
  std::string text() const;
  bool operator==(const KernelError& other) const = default;
};

template <typename T>
using KernelResult = std::expected<T, KernelError>;
using KernelStatus = std::expected<void, KernelError>;

inline std::unexpected<KernelError> kernel_fail(KernelError error) {
  return std::unexpected<KernelError>(std::move(error));
}

// Builders, one per variant.
KernelError io_error(std::string path, std::string message);
KernelError format_error(std::string message);
KernelError weight_shape_error(std::string name, Shape expected, Shape actual);
KernelError fbank_shape_error(std::uint64_t frames, std::uint64_t mels, std::uint64_t expected_mels);
KernelError no_frames_error();
KernelError waveform_shape_error(std::uint64_t n, std::uint64_t t, std::uint64_t len);
KernelError waveform_too_short_error(std::uint64_t t, std::uint64_t need);

// A shape as the error texts show it: "[80, 1, 251]", "[]" when empty.
std::string format_shape(const Shape& shape);

}  // namespace tessarine_kernels
