// The speaker-embedding network generator, its calibration, and its double-precision reference.
#include "support/resnet34_model.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "support/onnx_writer.h"

namespace tessarine_kernels::test {
namespace {

struct Conv {
  int weight;  // onnx::Conv_<weight>, bias <weight + 1>
  std::int64_t out, in, k, stride;
  std::string input;  // empty for the stem
};

// The 36 convolutions: stem, then per stage conv1/conv2(/shortcut) per block.
std::vector<Conv> conv_table() {
  std::vector<Conv> t;
  int id = 367;
  int input = 3;
  const auto next_input = [&input] { return "input." + std::to_string(input); };
  t.push_back({id, 32, 1, 3, 1, ""});
  id += 3;
  const std::int64_t widths[4] = {32, 64, 128, 256};
  const int blocks[4] = {3, 4, 6, 3};
  std::int64_t in = 32;
  for (int s = 0; s < 4; ++s) {
    for (int b = 0; b < blocks[s]; ++b) {
      const bool down = s > 0 && b == 0;
      const std::string block_input = next_input();
      t.push_back({id, widths[s], in, 3, down ? 2 : 1, block_input});
      id += 3;
      input += 8;
      t.push_back({id, widths[s], widths[s], 3, 1, next_input()});
      id += 3;
      input += 8;
      if (down) {
        t.push_back({id, widths[s], in, 1, 2, block_input});
        id += 3;
        input += 4;
      }
      in = widths[s];
    }
  }
  return t;
}

struct Lcg {
  std::uint32_t state;
  explicit Lcg(std::uint32_t seed) : state(seed * 2246822519u + 7u) {}
  float next() {
    state = state * 1664525u + 1013904223u;
    return static_cast<float>(state >> 8) / static_cast<float>(1u << 23) - 1.0f;
  }
};

using Image = std::vector<double>;  // [C][H][W]

struct Act {
  std::size_t c, h, w;
  Image v;
};

Act conv(const Act& x, const std::vector<float>& w, const std::vector<float>& b, const Conv& cv) {
  const std::size_t k = cv.k, s = cv.stride, pad = k == 1 ? 0 : 1;
  const std::size_t ho = (x.h + 2 * pad - k) / s + 1, wo = (x.w + 2 * pad - k) / s + 1;
  Act y{static_cast<std::size_t>(cv.out), ho, wo, Image(cv.out * ho * wo)};
  for (std::size_t o = 0; o < static_cast<std::size_t>(cv.out); ++o) {
    double* out = y.v.data() + o * ho * wo;
    std::fill(out, out + ho * wo, static_cast<double>(b[o]));
    for (std::size_t ci = 0; ci < x.c; ++ci)
      for (std::size_t kh = 0; kh < k; ++kh)
        for (std::size_t kw = 0; kw < k; ++kw) {
          const double wv = w[((o * x.c + ci) * k + kh) * k + kw];
          for (std::size_t oh = 0; oh < ho; ++oh) {
            const long ih = static_cast<long>(oh * s + kh) - static_cast<long>(pad);
            if (ih < 0 || ih >= static_cast<long>(x.h)) continue;
            const double* row = x.v.data() + (ci * x.h + ih) * x.w;
            for (std::size_t ow = 0; ow < wo; ++ow) {
              const long iw = static_cast<long>(ow * s + kw) - static_cast<long>(pad);
              if (iw >= 0 && iw < static_cast<long>(x.w)) out[oh * wo + ow] += wv * row[iw];
            }
          }
        }
  }
  return y;
}

void relu(Act& x) {
  for (double& v : x.v) v = std::max(v, 0.0);
}

double peak(const Image& v) {
  double m = 0.0;
  for (double x : v) m = std::max(m, std::fabs(x));
  return m;
}

void record(std::map<std::string, double>* ranges, const std::string& name, double value) {
  if (!ranges) return;
  double& slot = (*ranges)[name];
  slot = std::max(slot, value);
}

const std::vector<float>& get(const std::map<std::string, std::vector<float>>& w, const std::string& name) {
  auto it = w.find(name);
  if (it == w.end()) throw std::runtime_error("reference needs " + name);
  return it->second;
}

std::string weight_name(int id) { return "onnx::Conv_" + std::to_string(id); }
std::string bias_name(int id) { return "onnx::Conv_" + std::to_string(id + 1); }

// Hand-set convolution weights (see make_spectral_resnet34_model). Channels 0 and 1 carry the positive and negative
// part of each filterbank value (the stem), so a convolution reads the value itself as channel 0 minus channel 1.
// The first block puts twice how far each band's value stands above the mean of the bands two below and two above
// it into channel 2 (the harmonic peaks): its first convolution copies the value of the band below, of this band and
// of the band above into spare channels, its second takes the outer ones from the bands below and above. Each
// downsampling block smooths channels 0 to 2 over 3 x 3 with weights 1/4, 1/2, 1/4 per axis while it halves the
// grid, so row i of the last stage holds the bands around 8 i. Every other convolution is 0: the identity paths
// carry the rest.
constexpr std::size_t kPeaks = 2;

std::vector<float> analytic_conv_weights(const std::vector<Conv>& table, std::size_t index) {
  const Conv& c = table[index];
  const std::size_t k = static_cast<std::size_t>(c.k), in = static_cast<std::size_t>(c.in);
  std::vector<float> w(static_cast<std::size_t>(c.out) * in * k * k, 0.0f);
  const auto at = [&](std::size_t o, std::size_t i, std::size_t kh, std::size_t kw) -> float& {
    return w[((o * in + i) * k + kh) * k + kw];
  };
  const float smooth[3] = {0.25f, 0.5f, 0.25f};
  if (index == 0) {
    at(0, 0, 1, 1) = 1.0f;
    at(1, 0, 1, 1) = -1.0f;
  } else if (index == 1) {
    // Channels 2 k and 2 k + 1: the positive and negative part of the value at row offset k (0: the band below).
    for (std::size_t kh = 0; kh < 3; ++kh) {
      at(2 * kh, 0, kh, 1) = 1.0f;
      at(2 * kh + 1, 1, kh, 1) = 1.0f;
    }
  } else if (index == 2) {
    // 2 x this band's value less the band below's below (row offset 0) and the band above's above (offset 2).
    const auto value = [&](std::size_t row_offset, std::size_t kh, float weight) {
      at(kPeaks, 2 * row_offset, kh, 1) += weight;
      at(kPeaks, 2 * row_offset + 1, kh, 1) -= weight;
    };
    value(1, 1, 2.0f);
    value(0, 0, -1.0f);
    value(2, 2, -1.0f);
  } else if (c.k == 3 && c.stride == 2) {
    for (std::size_t ch = 0; ch <= kPeaks; ++ch)
      for (std::size_t kh = 0; kh < 3; ++kh)
        for (std::size_t kw = 0; kw < 3; ++kw) at(ch, ch, kh, kw) = smooth[kh] * smooth[kw];
  } else if (c.k == 3 && table[index - 1].stride == 2 && table[index - 1].k == 3) {
    for (std::size_t ch = 0; ch <= kPeaks; ++ch) at(ch, ch, 1, 1) = 1.0f;
  }
  return w;
}

// The embedding layer of the hand-set network, on the pooled means (row c x 10 + i of channel c, last-stage row
// i). Both values weigh the harmonic peaks against the level's swing over time (channels 0 and 1, the mean absolute
// value, as each band's mean is removed): value 0 over the rows 1 to 3 (bands around 8 to 24, 250 to 830 Hz),
// value 1 over row 2 alone (around 500 Hz). A voice whose harmonics lie further apart than the 25 ms frames resolve
// (the higher generated voice, about 230 to 280 Hz) leaves peaks in those bands whatever it says; a low one (about
// 70 to 95 Hz) leaves only the smooth envelope. Over sixty generated conversations (seeds 1 to 30 and 41 to 70) the
// peaks come to a median 0.66 to 0.69 of the swing for the higher voice and 0.21 to 0.24 for the lower, in halves of
// turns as in clips of 0.4 to 3 s, so the boundary sits between the two, a factor 1.7 from each.
constexpr float kPeaksPerSwing = 0.4f;

std::pair<std::vector<float>, std::vector<float>> analytic_embedding_layer() {
  std::vector<float> ew(256 * 5120, 0.0f), eb(256, 0.0f);
  const auto weigh_rows = [&](std::size_t value, std::size_t first_row, std::size_t last_row) {
    for (std::size_t i = first_row; i <= last_row; ++i) {
      ew[value * 5120 + kPeaks * 10 + i] = 1.0f;
      ew[value * 5120 + 0 * 10 + i] = -kPeaksPerSwing;
      ew[value * 5120 + 1 * 10 + i] = -kPeaksPerSwing;
    }
  };
  weigh_rows(0, 1, 3);
  weigh_rows(1, 2, 2);
  return {ew, eb};
}

// Frames of values uniform in +-5.2: every band's level and every neighbour's difference as wide as a real
// clip's.
std::vector<float> wide_fbank(std::size_t frames, std::uint32_t seed) {
  Lcg rng(seed);
  std::vector<float> out(frames * 80);
  for (float& v : out) v = 5.2f * rng.next();
  return out;
}

}  // namespace

GeneratedModel make_spectral_resnet34_model(bool int8) {
  return make_resnet34_model({.int8 = int8, .analytic = true});
}

std::vector<float> test_fbank(std::size_t frames, std::uint32_t seed) {
  Lcg rng(seed);
  std::vector<float> out(frames * 80);
  for (std::size_t t = 0; t < frames; ++t)
    for (std::size_t m = 0; m < 80; ++m) {
      const double shape = -2.0 - 0.04 * static_cast<double>(m) + std::sin(0.07 * static_cast<double>(t) + 0.3 * m);
      out[t * 80 + m] = static_cast<float>(shape + 0.5 * rng.next());
    }
  return out;
}

std::vector<double> reference_resnet34(const std::map<std::string, std::vector<float>>& w, const float* fbank,
                                       std::size_t frames, std::map<std::string, double>* ranges) {
  const std::vector<Conv> table = conv_table();
  Act x{1, 80, frames, Image(80 * frames)};
  for (std::size_t t = 0; t < frames; ++t)
    for (std::size_t m = 0; m < 80; ++m) x.v[m * frames + t] = fbank[t * 80 + m];
  x = conv(x, get(w, weight_name(table[0].weight)), get(w, bias_name(table[0].weight)), table[0]);
  relu(x);
  std::size_t i = 1;
  while (i < table.size()) {
    const Conv& c1 = table[i];
    const bool down = i + 2 < table.size() && table[i + 2].k == 1;
    record(ranges, c1.input, peak(x.v));
    Act t1 = conv(x, get(w, weight_name(c1.weight)), get(w, bias_name(c1.weight)), c1);
    relu(t1);
    const Conv& c2 = table[i + 1];
    record(ranges, c2.input, peak(t1.v));
    Act t2 = conv(t1, get(w, weight_name(c2.weight)), get(w, bias_name(c2.weight)), c2);
    Act identity = x;
    if (down) {
      const Conv& sc = table[i + 2];
      identity = conv(x, get(w, weight_name(sc.weight)), get(w, bias_name(sc.weight)), sc);
    }
    for (std::size_t j = 0; j < identity.v.size(); ++j) identity.v[j] = std::max(identity.v[j] + t2.v[j], 0.0);
    x = std::move(identity);
    i += down ? 3 : 2;
  }
  // Plain statistics pooling over time, then the embedding.
  const std::size_t rows = x.c * x.h, k = x.w;
  std::vector<double> stats(2 * rows);
  double dev_peak = 0.0;
  for (std::size_t r = 0; r < rows; ++r) {
    const double* p = x.v.data() + r * x.w;
    double mean = 0.0;
    for (std::size_t t = 0; t < k; ++t) mean += p[t];
    mean /= static_cast<double>(k);
    double ss = 0.0;
    for (std::size_t t = 0; t < k; ++t) {
      ss += (p[t] - mean) * (p[t] - mean);
      dev_peak = std::max(dev_peak, std::fabs(p[t] - mean));
    }
    const double var = ss / static_cast<double>(k);
    const double corr = k >= 2 ? static_cast<double>(k) / static_cast<double>(k - 1) : 0.0;
    stats[r] = mean;
    stats[rows + r] = std::sqrt(var * corr + 1e-7);
    record(ranges, "onnx::Mul_352", var);
    record(ranges, "onnx::Add_357", var * corr);
  }
  record(ranges, "onnx::Mul_350", dev_peak);
  record(ranges, "onnx::Concat_361", peak(std::vector<double>(stats.begin(), stats.begin() + rows)));
  record(ranges, "onnx::Concat_362", peak(std::vector<double>(stats.begin() + rows, stats.end())));
  record(ranges, "onnx::Gemm_363", peak(stats));
  const std::vector<float>& ew = get(w, "model.seg_1.weight");
  const std::vector<float>& eb = get(w, "model.seg_1.bias");
  const std::vector<float>& mean = get(w, "mean_vec");
  std::vector<double> out(256);
  for (std::size_t o = 0; o < 256; ++o) {
    double y = eb[o];
    for (std::size_t j = 0; j < stats.size(); ++j) y += static_cast<double>(ew[o * 5120 + j]) * stats[j];
    out[o] = y;
  }
  record(ranges, "onnx::Sub_364", peak(out));
  for (std::size_t o = 0; o < 256; ++o) out[o] -= mean[o];
  return out;
}

GeneratedModel make_resnet34_model(const ResNetFixture& fixture) {
  Lcg rng(fixture.seed);
  GeneratedModel out;
  std::vector<std::string> tensors;
  const auto add = [&](const std::string& name, std::string bytes) {
    if (!fixture.omit.contains(name)) tensors.push_back(std::move(bytes));
  };
  const auto dims_for = [&](const std::string& name, const std::vector<std::int64_t>& dims) {
    auto it = fixture.dims_override.find(name);
    return it == fixture.dims_override.end() ? dims : it->second;
  };
  const auto count = [](const std::vector<std::int64_t>& dims) {
    std::size_t n = 1;
    for (auto d : dims) n *= static_cast<std::size_t>(d);
    return n;
  };
  const auto float_entry = [&](const std::string& name, const std::vector<std::int64_t>& dims, std::vector<float> v) {
    out.weights[name] = v;
    const auto d = dims_for(name, dims);
    v.resize(count(d), 0.25f);
    add(name, float_tensor(name, d, v));
  };

  const std::vector<Conv> table = conv_table();
  for (std::size_t index = 0; index < table.size(); ++index) {
    const Conv& c = table[index];
    const std::vector<std::int64_t> dims = {c.out, c.in, c.k, c.k};
    const std::size_t fan_in = static_cast<std::size_t>(c.in * c.k * c.k);
    std::vector<float> w(count(dims));
    const float spread = 1.0f / std::sqrt(static_cast<float>(fan_in));
    for (float& v : w) v = spread * rng.next();
    std::vector<float> b(static_cast<std::size_t>(c.out));
    for (float& v : b) v = 0.05f * rng.next();
    if (fixture.analytic) {
      w = analytic_conv_weights(table, index);
      std::fill(b.begin(), b.end(), 0.0f);
    }
    float_entry(bias_name(c.weight), {c.out}, b);
    if (!fixture.int8) {
      // The twin holds the weights the int8 file dequantises to.
      std::vector<float> q = w;
      for (std::size_t o = 0; o < static_cast<std::size_t>(c.out); ++o) {
        float m = 0.0f;
        for (std::size_t j = 0; j < fan_in; ++j) m = std::max(m, std::fabs(q[o * fan_in + j]));
        const float s = m > 0.0f ? m / 127.0f : 1.0f;  // an all-zero channel stays 0
        for (std::size_t j = 0; j < fan_in; ++j) {
          q[o * fan_in + j] = static_cast<float>(static_cast<std::int8_t>(std::nearbyint(q[o * fan_in + j] / s))) * s;
        }
      }
      float_entry(weight_name(c.weight), dims, q);
      continue;
    }
    std::vector<std::int8_t> q(w.size());
    std::vector<float> scales(static_cast<std::size_t>(c.out));
    std::vector<float> deq(w.size());
    for (std::size_t o = 0; o < scales.size(); ++o) {
      float m = 0.0f;
      for (std::size_t j = 0; j < fan_in; ++j) m = std::max(m, std::fabs(w[o * fan_in + j]));
      scales[o] = m > 0.0f ? m / 127.0f : 1.0f;
      for (std::size_t j = 0; j < fan_in; ++j) {
        q[o * fan_in + j] = static_cast<std::int8_t>(std::nearbyint(w[o * fan_in + j] / scales[o]));
        deq[o * fan_in + j] = static_cast<float>(q[o * fan_in + j]) * scales[o];
      }
    }
    const std::string name = weight_name(c.weight);
    out.weights[name] = deq;
    add(name + "_quantized", int8_tensor(name + "_quantized", dims_for(name + "_quantized", dims), q));
    add(name + "_scale", float_tensor(name + "_scale", {c.out}, scales));
    add(name + "_zero_point", int8_tensor(name + "_zero_point", {c.out}, std::vector<std::int8_t>(scales.size(), 0)));
  }
  std::vector<float> ew(256 * 5120), eb(256), mean(256);
  for (float& v : ew) v = rng.next() / std::sqrt(5120.0f);
  for (float& v : eb) v = 0.05f * rng.next();
  for (float& v : mean) v = 0.1f * rng.next();
  if (fixture.analytic) {
    std::tie(ew, eb) = analytic_embedding_layer();
    std::fill(mean.begin(), mean.end(), 0.0f);
  }
  float_entry("model.seg_1.weight", {256, 5120}, ew);
  float_entry("model.seg_1.bias", {256}, eb);
  float_entry("mean_vec", {256}, mean);

  if (fixture.int8) {
    // Calibrate on the twin's activations of one seeded clip; the hand-set file also on a wide clip, as real
    // log-mel frames span far more than the seeded shape (about -14 to 10), and a range that clips one voice's
    // features makes the two voices hard to tell apart. Each tensor keeps the larger range.
    std::map<std::string, double> ranges;
    const std::vector<float> clip = test_fbank(24, fixture.seed + 100);
    reference_resnet34(out.weights, clip.data(), 24, &ranges);
    if (fixture.analytic) {
      const std::vector<float> wide = wide_fbank(200, fixture.seed + 200);
      reference_resnet34(out.weights, wide.data(), 200, &ranges);
    }
    const auto qparams = [&](const std::string& tensor, float scale, std::int8_t zero) {
      add(tensor + "_scale", float_tensor(tensor + "_scale", {}, {scale}));
      add(tensor + "_zero_point", int8_tensor(tensor + "_zero_point", {}, {zero}));
    };
    if (fixture.input_scales) {
      std::set<std::string> done;
      for (const Conv& c : table) {
        if (c.input.empty() || !done.insert(c.input).second) continue;
        // Inputs follow a ReLU: the full int8 range from -128 covers [0, 1.25 x peak].
        qparams(c.input, static_cast<float>(1.25 * ranges[c.input] / 255.0), -128);
      }
    }
    if (fixture.pooling_tensors) {
      qparams("onnx::Mul_350", static_cast<float>(1.25 * ranges["onnx::Mul_350"] / 127.0), 0);
      qparams("onnx::Mul_352", static_cast<float>(1.25 * ranges["onnx::Mul_352"] / 255.0), -128);
      qparams("onnx::Mul_353", 1.0f, 0);  // frame counts are whole numbers
      qparams("onnx::Add_357", static_cast<float>(1.25 * ranges["onnx::Add_357"] / 255.0), -128);
      qparams("onnx::Add_358", static_cast<float>(1.25 * ranges["onnx::Add_357"] / 255.0), -128);
    }
    if (fixture.statistics_tensors) {
      qparams("onnx::Concat_361", static_cast<float>(1.25 * ranges["onnx::Concat_361"] / 127.0), 0);
      qparams("onnx::Concat_362", static_cast<float>(1.25 * ranges["onnx::Concat_362"] / 127.0), 0);
      qparams("onnx::Gemm_363", static_cast<float>(1.25 * ranges["onnx::Gemm_363"] / 127.0), 0);
      qparams("onnx::Sub_364", static_cast<float>(1.25 * ranges["onnx::Sub_364"] / 127.0), 0);
    }
  }
  for (const auto& [name, entry] : fixture.extra_float) add(name, float_tensor(name, entry.first, entry.second));
  out.bytes = model_with(tensors);
  return out;
}

}  // namespace tessarine_kernels::test
