// Test-only generator of speaker-embedding network files with seeded random weights, and a direct
// double-precision forward pass that shares no code with the kernels.
//
//   GeneratedModel twin = make_resnet34_model({.seed = 2});
//   GeneratedModel q = make_resnet34_model({.int8 = true, .seed = 2});   // calibrated on the twin
//   std::vector<double> e = reference_resnet34(twin.weights, fbank.data(), frames);   // 256 values
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/segmentation_model.h"

namespace tessarine_kernels::test {

struct ResNetFixture {
  // Convolution weights as INT8 "_quantized" with per-channel "_scale" (weights dequantised in the
  // weights map), activation "_scale"/"_zero_point" for every convolution input calibrated by running
  // the twin (same seed) on a seeded clip.
  bool int8 = false;
  std::uint32_t seed = 1;
  bool input_scales = true;       // int8 only: the convolution inputs' quantisation
  bool pooling_tensors = true;    // int8 only: the five pooling tensors
  bool statistics_tensors = true; // int8 only: Concat_361, Concat_362, Gemm_363, Sub_364
  std::set<std::string> omit = {};
  std::map<std::string, std::vector<std::int64_t>> dims_override = {};
  // Extra initializers written as they are (name -> FLOAT values with dims).
  std::map<std::string, std::pair<std::vector<std::int64_t>, std::vector<float>>> extra_float = {};
  // Hand-set weights in place of the seeded ones (see make_spectral_resnet34_model).
  bool analytic = false;
};

GeneratedModel make_resnet34_model(const ResNetFixture& fixture);

// A speaker-embedding network with hand-set weights whose convolutions compute fixed spectral features of the
// voice rather than of the words: how far each filterbank band stands above the bands two below and two above it
// (the peaks resolved harmonics leave) and how far each band's level swings over time, pooled into their means.
// The embedding's first two values weigh those peaks against that swing in the bands around 250 to 830 Hz (the
// rest are 0): positive for a voice whose harmonics lie further apart than the frames resolve (the conversation
// generator's higher voice, about 250 Hz), negative for a low one (its lower voice, about 80 Hz), so clips of one
// generated voice lie closer to each other than to clips of the other voice, whatever either says.
// `int8` writes the quantised form, calibrated on filterbank-like frames and on frames as wide as real speech's.
//   write_file(dir / "resnet34_int8.onnx", make_spectral_resnet34_model(true).bytes);
GeneratedModel make_spectral_resnet34_model(bool int8 = false);

// Seeded filterbank-like frames: frames x 80 values.
std::vector<float> test_fbank(std::size_t frames, std::uint32_t seed);

// The f32 network (no quantisation) in double precision with the plain pooling: 256 values.
// When `ranges` is given, the largest magnitude of every named graph tensor is recorded into it.
std::vector<double> reference_resnet34(const std::map<std::string, std::vector<float>>& weights, const float* fbank,
                                       std::size_t frames, std::map<std::string, double>* ranges = nullptr);

}  // namespace tessarine_kernels::test
