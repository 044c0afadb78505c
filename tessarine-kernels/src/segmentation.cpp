// The segmentation network: loading its weights by name and the forward pass (SincNet front, four
// bidirectional LSTM layers, three linear layers, log-softmax). The layer kernels live in
// sincnet.cpp, lstm.cpp and qlinear.cpp.
#include <cassert>
#include <cmath>
#include <limits>
#include <utility>

#include "tessarine_kernels/segmentation.h"
#include "tessarine_kernels/sincnet.h"

namespace tessarine_kernels {
namespace {

// Front shapes: 80 sinc filters of 251 taps at stride 10, then two convolutions of 5 taps to 60 channels.
constexpr std::size_t kSincFilters = 80;
constexpr std::size_t kSincTaps = 251;
constexpr std::size_t kSincStride = 10;
constexpr std::size_t kFrontChannels = 60;
constexpr std::size_t kFrontTaps = 5;
// Features per frame after each bidirectional LSTM layer, and the linear layers' widths.
constexpr std::size_t kLstmFeatures = 2 * kLstmHidden;
constexpr std::size_t kLinearWidth = 128;

struct LstmNames {
  const char* w;
  const char* r;
  const char* b;
  std::size_t input;
};
constexpr LstmNames kLstmLayers[4] = {
    {"onnx::LSTM_784", "onnx::LSTM_785", "onnx::LSTM_783", kFrontChannels},
    {"onnx::LSTM_827", "onnx::LSTM_828", "onnx::LSTM_826", kLstmFeatures},
    {"onnx::LSTM_870", "onnx::LSTM_871", "onnx::LSTM_869", kLstmFeatures},
    {"onnx::LSTM_913", "onnx::LSTM_914", "onnx::LSTM_912", kLstmFeatures},
};

// The four buffers a call takes from its thread and hands back: LSTM input, two LSTM outputs used in
// turn, and the window-major copy for the linear layers.
struct SegmentationScratch {
  std::vector<float> lstm_in;
  std::vector<float> lstm_a;
  std::vector<float> lstm_b;
  std::vector<float> rows;
};

void leaky_relu(std::vector<float>& values) {
  Tensor3 view{1, 1, values.size(), std::move(values)};
  leaky_relu_in_place(view);
  values = std::move(view.values);
}

// One window's way through the front, held by each thread between calls: the window, then two
// buffers that the stages use in turn. A batch goes through window by window, so these stay the size
// of one window (a few MB) instead of N of them: fresh memory of a whole batch's size costs more to
// touch than the front's arithmetic.
struct FrontScratch {
  Tensor3 window;
  Tensor3 conv;
  Tensor3 pooled;
};

// Conv, max-pool by three, instance norm and leaky ReLU: stages 1 and 2, from s.pooled to s.pooled.
void front_stage(FrontScratch& s, const std::vector<float>& weight, const std::vector<float>& bias,
                 const WeightIdentity& id, const std::vector<float>& norm_w, const std::vector<float>& norm_b) {
  conv1d_pool3_into(s.pooled, weight, bias, kFrontChannels, kFrontTaps, 1, &id, false, s.conv);
  std::swap(s.conv, s.pooled);
  instance_norm_leaky_relu(s.pooled, norm_w, norm_b);
}

// The front of one window of t samples; the [1, 60, F] features are left in s.pooled.
void front_window(const PowersetModel& model, const float* samples, std::size_t t, FrontScratch& s) {
  s.window.n = 1;
  s.window.c = 1;
  s.window.l = t;
  s.window.values.assign(samples, samples + t);
  instance_norm(s.window, model.input_norm_weight, model.input_norm_bias);
  conv1d_pool3_into(s.window, model.sinc_filters, {}, kSincFilters, kSincTaps, kSincStride, &model.sinc_id, true,
                    s.pooled);
  instance_norm_leaky_relu(s.pooled, model.norm0_weight, model.norm0_bias);
  front_stage(s, model.conv1_weight, model.conv1_bias, model.conv1_id, model.norm1_weight, model.norm1_bias);
  front_stage(s, model.conv2_weight, model.conv2_bias, model.conv2_id, model.norm2_weight, model.norm2_bias);
}

}  // namespace

std::size_t segmentation_frames(std::size_t t) {
  std::size_t l = (t - kSincTaps) / kSincStride + 1;
  l = (l - 3) / 3 + 1;
  for (int stage = 0; stage < 2; ++stage) l = (l - kFrontTaps + 1 - 3) / 3 + 1;
  return l;
}

void log_softmax_rows(std::span<float> rows) {
  for (std::size_t at = 0; at + kPowersetClasses <= rows.size(); at += kPowersetClasses) {
    float* x = rows.data() + at;
    float m = -std::numeric_limits<float>::infinity();
    for (std::size_t c = 0; c < kPowersetClasses; ++c) {
      if (x[c] > m) m = x[c];
    }
    float s = 0.0f;
    for (std::size_t c = 0; c < kPowersetClasses; ++c) s = s + std::exp(x[c] - m);
    const float shift = std::log(s) + m;
    for (std::size_t c = 0; c < kPowersetClasses; ++c) x[c] = x[c] - shift;
  }
}

KernelResult<PowersetModel> load_powerset_model(const std::filesystem::path& path) {
  pin_pool_threads_once();
  KernelResult<OnnxInitializers> inits = parse_onnx_model(path);
  if (!inits) return kernel_fail(std::move(inits.error()));

  PowersetModel model;
  for (std::size_t i = 0; i < 4; ++i) {
    const LstmNames& names = kLstmLayers[i];
    auto layer = load_lstm_weights(*inits, names.w, names.r, names.b, names.input);
    if (!layer) return kernel_fail(std::move(layer.error()));
    model.lstm[i] = std::move(*layer);
  }

  struct Part {
    std::vector<float>* target;
    const char* name;
    Shape shape;
  };
  const Part parts[] = {
      {&model.input_norm_weight, "ortshared_1_1_1_1_token_110", {1}},
      {&model.input_norm_bias, "ortshared_1_1_1_0_token_107", {1}},
      {&model.sinc_filters, "/sincnet/conv1d.0/Concat_2_output_0", {kSincFilters, 1, kSincTaps}},
      {&model.norm0_weight, "sincnet.norm1d.0.weight", {kSincFilters}},
      {&model.norm0_bias, "sincnet.norm1d.0.bias", {kSincFilters}},
      {&model.conv1_weight, "sincnet.conv1d.1.weight", {kFrontChannels, kSincFilters, kFrontTaps}},
      {&model.conv1_bias, "sincnet.conv1d.1.bias", {kFrontChannels}},
      {&model.norm1_weight, "sincnet.norm1d.1.weight", {kFrontChannels}},
      {&model.norm1_bias, "sincnet.norm1d.1.bias", {kFrontChannels}},
      {&model.conv2_weight, "sincnet.conv1d.2.weight", {kFrontChannels, kFrontChannels, kFrontTaps}},
      {&model.conv2_bias, "sincnet.conv1d.2.bias", {kFrontChannels}},
      {&model.norm2_weight, "sincnet.norm1d.2.weight", {kFrontChannels}},
      {&model.norm2_bias, "sincnet.norm1d.2.bias", {kFrontChannels}},
  };
  for (const Part& part : parts) {
    auto values = get_initializer(*inits, part.name, part.shape);
    if (!values) return kernel_fail(std::move(values.error()));
    *part.target = std::move(*values);
  }

  struct Linear {
    QLinear* target;
    const char* weight;
    const char* bias;
    std::size_t in, out;
  };
  const Linear linears[] = {
      {&model.linear0, "onnx::MatMul_915", "linear.0.bias", kLstmFeatures, kLinearWidth},
      {&model.linear1, "onnx::MatMul_916", "linear.1.bias", kLinearWidth, kLinearWidth},
      {&model.classifier, "onnx::MatMul_917", "ortshared_1_1_7_0_token_109", kLinearWidth, kPowersetClasses},
  };
  for (const Linear& linear : linears) {
    auto layer = build_qlinear(*inits, linear.weight, linear.bias, linear.in, linear.out);
    if (!layer) return kernel_fail(std::move(layer.error()));
    *linear.target = std::move(*layer);
  }
  return model;
}

KernelResult<SegmentationOutput> segmentation_forward(const PowersetModel& model, std::span<const float> samples,
                                                      std::size_t n, std::size_t t) {
  std::size_t expected = 0;
  if (n == 0 || t == 0 || __builtin_mul_overflow(n, t, &expected) || samples.size() != expected) {
    return kernel_fail(waveform_shape_error(n, t, samples.size()));
  }
  if (t < kMinWindowSamples) return kernel_fail(waveform_too_short_error(t, kMinWindowSamples));

  const std::size_t frames = segmentation_frames(t);
  thread_local SegmentationScratch kept;
  SegmentationScratch scratch = std::exchange(kept, {});
  thread_local FrontScratch front_kept;
  FrontScratch front = std::exchange(front_kept, {});
  scratch.lstm_in.resize(frames * n * kFrontChannels);
  for (std::size_t i = 0; i < n; ++i) {
    front_window(model, samples.data() + i * t, t, front);
    for (std::size_t c = 0; c < kFrontChannels; ++c) {
      const float* row = front.pooled.row(0, c);
      for (std::size_t f = 0; f < frames; ++f) scratch.lstm_in[(f * n + i) * kFrontChannels + c] = row[f];
    }
  }
  assert(front.pooled.l == frames);
  front_kept = std::move(front);

  const std::size_t lstm_values = frames * n * kLstmFeatures;
  scratch.lstm_a.resize(lstm_values);
  scratch.lstm_b.resize(lstm_values);
  bilstm_forward(model.lstm[0], std::span(scratch.lstm_in.data(), frames * n * kFrontChannels), frames, n,
                 std::span(scratch.lstm_a.data(), lstm_values));
  std::vector<float>* in = &scratch.lstm_a;
  std::vector<float>* out = &scratch.lstm_b;
  for (std::size_t layer = 1; layer < 4; ++layer) {
    bilstm_forward(model.lstm[layer], std::span(in->data(), lstm_values), frames, n,
                   std::span(out->data(), lstm_values));
    std::swap(in, out);
  }

  scratch.rows.resize(lstm_values);
  for (std::size_t f = 0; f < frames; ++f)
    for (std::size_t i = 0; i < n; ++i)
      std::copy_n(in->data() + (f * n + i) * kLstmFeatures, kLstmFeatures,
                  scratch.rows.data() + (i * frames + f) * kLstmFeatures);

  // The two hidden layers' outputs go into the LSTM buffers, which are free by now.
  std::vector<float>& hidden0 = scratch.lstm_a;
  std::vector<float>& hidden1 = scratch.lstm_b;
  qlinear_forward_into(model.linear0, std::span(scratch.rows.data(), lstm_values), n, frames, hidden0);
  leaky_relu(hidden0);
  qlinear_forward_into(model.linear1, hidden0, n, frames, hidden1);
  leaky_relu(hidden1);
  SegmentationOutput result{qlinear_forward(model.classifier, hidden1, n, frames), frames};
  kept = std::move(scratch);
  log_softmax_rows(result.log_probs);
  return result;
}

}  // namespace tessarine_kernels
