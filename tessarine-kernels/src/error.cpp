// Display texts and builders of KernelError. The texts are fixed: speaker diarization reports them as they are.
// Nothing here decides when an error happens; the readers and kernels do.
#include "tessarine_kernels/error.h"

#include <string>

namespace tessarine_kernels {

namespace {
// The multiplication sign of the shape texts, U+00D7 in UTF-8.
constexpr const char* kTimes = "\xC3\x97";
}  // namespace

// Dimensions keep their order, with a separator before each one but the first: {2, 3} gives "[2,
// 3]", and an empty shape gives "[]".
std::string format_shape(const Shape& shape) {
  std::string out = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(shape[i]);
  }
  out += "]";
  return out;
}

// Reads only the fields that the matching builder below fills for this kind, so a new kind needs
// both a builder and a case here.
std::string KernelError::text() const {
  switch (kind) {
    case KernelErrorKind::Io:
      return "failed to read " + path + ": " + message;
    case KernelErrorKind::Format:
      return "not a usable tessarine kernel model: " + message;
    case KernelErrorKind::WeightShape:
      // One text covers an absent weight and a wrong shape; an empty actual shape prints as "[]".
      return "weight " + name + " missing or has shape " + format_shape(actual) + ", expected " +
             format_shape(expected);
    case KernelErrorKind::FbankShape:
      // The std::string makes the first + a string concatenation, since two character pointers
      // cannot be added. Frames 200, mels 64 and expected 80 end in "T×80 (got T=200, mels=64)".
      return std::string("fbank must be T") + kTimes + std::to_string(expected_mels) +
             " (got T=" + std::to_string(frames) + ", mels=" + std::to_string(mels) + ")";
    case KernelErrorKind::NoFrames:
      return "need at least 1 fbank frame";
    case KernelErrorKind::WaveformShape:
      return std::string("waveform batch must be N") + kTimes + "1" + kTimes + "T (got n=" + std::to_string(n) +
             ", t=" + std::to_string(t) + ", len=" + std::to_string(len) + ")";
    case KernelErrorKind::WaveformTooShort:
      return "waveform too short for SincNet: T=" + std::to_string(t) + " (need >= " + std::to_string(need) + ")";
  }
  // Reached only when kind holds none of the values above; having no default label lets the
  // compiler warn about an unhandled one.
  return "unknown kernel error";
}

KernelError io_error(std::string path, std::string message) {
  KernelError e;
  e.kind = KernelErrorKind::Io;
  e.path = std::move(path);
  e.message = std::move(message);
  return e;
}

KernelError format_error(std::string message) {
  KernelError e;
  e.kind = KernelErrorKind::Format;
  e.message = std::move(message);
  return e;
}

// Both shapes have the same type, so swapped arguments still compile; expected comes first here,
// though the text prints actual first.
KernelError weight_shape_error(std::string name, Shape expected, Shape actual) {
  KernelError e;
  e.kind = KernelErrorKind::WeightShape;
  e.name = std::move(name);
  e.expected = std::move(expected);
  e.actual = std::move(actual);
  return e;
}

KernelError fbank_shape_error(std::uint64_t frames, std::uint64_t mels, std::uint64_t expected_mels) {
  KernelError e;
  e.kind = KernelErrorKind::FbankShape;
  e.frames = frames;
  e.mels = mels;
  e.expected_mels = expected_mels;
  return e;
}

KernelError no_frames_error() {
  KernelError e;
  e.kind = KernelErrorKind::NoFrames;
  return e;
}

// The three counts are stored unchecked, in the order the text prints them.
KernelError waveform_shape_error(std::uint64_t n, std::uint64_t t, std::uint64_t len) {
  KernelError e;
  e.kind = KernelErrorKind::WaveformShape;
  e.n = n;
  e.t = t;
  e.len = len;
  return e;
}

// The text words `need` as an inclusive minimum.
KernelError waveform_too_short_error(std::uint64_t t, std::uint64_t need) {
  KernelError e;
  e.kind = KernelErrorKind::WaveformTooShort;
  e.t = t;
  e.need = need;
  return e;
}

}  // namespace tessarine_kernels
