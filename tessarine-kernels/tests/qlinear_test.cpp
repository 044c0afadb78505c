// Quantised linear layers: the per-window quantisation rules, the integer sums and their epilogue,
// the scale and zero-point list rules, windows independent of each other, and the f32 fallback.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "quantize_kernels.h"
#include "support/isa_cap.h"
#include "tessarine_kernels/cpu.h"
#include "tessarine_kernels/qlinear.h"

namespace tk = tessarine_kernels;

namespace {

tk::InitTensor tensor_f32(const std::string& name, tk::Shape dims, std::vector<float> v) {
  tk::InitTensor t;
  t.name = name, t.dims = std::move(dims), t.kind = tk::InitKind::Float, t.f32 = std::move(v);
  return t;
}
tk::InitTensor tensor_i8(const std::string& name, tk::Shape dims, std::vector<std::int8_t> v) {
  tk::InitTensor t;
  t.name = name, t.dims = std::move(dims), t.kind = tk::InitKind::Int8, t.i8 = std::move(v);
  return t;
}

constexpr std::size_t kIn = 5, kOut = 3;

// A 5 -> 3 layer with the given scale and zero-point lists (empty: not written).
tk::OnnxInitializers layer_file(std::vector<float> scales, std::vector<std::int8_t> zeros) {
  tk::OnnxInitializers m;
  std::vector<std::int8_t> w(kIn * kOut);
  for (std::size_t i = 0; i < w.size(); ++i) w[i] = static_cast<std::int8_t>(static_cast<int>(i * 37 % 255) - 127);
  m["fc_quantized"] = tensor_i8("fc_quantized", {kIn, kOut}, w);
  m["fc_scale"] = tensor_f32("fc_scale", {scales.size()}, scales);
  if (!zeros.empty()) m["fc_zero_point"] = tensor_i8("fc_zero_point", {zeros.size()}, zeros);
  m["fc.bias"] = tensor_f32("fc.bias", {kOut}, {0.5f, -0.25f, 2.0f});
  return m;
}

// Steps 5 and 6 written out: integer sums, then (acc * s) * ws + bias.
std::vector<float> expected_outputs(const tk::QLinear& layer, const std::vector<float>& x, std::size_t rows) {
  const tk::WindowQuantization q = tk::choose_window_quantization(x);
  std::vector<float> y(rows * layer.out);
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t o = 0; o < layer.out; ++o) {
      const auto& zl = layer.weight_zero_points;
      const auto& sl = layer.weight_scales;
      const int wz = zl.size() == layer.out ? zl[o] : (zl.empty() ? 0 : zl[0]);
      const float ws = sl.size() == layer.out ? sl[o] : (sl.empty() ? 1.0f : sl[0]);
      std::int32_t acc = 0;
      for (std::size_t k = 0; k < layer.in; ++k) {
        acc += (layer.weights[o * layer.in + k] - wz) * (tk::quantize_window_value(x[r * layer.in + k], q) - q.zero_point);
      }
      y[r * layer.out + o] = (static_cast<float>(acc) * q.scale) * ws + layer.bias[o];
    }
  return y;
}

TEST(QLinearQuantization, WindowRangeRules) {
  struct Case {
    std::vector<float> values;
    float scale;
    int zero;
    float probe;
    int level;
  };
  const Case cases[] = {
      {{0, 0, 0}, 1.0f, 0, 0.0f, 0},                      // all zero
      {{-1, 0.5f, 3}, 4.0f / 255.0f, 64, 3.0f, 255},       // 63.75 rounds to 64
      {{0.5f, 2.0f}, 2.0f / 255.0f, 0, 2.0f, 255},         // only positive values
      {{-2.0f, NAN, 1.0f}, 3.0f / 255.0f, 170, NAN, 0},    // NaN passed over, and quantised to 0
      {{-4.0f, -1.0f}, 4.0f / 255.0f, 255, -4.0f, 0},      // only negative values
  };
  for (const Case& c : cases) {
    const tk::WindowQuantization q = tk::choose_window_quantization(c.values);
    EXPECT_EQ(q.scale, c.scale);
    EXPECT_EQ(q.zero_point, c.zero);
    EXPECT_EQ(tk::quantize_window_value(c.probe, q), c.level);
  }
}

// A window of 16 values and more is ranged 16 at a time; its range must be that of its extremes alone
// (NaN passed over, -0 no lower than 0), wherever in the window they lie.
TEST(QLinearQuantization, LongWindowsTakeTheRangeOfTheirExtremes) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::size_t size;
    std::vector<std::pair<std::size_t, float>> placed;  // (position, value) over a window of 0.25
    std::vector<float> extremes;
  };
  const Case cases[] = {
      {37, {{5, -1.0f}, {20, 3.0f}, {7, nan}, {9, -0.0f}}, {-1.0f, 3.0f}},
      {33, {{32, -2.5f}, {0, nan}, {15, 0.5f}}, {-2.5f, 0.5f}},  // the low one in the last, scalar part
      {48, {{47, nan}, {16, -0.0f}}, {0.25f}},                   // no negative value: lo stays 0
      {16, {{3, -inf}, {12, 7.0f}}, {-inf, 7.0f}},
      {40, {{1, -3.0f}, {2, -3.5f}, {38, -1.0f}}, {-3.5f, 0.25f}},
      {32, {{1, -2.0f}, {17, nan}, {4, 6.0f}, {20, nan}}, {-2.0f, 6.0f}},  // a NaN after the extreme, same lane
  };
  for (const Case& c : cases) {
    std::vector<float> window(c.size, 0.25f);
    for (const auto& [at, v] : c.placed) window[at] = v;
    const tk::WindowQuantization got = tk::choose_window_quantization(window);
    const tk::WindowQuantization want = tk::choose_window_quantization(c.extremes);
    EXPECT_EQ(got.scale, want.scale) << "window of " << c.size;
    EXPECT_EQ(got.zero_point, want.zero_point) << "window of " << c.size;
  }
}

TEST(QLinearQuantization, WideQuantiserKeepsTheScalarRule) {
  if (!tk::cpu_has_avx512_bw_vl()) GTEST_SKIP() << "no AVX-512 BW/VL on this processor";
  // s = 0.5 and z = 10: x = 0.25 and 0.75 land on halves (10.5 -> 10, 11.5 -> 12), and the clamps,
  // infinities and NaN (to 0) come out as the one-value rule gives them.
  const tk::WindowQuantization q{0.5f, 10};
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> x = {0.25f, 0.75f, -0.25f, -4.75f, -5.25f, -6.0f, 122.25f, 122.75f, 200.0f, -200.0f,
                          inf, -inf, nan, 0.0f, -0.0f, 1.2f};
  for (int i = 0; i < 32; ++i) x.push_back(static_cast<float>(i) * 0.375f - 6.0f);  // 48 values: 3 blocks
  std::vector<std::uint8_t> wide(x.size(), 7);
  ASSERT_EQ(tk::detail::quantize_u8_nearest_wide(x.data(), x.size(), q.scale, q.zero_point, wide.data()), x.size());
  for (std::size_t i = 0; i < x.size(); ++i) EXPECT_EQ(wide[i], tk::quantize_window_value(x[i], q)) << "x = " << x[i];
}

// The forward pass on each path this processor runs: every int8 form gives the definition's sums.
class QLinearPath : public ::testing::TestWithParam<tk::IsaLevel> {
 protected:
  tk::test::ScopedIsaCap cap_{GetParam()};
};

INSTANTIATE_TEST_SUITE_P(Paths, QLinearPath, ::testing::ValuesIn(tk::test::available_isa_levels()),
                         tk::test::isa_level_name<::testing::TestParamInfo<tk::IsaLevel>>);

TEST_P(QLinearPath, SumsScalesAndZeroPointLists) {
  struct Case {
    std::vector<float> scales;
    std::vector<std::int8_t> zeros;
  };
  const Case cases[] = {
      {{0.01f}, {}},                           // one scale for all, no zero point: 0
      {{0.01f, 0.02f, 0.03f}, {1, -2, 3}},     // per output
      {{0.01f, 0.02f}, {4, 5}},                // other lengths: the first value
  };
  const std::vector<float> x = {-1.0f, 0.25f, 3.0f, 0.0f, 1.5f, 2.0f, -0.5f, 0.75f, 1.0f, -0.25f};
  for (const Case& c : cases) {
    auto layer = tk::build_qlinear(layer_file(c.scales, c.zeros), "fc", "fc.bias", kIn, kOut);
    ASSERT_TRUE(layer && layer->has_int8());
    EXPECT_EQ(tk::qlinear_forward(*layer, x, 1, 2), expected_outputs(*layer, x, 2));
  }
}

TEST_P(QLinearPath, WindowsAreQuantisedApart) {
  auto layer = tk::build_qlinear(layer_file({0.01f, 0.02f, 0.03f}, {0, 1, 2}), "fc", "fc.bias", kIn, kOut);
  ASSERT_TRUE(layer.has_value());
  const std::vector<float> a = {-1.0f, 0.25f, 3.0f, 0.0f, 1.5f};
  const std::vector<float> b = {10.0f, 20.0f, -5.0f, 7.0f, 1.0f};
  std::vector<float> both = a;
  both.insert(both.end(), b.begin(), b.end());
  const std::vector<float> y = tk::qlinear_forward(*layer, both, 2, 1);
  const std::vector<float> ya = tk::qlinear_forward(*layer, a, 1, 1);
  const std::vector<float> yb = tk::qlinear_forward(*layer, b, 1, 1);
  EXPECT_EQ(std::vector<float>(y.begin(), y.begin() + 3), ya);
  EXPECT_EQ(std::vector<float>(y.begin() + 3, y.end()), yb);
  const std::vector<float> zeros(kIn, 0.0f);
  EXPECT_EQ(tk::qlinear_forward(*layer, zeros, 1, 1), layer->bias);
}

TEST(QLinearBuild, FloatWeightsRunInF32AndMissingBiasFails) {
  tk::OnnxInitializers m;
  m["fc"] = tensor_f32("fc", {2, 2}, {1.0f, 2.0f, 3.0f, 4.0f});
  m["fc.bias"] = tensor_f32("fc.bias", {2}, {0.5f, -0.5f});
  auto layer = tk::build_qlinear(m, "fc", "fc.bias", 2, 2);
  ASSERT_TRUE(layer.has_value());
  EXPECT_FALSE(layer->has_int8());
  EXPECT_EQ(tk::qlinear_forward(*layer, std::vector<float>{1.0f, 1.0f}, 1, 1), (std::vector<float>{4.5f, 5.5f}));
  auto missing = tk::build_qlinear(m, "fc", "other.bias", 2, 2);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "weight other.bias missing or has shape [], expected [2]");
}

}  // namespace
