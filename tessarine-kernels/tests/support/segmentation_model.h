// Test-only generator of segmentation-network files with seeded random weights, and a direct
// double-precision forward pass of the network that shares no code with the kernels.
//
//   GeneratedModel m = make_segmentation_model({.int8 = true, .seed = 3});
//   write_file(dir.path() / "seg.onnx", m.bytes);
//   std::vector<double> ref = reference_segmentation(m.weights, samples.data(), t);   // F x 7
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace tessarine_kernels::test {

struct SegmentationFixture {
  // LSTM W and R and the three linear weights stored as INT8 "_quantized" with "_scale" and
  // "_zero_point"; the twin (int8 = false, same seed) holds the same values dequantised as FLOAT.
  bool int8 = false;
  std::uint32_t seed = 1;
  // Linear weights with one scale per output (else one for the matrix).
  bool per_output_linear_scales = true;
  // The first LSTM layer's W stored only as "_quantized" [2, 60, 512] with scale [2, 512].
  bool first_w_input_major = false;
  // A zero point of 1 in the first layer's int8 R (its int8 parts must then be dropped).
  bool first_r_nonzero_zero_point = false;
  // Broken files: tensors left out, and tensors written with other dims (same value count or not).
  std::set<std::string> omit = {};
  std::map<std::string, std::vector<std::int64_t>> dims_override = {};
  // Hand-set weights in place of the seeded ones (see make_speech_marking_segmentation_model).
  bool analytic = false;
};

struct GeneratedModel {
  std::string bytes;
  // Every weight by its network name in the dims the network asks for, as the network must use it
  // (dequantised where the file holds int8).
  std::map<std::string, std::vector<float>> weights;
};

GeneratedModel make_segmentation_model(const SegmentationFixture& fixture);

// A segmentation network with hand-set weights that marks every frame loud after its front (relative to the
// window: the front normalises each window) as local speaker 0 and every quiet frame as no speech. `int8` writes
// the quantised form, whose levels hold these weights exactly.
//   write_file(dir / "powerset_int8.onnx", make_speech_marking_segmentation_model(true).bytes);
GeneratedModel make_speech_marking_segmentation_model(bool int8 = false);

// Seeded audio-like samples in [-1, 1]: a few tones and noise.
std::vector<float> test_waveform(std::size_t count, std::uint32_t seed);

// The network's forward pass on one window in double precision: F rows of 7 log-probabilities.
std::vector<double> reference_segmentation(const std::map<std::string, std::vector<float>>& weights,
                                           const float* samples, std::size_t t);

}  // namespace tessarine_kernels::test
