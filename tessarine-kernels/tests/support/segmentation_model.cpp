// The segmentation-network generator and its double-precision reference forward pass.
#include "support/segmentation_model.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "support/onnx_writer.h"

namespace tessarine_kernels::test {
namespace {

constexpr std::int64_t kH = 128;
constexpr std::int64_t kG = 4 * kH;

struct Lcg {
  std::uint32_t state;
  explicit Lcg(std::uint32_t seed) : state(seed * 2654435761u + 12345u) {}
  // Uniform in [-1, 1).
  float next() {
    state = state * 1664525u + 1013904223u;
    return static_cast<float>(state >> 8) / static_cast<float>(1u << 23) - 1.0f;
  }
};

std::int64_t count_of(const std::vector<std::int64_t>& dims) {
  std::int64_t n = 1;
  for (std::int64_t d : dims) n *= d;
  return n;
}

struct Entry {
  std::string name;
  std::vector<std::int64_t> dims;
  float scale;   // spread of the random values
  float offset;  // added to each value (norm weights around 1)
};

// The network's table: names, dims and the spread of their random values (1 / sqrt(fan-in)).
std::vector<Entry> network_entries() {
  const auto inv_sqrt = [](double fan_in) { return static_cast<float>(1.0 / std::sqrt(fan_in)); };
  std::vector<Entry> e = {
      {"ortshared_1_1_1_1_token_110", {1}, 0.1f, 1.0f},
      {"ortshared_1_1_1_0_token_107", {1}, 0.05f, 0.0f},
      {"/sincnet/conv1d.0/Concat_2_output_0", {80, 1, 251}, inv_sqrt(251), 0.0f},
      {"sincnet.norm1d.0.weight", {80}, 0.2f, 1.0f},
      {"sincnet.norm1d.0.bias", {80}, 0.1f, 0.0f},
      {"sincnet.conv1d.1.weight", {60, 80, 5}, inv_sqrt(400), 0.0f},
      {"sincnet.conv1d.1.bias", {60}, 0.1f, 0.0f},
      {"sincnet.norm1d.1.weight", {60}, 0.2f, 1.0f},
      {"sincnet.norm1d.1.bias", {60}, 0.1f, 0.0f},
      {"sincnet.conv1d.2.weight", {60, 60, 5}, inv_sqrt(300), 0.0f},
      {"sincnet.conv1d.2.bias", {60}, 0.1f, 0.0f},
      {"sincnet.norm1d.2.weight", {60}, 0.2f, 1.0f},
      {"sincnet.norm1d.2.bias", {60}, 0.1f, 0.0f},
  };
  const char* lstm[4][3] = {{"onnx::LSTM_784", "onnx::LSTM_785", "onnx::LSTM_783"},
                            {"onnx::LSTM_827", "onnx::LSTM_828", "onnx::LSTM_826"},
                            {"onnx::LSTM_870", "onnx::LSTM_871", "onnx::LSTM_869"},
                            {"onnx::LSTM_913", "onnx::LSTM_914", "onnx::LSTM_912"}};
  for (int l = 0; l < 4; ++l) {
    const std::int64_t in = l == 0 ? 60 : 256;
    e.push_back({lstm[l][0], {2, kG, in}, inv_sqrt(in), 0.0f});
    e.push_back({lstm[l][1], {2, kG, kH}, inv_sqrt(kH), 0.0f});
    e.push_back({lstm[l][2], {2, 2 * kG}, 0.1f, 0.0f});
  }
  e.push_back({"onnx::MatMul_915", {256, 128}, inv_sqrt(256), 0.0f});
  e.push_back({"linear.0.bias", {128}, 0.1f, 0.0f});
  e.push_back({"onnx::MatMul_916", {128, 128}, inv_sqrt(128), 0.0f});
  e.push_back({"linear.1.bias", {128}, 0.1f, 0.0f});
  e.push_back({"onnx::MatMul_917", {128, 7}, inv_sqrt(128), 0.0f});
  e.push_back({"ortshared_1_1_7_0_token_109", {7}, 0.1f, 0.0f});
  return e;
}

bool quantized_in_int8_file(const std::string& name) {
  return name.rfind("onnx::MatMul_", 0) == 0 ||
         (name.rfind("onnx::LSTM_", 0) == 0 && name != "onnx::LSTM_783" && name != "onnx::LSTM_826" &&
          name != "onnx::LSTM_869" && name != "onnx::LSTM_912");
}

// Symmetric int8 values of `values` grouped by `group_of(i)`, one scale per group; `values` becomes
// the dequantised values.
std::pair<std::vector<std::int8_t>, std::vector<float>> quantize_groups(std::vector<float>& values,
                                                                       std::size_t groups,
                                                                       std::size_t (*group_of)(std::size_t,
                                                                                               std::size_t),
                                                                       std::size_t param) {
  std::vector<float> peak(groups, 0.0f);
  for (std::size_t i = 0; i < values.size(); ++i) {
    peak[group_of(i, param)] = std::max(peak[group_of(i, param)], std::fabs(values[i]));
  }
  std::vector<float> scale(groups);
  for (std::size_t g = 0; g < groups; ++g) scale[g] = peak[g] > 0.0f ? peak[g] / 127.0f : 1.0f;
  std::vector<std::int8_t> q(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    const float s = scale[group_of(i, param)];
    const float level = std::clamp(std::nearbyint(values[i] / s), -127.0f, 127.0f);
    q[i] = static_cast<std::int8_t>(level);
    values[i] = static_cast<float>(q[i]) * s;
  }
  return {q, scale};
}

// A trained network's sinc filters are band-pass filters, even about their centre tap: each filter's second
// half becomes the mirror of its first.
void mirror_filters(std::vector<float>& values, std::size_t taps) {
  for (std::size_t f = 0; f + taps <= values.size(); f += taps) {
    for (std::size_t j = 0; j < taps / 2; ++j) values[f + taps - 1 - j] = values[f + j];
  }
}

std::size_t whole(std::size_t, std::size_t) { return 0; }
std::size_t row_of(std::size_t i, std::size_t cols) { return i / cols; }      // [rows, cols]: per row
std::size_t column_of(std::size_t i, std::size_t cols) { return i % cols; }  // [rows, cols]: per column

// Hand-set weights: the front keeps one channel, the peak amplitude over about 17 ms (|x| max-pooled, averaged,
// normalised per window); the first LSTM layer turns it into +-1 around a loudness threshold and smooths it, the
// others pass on the sign of both directions' sum, and the linear layers make it the log-odds of class 1 (local
// speaker 0) against class 0 (no speech).
// The earlier norms lift the level above 0, so the leaky activations pass it unchanged (each norm removes the
// lift again); the last one sets quiet frames about one deviation below the window's mean level below 0.
constexpr float kAboveZero = 4.0f;
constexpr float kLoudShift = 1.0f;
constexpr float kLoudThreshold = 0.3f;  // on the shifted level
constexpr float kGateOpen = 8.0f;       // sigmoid(8) ~ 1, sigmoid(-8) ~ 0
// The first layer's cells keep 0.85 of their state each frame, so each direction crosses over about 4 frames
// after a change; the next layer adds the two directions, which bridges quiet gaps shorter than about 8 frames
// (between words) and drops loud blips as short, while a stretch's edges stay where they were.
constexpr float kRemember = 1.7346f;  // logit(0.85)

std::vector<float> analytic_segmentation_values(const Entry& e) {
  std::vector<float> v(static_cast<std::size_t>(count_of(e.dims)), 0.0f);
  // The cell input g of unit 0 in both directions reads input 0 (and, above the first layer, input kH too: unit 0
  // of the backward direction).
  const auto lstm_unit0 = [&](float input_weight, std::size_t in, bool both_directions_in) {
    for (std::size_t d = 0; d < 2; ++d) {
      v[(d * kG + 3 * kH) * in] = input_weight;
      if (both_directions_in) v[(d * kG + 3 * kH) * in + kH] = input_weight;
    }
  };
  const std::string& n = e.name;
  if (n == "ortshared_1_1_1_1_token_110") v[0] = 1.0f;
  else if (n == "/sincnet/conv1d.0/Concat_2_output_0") v[125] = 1.0f;  // channel 0 passes the waveform
  else if (n == "sincnet.norm1d.0.weight" || n == "sincnet.norm1d.1.weight" || n == "sincnet.norm1d.2.weight") v[0] = 1.0f;
  else if (n == "sincnet.norm1d.0.bias" || n == "sincnet.norm1d.1.bias") v[0] = kAboveZero;
  else if (n == "sincnet.norm1d.2.bias") v[0] = kLoudShift;
  else if (n == "sincnet.conv1d.1.weight" || n == "sincnet.conv1d.2.weight") std::fill(v.begin(), v.begin() + 5, 0.2f);
  else if (n == "onnx::LSTM_784") lstm_unit0(kGateOpen, 60, false);
  else if (n == "onnx::LSTM_827" || n == "onnx::LSTM_870" || n == "onnx::LSTM_913") lstm_unit0(2.0f, 256, true);
  else if (n == "onnx::LSTM_783" || n == "onnx::LSTM_826" || n == "onnx::LSTM_869" || n == "onnx::LSTM_912") {
    // Unit 0 of both directions: input and output gates open; the forget gate keeps 0.85 in the first layer and
    // is shut above it, where h = tanh(tanh(g)).
    const bool first = n == "onnx::LSTM_783";
    const float g_bias = first ? -kGateOpen * kLoudThreshold : 0.0f;
    for (std::size_t d = 0; d < 2; ++d) {
      v[d * 2 * kG + 0] = kGateOpen;
      v[d * 2 * kG + kH] = kGateOpen;
      v[d * 2 * kG + 2 * kH] = first ? kRemember : -kGateOpen;
      v[d * 2 * kG + 3 * kH] = g_bias;
    }
  } else if (n == "onnx::MatMul_915") {
    v[0] = 4.0f;   // loud
    v[1] = -4.0f;  // quiet
  } else if (n == "onnx::MatMul_916") {
    v[0] = 1.0f;
    v[128 + 1] = 1.0f;
  } else if (n == "onnx::MatMul_917") {
    v[0 * 7 + 1] = 2.0f;
    v[1 * 7 + 0] = 2.0f;
  } else if (n == "ortshared_1_1_7_0_token_109") {
    for (std::size_t k = 2; k < 7; ++k) v[k] = -4.0f;  // no overlap, no other speaker
  }
  return v;
}

}  // namespace

GeneratedModel make_speech_marking_segmentation_model(bool int8) {
  return make_segmentation_model({.int8 = int8, .analytic = true});
}

GeneratedModel make_segmentation_model(const SegmentationFixture& fixture) {
  Lcg rng(fixture.seed);
  GeneratedModel out;
  std::vector<std::string> tensors;
  const auto add = [&](const std::string& name, std::string bytes_of_tensor) {
    if (!fixture.omit.contains(name)) tensors.push_back(std::move(bytes_of_tensor));
  };
  const auto dims_for = [&](const std::string& name, const std::vector<std::int64_t>& dims) {
    auto it = fixture.dims_override.find(name);
    return it == fixture.dims_override.end() ? dims : it->second;
  };
  const auto values_for = [&](const std::string& name, std::vector<float> values) {
    auto it = fixture.dims_override.find(name);
    if (it != fixture.dims_override.end()) values.resize(static_cast<std::size_t>(count_of(it->second)), 0.5f);
    return values;
  };

  for (const Entry& e : network_entries()) {
    std::vector<float> values(static_cast<std::size_t>(count_of(e.dims)));
    for (float& v : values) v = e.offset + e.scale * rng.next();
    if (e.name == "/sincnet/conv1d.0/Concat_2_output_0") mirror_filters(values, static_cast<std::size_t>(e.dims[2]));
    if (fixture.analytic) values = analytic_segmentation_values(e);
    if (!fixture.int8 || !quantized_in_int8_file(e.name)) {
      out.weights[e.name] = values;
      add(e.name, float_tensor(e.name, dims_for(e.name, e.dims), values_for(e.name, values)));
      continue;
    }
    const std::string qname = e.name + "_quantized";
    std::vector<std::int8_t> q;
    std::vector<float> scale;
    std::vector<std::int64_t> scale_dims;
    std::vector<std::int64_t> q_dims = e.dims;
    if (e.dims.size() == 2) {  // MatMul [in, out]
      if (fixture.per_output_linear_scales) {
        std::tie(q, scale) = quantize_groups(values, e.dims[1], column_of, e.dims[1]);
        scale_dims = {e.dims[1]};
      } else {
        std::tie(q, scale) = quantize_groups(values, 1, whole, 0);
      }
    } else {  // LSTM [2, 512, n]: one scale per direction and gate row
      std::tie(q, scale) = quantize_groups(values, 2 * kG, row_of, e.dims[2]);
      scale_dims = {2, kG};
    }
    out.weights[e.name] = values;
    std::vector<std::int8_t> zero(scale.size(), 0);
    if (fixture.first_r_nonzero_zero_point && e.name == "onnx::LSTM_785") zero[0] = 1;
    const bool input_major = fixture.first_w_input_major && e.name == "onnx::LSTM_784";
    if (input_major) {  // [2, 512, 60] -> [2, 60, 512]
      const std::size_t n = e.dims[2];
      std::vector<std::int8_t> t(q.size());
      for (std::size_t d = 0; d < 2; ++d)
        for (std::size_t g = 0; g < kG; ++g)
          for (std::size_t k = 0; k < n; ++k) t[(d * n + k) * kG + g] = q[(d * kG + g) * n + k];
      q = std::move(t);
      q_dims = {2, e.dims[2], kG};
    }
    const std::vector<std::int64_t> zero_dims = scale_dims;
    add(qname, int8_tensor(qname, dims_for(qname, q_dims), q));
    add(e.name + "_scale", float_tensor(e.name + "_scale", scale_dims, scale));
    add(e.name + "_zero_point", int8_tensor(e.name + "_zero_point", zero_dims, zero));
  }
  out.bytes = model_with(tensors);
  return out;
}

std::vector<float> test_waveform(std::size_t count, std::uint32_t seed) {
  Lcg rng(seed);
  std::vector<float> out(count);
  const double f1 = 180.0 + 20.0 * (seed % 7), f2 = 1250.0 + 50.0 * (seed % 5);
  for (std::size_t i = 0; i < count; ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    const double envelope = 0.5 + 0.5 * std::sin(2.0 * M_PI * 1.3 * t);
    const double v = envelope * (0.5 * std::sin(2.0 * M_PI * f1 * t) + 0.2 * std::sin(2.0 * M_PI * f2 * t)) +
                     0.1 * rng.next();
    out[i] = static_cast<float>(v);
  }
  return out;
}

namespace {

using Signal = std::vector<std::vector<double>>;  // [channel][time]

const std::vector<float>& weight(const std::map<std::string, std::vector<float>>& w, const std::string& name) {
  auto it = w.find(name);
  if (it == w.end()) throw std::runtime_error("reference needs " + name);
  return it->second;
}

Signal conv(const Signal& x, const std::vector<float>& w, const std::vector<float>* bias, std::size_t cout,
            std::size_t k, std::size_t stride) {
  const std::size_t cin = x.size(), len = (x[0].size() - k) / stride + 1;
  Signal y(cout, std::vector<double>(len, 0.0));
  for (std::size_t o = 0; o < cout; ++o) {
    for (std::size_t t = 0; t < len; ++t) {
      double sum = bias ? (*bias)[o] : 0.0;
      for (std::size_t c = 0; c < cin; ++c)
        for (std::size_t j = 0; j < k; ++j) sum += static_cast<double>(w[(o * cin + c) * k + j]) * x[c][t * stride + j];
      y[o][t] = sum;
    }
  }
  return y;
}

Signal pool3(const Signal& x) {
  Signal y(x.size());
  for (std::size_t c = 0; c < x.size(); ++c) {
    const std::size_t len = (x[c].size() - 3) / 3 + 1;
    y[c].resize(len);
    for (std::size_t i = 0; i < len; ++i) y[c][i] = std::max({x[c][3 * i], x[c][3 * i + 1], x[c][3 * i + 2]});
  }
  return y;
}

void norm(Signal& x, const std::vector<float>& scale, const std::vector<float>& shift) {
  for (std::size_t c = 0; c < x.size(); ++c) {
    double mean = 0.0, var = 0.0;
    for (double v : x[c]) mean += v;
    mean /= static_cast<double>(x[c].size());
    for (double v : x[c]) var += (v - mean) * (v - mean);
    var /= static_cast<double>(x[c].size());
    const double inv = 1.0 / std::sqrt(var + 1e-5);
    for (double& v : x[c]) v = (v - mean) * inv * scale[c] + shift[c];
  }
}

double leaky(double v) { return v < 0.0 ? v * 0.01 : v; }
void leaky_all(Signal& x) {
  for (auto& row : x)
    for (double& v : row) v = leaky(v);
}

double sigmoid(double v) { return 1.0 / (1.0 + std::exp(-v)); }

// One bidirectional layer over frames x[t][k] (one window): returns [t][2H].
std::vector<std::vector<double>> bilstm(const std::vector<std::vector<double>>& x, const std::vector<float>& w,
                                        const std::vector<float>& r, const std::vector<float>& b) {
  const std::size_t steps = x.size(), in = x[0].size();
  std::vector<std::vector<double>> y(steps, std::vector<double>(2 * kH, 0.0));
  for (std::size_t d = 0; d < 2; ++d) {
    std::vector<double> h(kH, 0.0), c(kH, 0.0), gates(kG);
    for (std::size_t s = 0; s < steps; ++s) {
      const std::size_t t = d == 0 ? s : steps - 1 - s;
      for (std::size_t g = 0; g < kG; ++g) {
        double sum = static_cast<double>(b[d * 2 * kG + g]) + b[d * 2 * kG + kG + g];
        for (std::size_t k = 0; k < in; ++k) sum += static_cast<double>(w[(d * kG + g) * in + k]) * x[t][k];
        for (std::size_t k = 0; k < kH; ++k) sum += static_cast<double>(r[(d * kG + g) * kH + k]) * h[k];
        gates[g] = sum;
      }
      for (std::size_t j = 0; j < kH; ++j) {
        const double i = sigmoid(gates[j]), o = sigmoid(gates[kH + j]), f = sigmoid(gates[2 * kH + j]);
        const double g = std::tanh(gates[3 * kH + j]);
        c[j] = f * c[j] + i * g;
        h[j] = std::tanh(c[j]) * o;
        y[t][d * kH + j] = h[j];
      }
    }
  }
  return y;
}

std::vector<std::vector<double>> linear(const std::vector<std::vector<double>>& x, const std::vector<float>& w,
                                        const std::vector<float>& bias, std::size_t out, bool relu) {
  std::vector<std::vector<double>> y(x.size(), std::vector<double>(out));
  const std::size_t in = x[0].size();
  for (std::size_t t = 0; t < x.size(); ++t) {
    for (std::size_t o = 0; o < out; ++o) {
      double sum = bias[o];
      for (std::size_t k = 0; k < in; ++k) sum += static_cast<double>(w[k * out + o]) * x[t][k];
      y[t][o] = relu ? leaky(sum) : sum;
    }
  }
  return y;
}

}  // namespace

std::vector<double> reference_segmentation(const std::map<std::string, std::vector<float>>& w, const float* samples,
                                           std::size_t t) {
  Signal x(1, std::vector<double>(samples, samples + t));
  norm(x, weight(w, "ortshared_1_1_1_1_token_110"), weight(w, "ortshared_1_1_1_0_token_107"));
  x = conv(x, weight(w, "/sincnet/conv1d.0/Concat_2_output_0"), nullptr, 80, 251, 10);
  for (auto& row : x)
    for (double& v : row) v = std::fabs(v);
  x = pool3(x);
  norm(x, weight(w, "sincnet.norm1d.0.weight"), weight(w, "sincnet.norm1d.0.bias"));
  leaky_all(x);
  for (int stage = 1; stage <= 2; ++stage) {
    const std::string p = "sincnet.conv1d." + std::to_string(stage);
    x = conv(x, weight(w, p + ".weight"), &weight(w, p + ".bias"), 60, 5, 1);
    x = pool3(x);
    const std::string q = "sincnet.norm1d." + std::to_string(stage);
    norm(x, weight(w, q + ".weight"), weight(w, q + ".bias"));
    leaky_all(x);
  }
  const std::size_t frames = x[0].size();
  std::vector<std::vector<double>> seq(frames, std::vector<double>(60));
  for (std::size_t f = 0; f < frames; ++f)
    for (std::size_t c = 0; c < 60; ++c) seq[f][c] = x[c][f];
  const char* lstm[4][3] = {{"onnx::LSTM_784", "onnx::LSTM_785", "onnx::LSTM_783"},
                            {"onnx::LSTM_827", "onnx::LSTM_828", "onnx::LSTM_826"},
                            {"onnx::LSTM_870", "onnx::LSTM_871", "onnx::LSTM_869"},
                            {"onnx::LSTM_913", "onnx::LSTM_914", "onnx::LSTM_912"}};
  for (auto& names : lstm) seq = bilstm(seq, weight(w, names[0]), weight(w, names[1]), weight(w, names[2]));
  seq = linear(seq, weight(w, "onnx::MatMul_915"), weight(w, "linear.0.bias"), 128, true);
  seq = linear(seq, weight(w, "onnx::MatMul_916"), weight(w, "linear.1.bias"), 128, true);
  seq = linear(seq, weight(w, "onnx::MatMul_917"), weight(w, "ortshared_1_1_7_0_token_109"), 7, false);
  std::vector<double> out;
  for (const auto& row : seq) {
    const double m = *std::max_element(row.begin(), row.end());
    double s = 0.0;
    for (double v : row) s += std::exp(v - m);
    for (double v : row) out.push_back(v - (std::log(s) + m));
  }
  return out;
}

}  // namespace tessarine_kernels::test
