// Bidirectional LSTM: loading both stored orientations and the int8 rules, the bias sum, the cells
// (scalar, 512-bit and double formulas), the forward pass against a double recurrence, and the int8
// projection's refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "lstm_cell.h"
#include "quantize_kernels.h"
#include "support/isa_cap.h"
#include "support/onnx_writer.h"
#include "support/segmentation_model.h"
#include "tessarine_kernels/cpu.h"
#include "tessarine_kernels/lstm.h"

namespace tk = tessarine_kernels;
using namespace tessarine_kernels::test;

namespace {

constexpr std::size_t kH = tk::kLstmHidden, kG = tk::kLstmGates;

tk::OnnxInitializers initializers_of(const GeneratedModel& m) {
  TempDir dir;
  write_file(dir.path() / "m.onnx", m.bytes);
  return *tk::parse_onnx_model(dir.path() / "m.onnx");
}

TEST(LstmLoad, OrientationsZeroPointsAndBias) {
  struct Case {
    SegmentationFixture fixture;
    bool first_int8, second_int8;
  };
  const Case cases[] = {
      {{.int8 = false, .seed = 2}, false, false},
      {{.int8 = true, .seed = 2}, true, true},
      // W stored only as [2, 60, 512] int8: dequantised and transposed, int8 parts kept.
      {{.int8 = true, .seed = 2, .first_w_input_major = true}, true, true},
      // A non-zero zero point in R drops the whole layer's int8 parts; the next layer keeps its own.
      {{.int8 = true, .seed = 2, .first_r_nonzero_zero_point = true}, false, true},
  };
  for (const Case& c : cases) {
    const GeneratedModel m = make_segmentation_model(c.fixture);
    const tk::OnnxInitializers inits = initializers_of(m);
    auto first = tk::load_lstm_weights(inits, "onnx::LSTM_784", "onnx::LSTM_785", "onnx::LSTM_783", 60);
    auto second = tk::load_lstm_weights(inits, "onnx::LSTM_827", "onnx::LSTM_828", "onnx::LSTM_826", 256);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->has_int8(), c.first_int8);
    EXPECT_EQ(second->has_int8(), c.second_int8);
    const std::vector<float>& w = m.weights.at("onnx::LSTM_784");
    const std::vector<float>& b = m.weights.at("onnx::LSTM_783");
    for (std::size_t d = 0; d < 2; ++d) {
      for (std::size_t g : {std::size_t{0}, std::size_t{200}, kG - 1}) {
        for (std::size_t k : {std::size_t{0}, std::size_t{59}}) {
          EXPECT_EQ(first->w_t[d][k * kG + g], w[(d * kG + g) * 60 + k]);
        }
        EXPECT_EQ(first->bias[d][g], b[d * 2 * kG + g] + b[d * 2 * kG + kG + g]);
      }
    }
    if (c.first_int8) {
      // The int8 copy is [input, gate] whichever orientation the file stored.
      const tk::Int8Matrix& q = first->w_i8[1].matrix;
      ASSERT_EQ(q.k, 60u);
      ASSERT_EQ(q.n, kG);
      const float s = first->w_i8[1].scales[7];
      EXPECT_EQ(static_cast<float>(q.values[5 * kG + 7]) * s, w[(kG + 7) * 60 + 5]);
    }
  }
}

TEST(LstmCell, ScalarEdgesOfTheSigmoid) {
  EXPECT_EQ(tk::lstm_sigmoid(50.0f), 1.0f);
  EXPECT_EQ(tk::lstm_sigmoid(-50.0f), tk::lstm_sigmoid(-40.0f));
  EXPECT_EQ(tk::lstm_sigmoid(0.0f), 0.5f);
}

// The vector cells this processor runs: the 256-bit and the 512-bit forms of the same formulas.
struct VectorCell {
  const char* name;
  tk::IsaLevel level;
  void (*cell)(const float*, float*, float*, std::size_t);
};
const VectorCell kVectorCells[] = {{"avx2", tk::IsaLevel::Avx2, tk::detail::lstm_cell_avx2},
                                   {"avx512", tk::IsaLevel::Avx512, tk::lstm_cell_vector}};

bool runs(tk::IsaLevel level) {
  const std::vector<tk::IsaLevel> levels = available_isa_levels();
  return std::find(levels.begin(), levels.end(), level) != levels.end();
}

TEST(LstmCell, VectorCellsAgreeWithScalarAndDoubleAndWithEachOther) {
  // 128 units (the network's), and 21 for the scalar tail after the groups (16 units in both forms).
  for (const std::size_t hidden : {kH, std::size_t{21}}) {
    std::vector<float> gates(4 * hidden);
    std::uint32_t state = 9;
    for (float& g : gates) {
      state = state * 1664525u + 1013904223u;
      g = (static_cast<float>(state >> 8) / static_cast<float>(1u << 23) - 1.0f) * 12.0f;
    }
    gates[0] = 60.0f, gates[1] = -60.0f, gates[3 * hidden] = 0.3f, gates[3 * hidden + 1] = -0.6f;
    std::vector<float> c_s(hidden, 0.4f), h_s(hidden);
    tk::lstm_cell_scalar(gates.data(), c_s.data(), h_s.data(), hidden);
    std::vector<float> first_h;
    for (const VectorCell& form : kVectorCells) {
      if (!runs(form.level)) continue;
      std::vector<float> c_v(hidden, 0.4f), h_v(hidden);
      form.cell(gates.data(), c_v.data(), h_v.data(), hidden);
      for (std::size_t j = 0; j < hidden; ++j) {
        const auto sig = [](double v) { return 1.0 / (1.0 + std::exp(-v)); };
        const double c = sig(gates[2 * hidden + j]) * 0.4 + sig(gates[j]) * std::tanh(gates[3 * hidden + j]);
        const double h = std::tanh(c) * sig(gates[hidden + j]);
        // The polynomial forms stay within a few units in the last place of the library functions.
        EXPECT_NEAR(c_v[j], c, 2e-6) << form.name << " " << j;
        EXPECT_NEAR(h_v[j], h, 2e-6) << form.name << " " << j;
        EXPECT_NEAR(h_v[j], h_s[j], 2e-6) << form.name << " " << j;
        if (j >= 16 && hidden == 21) {
          EXPECT_EQ(h_v[j], h_s[j]) << form.name << " tail unit " << j << " runs the scalar cell";
        }
      }
      // The 256-bit and 512-bit forms give the same bits.
      if (first_h.empty()) {
        first_h = h_v;
      } else {
        EXPECT_EQ(h_v, first_h) << form.name;
      }
    }
  }
}

// gates += h x r_t in double, with the sum of the terms' magnitudes for the rounding bound.
void add_product_exact(const float* h, const float* r_t, const float* gates, std::size_t n, std::size_t hidden,
                       std::size_t cols, std::vector<double>& sum, std::vector<double>& magnitude) {
  sum.assign(gates, gates + n * cols);
  magnitude.resize(n * cols);
  for (std::size_t i = 0; i < n * cols; ++i) magnitude[i] = std::fabs(sum[i]);
  for (std::size_t r = 0; r < n; ++r)
    for (std::size_t k = 0; k < hidden; ++k)
      for (std::size_t j = 0; j < cols; ++j) {
        const double term = double(h[r * hidden + k]) * r_t[k * cols + j];
        sum[r * cols + j] += term, magnitude[r * cols + j] += std::fabs(term);
      }
}

TEST(LstmRecurrent, VectorProductsGiveTheDirectOrderOrStayWithinTheRoundingBound) {
  // As a direct product every vector form gives the portable loop's bits (each product rounded before
  // its addition, in k order); the 256-bit form's library order (each term fused) stays within the
  // rounding bound of the sum.
  using Product = void (*)(const float*, const float*, float*, std::size_t, std::size_t, std::size_t, const float*);
  struct Form {
    const char* name;
    tk::IsaLevel level;
    Product product;
    bool direct;
  };
  const Form forms[] = {
      {"avx2 direct", tk::IsaLevel::Avx2,
       [](const float* h, const float* p, float* g, std::size_t n, std::size_t hidden, std::size_t cols,
          const float* start) { tk::detail::add_product_avx2(h, p, g, n, hidden, cols, start, false); },
       true},
      {"avx2 library", tk::IsaLevel::Avx2,
       [](const float* h, const float* p, float* g, std::size_t n, std::size_t hidden, std::size_t cols,
          const float* start) { tk::detail::add_product_avx2(h, p, g, n, hidden, cols, start, true); },
       false},
      {"avx512", tk::IsaLevel::Avx512,
       [](const float* h, const float* p, float* g, std::size_t n, std::size_t hidden, std::size_t cols,
          const float* start) { tk::detail::add_product_avx512(h, p, g, n, hidden, cols, start); },
       true}};
  // Batch rows through every block height (6, 4, 2, 1) and their mixes; column counts with a narrower
  // last panel (40: two groups of 16 and 8 past them; 104: one full panel, then 40; 8: no group at
  // all; 320: more panels than the one-row block covers); a short inner size of 5, and 300 (more than
  // one span of k).
  struct Case {
    std::size_t n, hidden, cols;
  };
  for (const Case c : {Case{1, kH, kG}, Case{2, kH, kG}, Case{3, kH, kG}, Case{4, kH, kG}, Case{5, kH, kG},
                       Case{6, kH, kG}, Case{7, kH, kG}, Case{11, kH, kG}, Case{16, kH, kG}, Case{5, 5, 40},
                       Case{7, 9, 104}, Case{3, kH, 8}, Case{3, 17, 320}, Case{9, 300, kG}}) {
    const std::vector<float> h = test_waveform(c.n * c.hidden, 3);
    const std::vector<float> r_t = test_waveform(c.hidden * c.cols, 5);
    const std::vector<float> start = test_waveform(c.cols, 9);
    const std::vector<float> before = test_waveform(c.n * c.cols, 7);
    // From rows that all start as `start` (the input projection's bias).
    std::vector<float> started(c.n * c.cols);
    for (std::size_t r = 0; r < c.n; ++r) std::copy(start.begin(), start.end(), started.begin() + r * c.cols);
    const std::vector<float> panels = tk::detail::pack_gate_panels(r_t.data(), c.hidden, c.cols);
    std::vector<float> portable = before, from_start = started;
    tk::detail::add_product_portable(h.data(), r_t.data(), portable.data(), c.n, c.hidden, c.cols);
    tk::detail::add_product_portable(h.data(), r_t.data(), from_start.data(), c.n, c.hidden, c.cols);
    std::vector<double> exact, magnitude, exact_start, magnitude_start;
    add_product_exact(h.data(), r_t.data(), before.data(), c.n, c.hidden, c.cols, exact, magnitude);
    add_product_exact(h.data(), r_t.data(), started.data(), c.n, c.hidden, c.cols, exact_start, magnitude_start);
    const double unit = double(c.hidden + 1) * std::numeric_limits<float>::epsilon();
    for (const Form& form : forms) {
      if (!runs(form.level)) continue;
      std::vector<float> wide = before;
      form.product(h.data(), panels.data(), wide.data(), c.n, c.hidden, c.cols, nullptr);
      std::vector<float> wide_start(c.n * c.cols, 7.0f);
      form.product(h.data(), panels.data(), wide_start.data(), c.n, c.hidden, c.cols, start.data());
      for (std::size_t i = 0; i < portable.size(); ++i) {
        const std::string where = std::string(form.name) + " n=" + std::to_string(c.n) + " hidden=" +
                                  std::to_string(c.hidden) + " cols=" + std::to_string(c.cols) + " at " +
                                  std::to_string(i);
        if (form.direct) {
          ASSERT_EQ(wide[i], portable[i]) << where;
          ASSERT_EQ(wide_start[i], from_start[i]) << where << " from start";
        } else {
          ASSERT_NEAR(wide[i], exact[i], unit * magnitude[i]) << where;
          ASSERT_NEAR(wide_start[i], exact_start[i], unit * magnitude_start[i]) << where << " from start";
        }
      }
    }
  }
}

TEST(LstmInt8Projection, VectorActivationQuantisersKeepTheRule) {
  // roundf(x / s + 128) with halves away from zero, clamped to 0 .. 255, NaN to 128; s = 1/4 puts
  // x = k/8 on exact halves.
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> x = {0.125f, -0.125f, 0.375f, -0.375f, 0.0f, -0.0f, 31.875f, 31.9f, -32.125f, -32.0f,
                          -31.875f, 1e30f, -1e30f, inf, -inf, nan, 0.1f, -0.1f, 0.124999993f, 5.0f};
  for (int i = 0; i < 44; ++i) x.push_back(static_cast<float>(i - 22) * 0.0625f);  // 64 values: 4 full blocks
  const float s = 0.25f;
  const struct {
    const char* name;
    tk::IsaLevel level;
    std::size_t (*quantize)(const float*, std::size_t, float, std::uint8_t*);
  } forms[] = {{"avx2", tk::IsaLevel::Avx2, tk::detail::quantize_u8_around_128_avx2},
               {"avx512", tk::IsaLevel::Avx512, tk::detail::quantize_u8_around_128_wide}};
  for (const auto& form : forms) {
    if (!runs(form.level)) continue;
    std::vector<std::uint8_t> wide(x.size(), 7);
    ASSERT_EQ(form.quantize(x.data(), x.size(), s, wide.data()), x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
      const float q = std::roundf(x[i] / s + 128.0f);
      const std::uint8_t expected = std::isnan(q) ? 128 : static_cast<std::uint8_t>(std::clamp(q, 0.0f, 255.0f));
      EXPECT_EQ(wide[i], expected) << form.name << " x = " << x[i];
    }
  }
}

// A double recurrence over [T, N, I] with the loaded layer's f32 weights.
std::vector<double> reference_bilstm(const tk::BiLstmLayer& layer, const std::vector<float>& x, std::size_t t,
                                     std::size_t n) {
  const std::size_t in = layer.input_size;
  std::vector<double> out(t * n * 2 * kH);
  for (std::size_t d = 0; d < 2; ++d) {
    for (std::size_t b = 0; b < n; ++b) {
      std::vector<double> h(kH, 0.0), c(kH, 0.0), g(kG);
      for (std::size_t s = 0; s < t; ++s) {
        const std::size_t ts = d == 0 ? s : t - 1 - s;
        for (std::size_t j = 0; j < kG; ++j) {
          double v = layer.bias[d][j];
          for (std::size_t k = 0; k < in; ++k) v += static_cast<double>(layer.w_t[d][k * kG + j]) * x[(ts * n + b) * in + k];
          for (std::size_t k = 0; k < kH; ++k) v += static_cast<double>(layer.r_t[d][k * kG + j]) * h[k];
          g[j] = v;
        }
        for (std::size_t j = 0; j < kH; ++j) {
          const auto sig = [](double v) { return 1.0 / (1.0 + std::exp(-v)); };
          c[j] = sig(g[2 * kH + j]) * c[j] + sig(g[j]) * std::tanh(g[3 * kH + j]);
          h[j] = std::tanh(c[j]) * sig(g[kH + j]);
          out[(ts * n + b) * 2 * kH + d * kH + j] = h[j];
        }
      }
    }
  }
  return out;
}

// The forward pass on each path this processor runs; the layer is loaded under the path's cap, as
// loading prepares the vector products' panels only where they may run.
class LstmPath : public ::testing::TestWithParam<tk::IsaLevel> {
 protected:
  ScopedIsaCap cap_{GetParam()};
};

INSTANTIATE_TEST_SUITE_P(Paths, LstmPath, ::testing::ValuesIn(available_isa_levels()),
                         isa_level_name<::testing::TestParamInfo<tk::IsaLevel>>);

TEST_P(LstmPath, F32LayerMatchesDoubleRecurrence) {
  const GeneratedModel m = make_segmentation_model({.int8 = false, .seed = 4});
  const tk::OnnxInitializers inits = initializers_of(m);
  auto layer = tk::load_lstm_weights(inits, "onnx::LSTM_784", "onnx::LSTM_785", "onnx::LSTM_783", 60);
  ASSERT_TRUE(layer.has_value());
  // T = 1: both halves from zero state; N = 1 (single-row products) and N = 3; T = 100 at N = 3 runs
  // the input projection in several chunks (a part-filled last one) in both directions.
  for (const auto& [t, n] : {std::pair<std::size_t, std::size_t>{1, 1}, {1, 3}, {17, 1}, {9, 3}, {100, 3}}) {
    const std::vector<float> x = test_waveform(t * n * 60, static_cast<std::uint32_t>(t + n));
    std::vector<float> out(t * n * 2 * kH, 7.0f);
    tk::bilstm_forward(*layer, x, t, n, out);
    const std::vector<double> ref = reference_bilstm(*layer, x, t, n);
    for (std::size_t i = 0; i < out.size(); ++i) ASSERT_NEAR(out[i], ref[i], 2e-5) << "t=" << t << " n=" << n << " at " << i;
  }
}

// The int8 layer against its definition: the input projection of all T x N rows at once, then per step
// the recurrent projection onto the step's gates and the cell, in time order for direction 0 and in
// reverse for direction 1; bit for bit, with T and N around the layer's chunks of input projection.
// Without a vector int8 form the projection declines and the layer runs in f32.
TEST_P(LstmPath, Int8LayerGivesTheWholeProjectionsRecurrence) {
  const GeneratedModel m = make_segmentation_model({.int8 = true, .seed = 6});
  const tk::OnnxInitializers inits = initializers_of(m);
  auto layer = tk::load_lstm_weights(inits, "onnx::LSTM_784", "onnx::LSTM_785", "onnx::LSTM_783", 60);
  ASSERT_TRUE(layer && layer->has_int8());
  if (GetParam() == tk::IsaLevel::Portable) {
    std::vector<float> gates(kG);
    EXPECT_FALSE(tk::lstm_int8_projection(test_waveform(60, 1), 1, tk::kLstmInputScale, layer->w_i8[0], layer->bias[0],
                                          false, gates));
    return;
  }
  for (const auto& [t, n] : {std::pair<std::size_t, std::size_t>{1, 2}, {300, 1}, {45, 3}, {129, 1}}) {
    const std::vector<float> x = test_waveform(t * n * 60, static_cast<std::uint32_t>(3 * t + n));
    std::vector<float> out(t * n * 2 * kH, 7.0f);
    tk::bilstm_forward(*layer, x, t, n, out);
    std::vector<float> expected(out.size(), 0.0f);
    for (std::size_t d = 0; d < 2; ++d) {
      std::vector<float> gates(t * n * kG), h(n * kH, 0.0f), c(n * kH, 0.0f);
      ASSERT_TRUE(tk::lstm_int8_projection(x, t * n, tk::kLstmInputScale, layer->w_i8[d], layer->bias[d], false, gates));
      for (std::size_t s = 0; s < t; ++s) {
        const std::size_t ts = d == 0 ? s : t - 1 - s;
        float* g = gates.data() + ts * n * kG;
        ASSERT_TRUE(tk::lstm_int8_projection(h, n, tk::kLstmHiddenScale, layer->r_i8[d], {}, true,
                                             std::span<float>(g, n * kG)));
        for (std::size_t b = 0; b < n; ++b) {
          tk::lstm_cell(g + b * kG, c.data() + b * kH, h.data() + b * kH, kH);
          std::copy_n(h.data() + b * kH, kH, expected.data() + (ts * n + b) * 2 * kH + d * kH);
        }
      }
    }
    for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], expected[i]) << "t=" << t << " n=" << n << " at " << i;
  }
}

TEST_P(LstmPath, WindowAloneAndInsideABatchGiveTheSameBits) {
  // Each window's values do not depend on its neighbours or on where the chunks of the input
  // projection fall (42 steps a chunk at N = 3, all 100 at once for one window); in f32 and in int8.
  for (const bool int8 : {false, true}) {
  const GeneratedModel m = make_segmentation_model({.int8 = int8, .seed = 4});
  const tk::OnnxInitializers inits = initializers_of(m);
  auto layer = tk::load_lstm_weights(inits, "onnx::LSTM_827", "onnx::LSTM_828", "onnx::LSTM_826", 2 * kH);
  ASSERT_TRUE(layer.has_value());
  const std::size_t t = 100, n = 3, in = 2 * kH;
  const std::vector<float> x = test_waveform(t * n * in, 11);
  std::vector<float> batch(t * n * 2 * kH);
  tk::bilstm_forward(*layer, x, t, n, batch);
  for (std::size_t b = 0; b < n; ++b) {
    std::vector<float> x_alone(t * in), alone(t * 2 * kH);
    for (std::size_t ts = 0; ts < t; ++ts) std::copy_n(x.data() + (ts * n + b) * in, in, x_alone.data() + ts * in);
    tk::bilstm_forward(*layer, x_alone, t, 1, alone);
    for (std::size_t ts = 0; ts < t; ++ts) {
      for (std::size_t j = 0; j < 2 * kH; ++j) {
        ASSERT_EQ(alone[ts * 2 * kH + j], batch[(ts * n + b) * 2 * kH + j])
            << (int8 ? "int8" : "f32") << " window " << b << " step " << ts;
      }
    }
  }
  }
}

TEST_P(LstmPath, Int8ProjectionDeclinesWhereItCannotRun) {
  const GeneratedModel m = make_segmentation_model({.int8 = true, .seed = 4});
  const tk::OnnxInitializers inits = initializers_of(m);
  auto layer = tk::load_lstm_weights(inits, "onnx::LSTM_784", "onnx::LSTM_785", "onnx::LSTM_783", 60);
  ASSERT_TRUE(layer && layer->has_int8());
  const std::vector<float> a(2 * 60, 0.25f);
  std::vector<float> out(2 * kG, 0.0f);
  const bool vector_form = tk::int8_best_form() != tk::Int8Form::Portable;
  EXPECT_EQ(tk::lstm_int8_projection(a, 2, tk::kLstmInputScale, layer->w_i8[0], layer->bias[0], false, out), vector_form);
  EXPECT_FALSE(tk::lstm_int8_projection(a, 2, 1e-13f, layer->w_i8[0], layer->bias[0], false, out));
  EXPECT_FALSE(tk::lstm_int8_projection(a, 3, tk::kLstmInputScale, layer->w_i8[0], layer->bias[0], false, out));
  EXPECT_FALSE(tk::lstm_int8_projection(a, 2, tk::kLstmInputScale, layer->w_i8[0], std::span(layer->bias[0]).first(9),
                                        false, out));
  if (vector_form) {
    // 0.25 / (8/127) + 128 = 131.97 -> 132: every input level is 4 above the zero point.
    for (std::size_t j : {std::size_t{0}, std::size_t{300}}) {
      std::int32_t acc = 0;
      for (std::size_t k = 0; k < 60; ++k) acc += 4 * layer->w_i8[0].matrix.values[k * kG + j];
      const float expected = (static_cast<float>(acc) * tk::kLstmInputScale) * layer->w_i8[0].scales[j] + layer->bias[0][j];
      EXPECT_EQ(out[kG + j], expected);
    }
  }
}

}  // namespace
