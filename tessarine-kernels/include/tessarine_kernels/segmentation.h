// The segmentation network: 16 kHz windows in, per-frame log-probabilities of the seven powerset
// classes out. The layers are fixed in code; their weights come from the model file by name.
//
//   KernelResult<PowersetModel> model = load_powerset_model("powerset_int8.onnx");
//   KernelResult<SegmentationOutput> out = segmentation_forward(*model, samples, windows, t);
//   // out->log_probs: windows x out->frames rows of kPowersetClasses values
//
// A loaded model is read-only: any number of threads may run it at once.
#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <vector>

#include "tessarine_kernels/error.h"
#include "tessarine_kernels/gemm.h"
#include "tessarine_kernels/lstm.h"
#include "tessarine_kernels/qlinear.h"

namespace tessarine_kernels {

// Classes of the output rows, and the shortest window the front accepts (one output frame).
inline constexpr std::size_t kPowersetClasses = 7;
inline constexpr std::size_t kMinWindowSamples = 1251;

struct PowersetModel {
  std::vector<float> input_norm_weight;  // [1]
  std::vector<float> input_norm_bias;    // [1]
  std::vector<float> sinc_filters;       // [80, 1, 251]
  std::vector<float> norm0_weight, norm0_bias;
  std::vector<float> conv1_weight, conv1_bias;  // [60, 80, 5], [60]
  std::vector<float> norm1_weight, norm1_bias;
  std::vector<float> conv2_weight, conv2_bias;  // [60, 60, 5], [60]
  std::vector<float> norm2_weight, norm2_bias;
  WeightIdentity sinc_id, conv1_id, conv2_id;
  BiLstmLayer lstm[4];
  QLinear linear0;     // 256 -> 128
  QLinear linear1;     // 128 -> 128
  QLinear classifier;  // 128 -> 7
};

struct SegmentationOutput {
  std::vector<float> log_probs;  // windows x frames x kPowersetClasses, window after window
  std::size_t frames = 0;
};

KernelResult<PowersetModel> load_powerset_model(const std::filesystem::path& path);

// samples: `n` windows of `t` samples each, window after window.
KernelResult<SegmentationOutput> segmentation_forward(const PowersetModel& model, std::span<const float> samples,
                                                      std::size_t n, std::size_t t);

// Frames of output for a window of t >= kMinWindowSamples samples.
std::size_t segmentation_frames(std::size_t t);
// Each row of 7 values becomes log-probabilities: x - (log(sum exp(x - m)) + m), m its largest value.
void log_softmax_rows(std::span<float> rows);

}  // namespace tessarine_kernels
