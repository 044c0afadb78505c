// Display texts of every KernelError variant, exactly as callers show them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tessarine_kernels/error.h"

namespace tessarine_kernels {
namespace {

TEST(KernelErrorText, EveryVariantShowsItsFixedText) {
  struct Case {
    KernelError error;
    std::string text;
  };
  const std::vector<Case> cases = {
      {io_error("/m/a.onnx", "No such file or directory"), "failed to read /m/a.onnx: No such file or directory"},
      {format_error("ModelProto has no graph"), "not a usable tessarine kernel model: ModelProto has no graph"},
      {weight_shape_error("w", {2, 3}, {}), "weight w missing or has shape [], expected [2, 3]"},
      {weight_shape_error("w", {80, 1, 251}, {7}), "weight w missing or has shape [7], expected [80, 1, 251]"},
      {weight_shape_error("w_scale", {}, {}), "weight w_scale missing or has shape [], expected []"},
      {fbank_shape_error(12, 79, 80), "fbank must be T\xC3\x97" "80 (got T=12, mels=79)"},
      {no_frames_error(), "need at least 1 fbank frame"},
      {waveform_shape_error(2, 160000, 5), "waveform batch must be N\xC3\x97" "1\xC3\x97T (got n=2, t=160000, len=5)"},
      {waveform_too_short_error(100, 1251), "waveform too short for SincNet: T=100 (need >= 1251)"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.text(), c.text);
}

TEST(KernelErrorText, ShapesAreBracketedWithCommaAndBlank) {
  EXPECT_EQ(format_shape({}), "[]");
  EXPECT_EQ(format_shape({0}), "[0]");
  EXPECT_EQ(format_shape({18446744073709551615ull, 1}), "[18446744073709551615, 1]");
}

}  // namespace
}  // namespace tessarine_kernels
