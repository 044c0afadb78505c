// The ResNet34 speaker-embedding network: 80-band filterbank frames in, a 256-value speaker vector
// out. The topology is fixed in code; the file supplies the named weights and, for a quantised file,
// the quantisation of the activations, which the f32 path reproduces by fake quantisation.
//
//   KernelResult<ResNet34> net = load_resnet34_model("resnet34_int8.onnx");
//   KernelResult<std::vector<float>> e = resnet34_forward(*net, fbank, frames);   // frames x 80 values
//
// A batch of equally long clips goes step by step (x is N x 1 x 80 x T):
//   Tensor4 y = resnet34_stem(*net, x);
//   quantize_activations_i8(y, net->stages[0]);
//   Tensor4 z = resnet34_stages(*net, std::move(y));
//   std::vector<float> s = net->pool_int8 ? resnet34_pool_int8(z, i, z.w, net->pooling)
//                                         : statistics_pooling(z, i, z.w);
//   quantize_pooled_statistics(*net, s);
//   std::vector<float> e = embedding_layer(*net, s);
//
// A loaded network is read-only: any number of threads may run it at once.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tessarine_kernels/conv2d.h"
#include "tessarine_kernels/error.h"
#include "tessarine_kernels/onnx_init.h"

namespace tessarine_kernels {

// Filterbank bands per frame, statistics after pooling, and the embedding's size.
inline constexpr std::size_t kFbankBands = 80;
inline constexpr std::size_t kPooledStatistics = 5120;
inline constexpr std::size_t kEmbeddingSize = 256;

struct BasicBlock {
  Conv2dLayer conv1;
  Conv2dLayer conv2;
  std::optional<Conv2dLayer> shortcut;
};

// The graph tensors of the quantised statistics pooling.
struct PoolingQuant {
  ActivationQuant mul_350, mul_352, mul_353, add_357, add_358;
};

struct ResNet34 {
  Conv2dLayer stem;
  std::array<std::vector<BasicBlock>, 4> stages;  // 3, 4, 6 and 3 blocks
  std::vector<float> embedding_weight;            // 256 x 5120, row-major
  std::vector<float> embedding_weight_t;          // the same, 5120 x 256, for the product
  std::vector<float> embedding_bias;              // 256
  std::vector<float> mean_vector;                 // 256
  std::filesystem::path path;
  bool pool_int8 = false;  // all five pooling tensors found
  PoolingQuant pooling;
  std::optional<ActivationQuant> concat_361, concat_362, gemm_363;  // statistics quantisation
  std::optional<ActivationQuant> sub_364;                           // embedding quantisation
};

KernelResult<ResNet34> load_resnet34_model(const std::filesystem::path& path);
// The quantisation of graph tensor `name` from "<name>_scale" (a scalar) and "<name>_zero_point".
std::optional<ActivationQuant> read_tensor_qparams(const OnnxInitializers& inits, const std::string& name);

// fbank: frames x 80 values, frame-major.
KernelResult<std::vector<float>> resnet34_forward(const ResNet34& net, std::span<const float> fbank,
                                                  std::size_t frames);

// steps for a batch
Tensor4 resnet34_stem(const ResNet34& net, const Tensor4& x);
// ReLU in place, and the int8 copy for the first stage-1 convolution when it has input quantisation.
void quantize_activations_i8(Tensor4& x, const std::vector<BasicBlock>& stage1);
Tensor4 resnet34_stages(const ResNet34& net, Tensor4 x);
Tensor4 resnet34_stage(const std::vector<BasicBlock>& blocks, Tensor4 x, std::optional<ActivationQuant> successor);

// Long clips: above kTimeTileThreshold frames, resnet34_forward runs stem and stages over overlapping
// time tiles of kTimeTileFrames core frames, so memory stays bounded however long the clip is.
inline constexpr std::size_t kTimeTileThreshold = 2000;
inline constexpr std::size_t kTimeTileFrames = 1536;
// Input frames on either side that reach one stage-4 column, and the stages' total time stride,
// both from the layer table.
std::size_t resnet34_receptive_halo(const ResNet34& net);
std::size_t resnet34_time_stride(const ResNet34& net);
// Stem, ReLU (and prequantisation) and the four stages: the stage-4 output. With `tile_frames` > 0
// (a multiple of the time stride) the time axis runs in tiles of that many core frames plus a halo
// of the receptive field rounded up to the stride; only each tile's exact columns are kept.
Tensor4 resnet34_features(const ResNet34& net, const Tensor4& x, std::size_t tile_frames);

// pooling over the first min(max(count, 1), W) time steps of batch item b: 2560 means, then 2560
// standard deviations.
std::vector<float> statistics_pooling(const Tensor4& x, std::size_t b, std::size_t count);
std::vector<float> resnet34_pool_int8(const Tensor4& x, std::size_t b, std::size_t count, const PoolingQuant& q);
void quantize_pooled_statistics(const ResNet34& net, std::span<float> statistics);
std::vector<float> embedding_layer(const ResNet34& net, std::span<const float> statistics);

// Fake quantisation of one value: (min(127, max(-128, roundf(v / s) + zp)) - zp) x s.
float fake_quantize_value(float v, ActivationQuant q);

}  // namespace tessarine_kernels
