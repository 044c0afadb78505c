// The convolutional front's kernels: lowered and direct 1-D convolution against reference sums,
// the tiling of long windows, pooling with NaN, instance norm and the two element-wise kernels.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include "support/isa_cap.h"
#include "tessarine_kernels/cpu.h"
#include "tessarine_kernels/sincnet.h"

namespace tk = tessarine_kernels;

namespace {

// The kernels on each path this processor runs.
class SincnetPath : public ::testing::TestWithParam<tk::IsaLevel> {
 protected:
  tk::test::ScopedIsaCap cap_{GetParam()};
};

INSTANTIATE_TEST_SUITE_P(Paths, SincnetPath, ::testing::ValuesIn(tk::test::available_isa_levels()),
                         tk::test::isa_level_name<::testing::TestParamInfo<tk::IsaLevel>>);

std::vector<float> random_values(std::size_t count, std::uint32_t seed) {
  std::vector<float> out(count);
  std::uint32_t state = seed * 2654435761u + 7;
  for (float& v : out) {
    state = state * 1664525u + 1013904223u;
    v = static_cast<float>(state >> 8) / static_cast<float>(1u << 24) * 2.0f - 1.0f;
  }
  return out;
}

tk::Tensor3 random_tensor(std::size_t n, std::size_t c, std::size_t l, std::uint32_t seed) {
  return tk::Tensor3{n, c, l, random_values(n * c * l, seed)};
}

// The lowered ways' order when the packed product runs directly: bias, then channel by channel,
// tap by tap, each product rounded before its addition, or (the 256-bit form reading the rows in
// place) each term fused into the sum.
float sequential_sum(const tk::Tensor3& x, const std::vector<float>& w, const std::vector<float>& bias,
                     std::size_t k, std::size_t s, std::size_t n, std::size_t o, std::size_t t, bool fused = false) {
  float sum = bias.empty() ? 0.0f : bias[o];
  for (std::size_t c = 0; c < x.c; ++c) {
    for (std::size_t j = 0; j < k; ++j) {
      const float a = w[(o * x.c + c) * k + j], b = x.at(n, c, t * s + j);
      sum = fused ? std::fma(a, b, sum) : sum + a * b;
    }
  }
  return sum;
}

// The folded order of filters even about their centre: bias, then each pair of equal taps from the outside
// in on the sum of its two inputs, then the centre tap (odd k).
float folded_sum(const tk::Tensor3& x, const std::vector<float>& w, const std::vector<float>& bias, std::size_t k,
                 std::size_t s, std::size_t n, std::size_t o, std::size_t t, bool fused) {
  float sum = bias[o];
  const auto term = [&](float a, float b) { sum = fused ? std::fma(a, b, sum) : sum + a * b; };
  for (std::size_t j = 0; j < k / 2; ++j) term(w[o * k + j], x.at(n, 0, t * s + j) + x.at(n, 0, t * s + k - 1 - j));
  if (k % 2 == 1) term(w[o * k + k / 2], x.at(n, 0, t * s + k / 2));
  return sum;
}

// Whether this path's in-place product fuses its terms: the 256-bit form does, the 512-bit one does not.
bool fused_in_place() { return tk::cpu_has_avx2() && !tk::cpu_has_avx512f(); }

// The direct way's order: per channel four partial sums over full groups of four taps, added in
// order, then the leftover taps one by one.
float partial_sum_order(const tk::Tensor3& x, const std::vector<float>& w, const std::vector<float>& bias,
                        std::size_t k, std::size_t s, std::size_t n, std::size_t o, std::size_t t) {
  float acc = bias.empty() ? 0.0f : bias[o];
  for (std::size_t c = 0; c < x.c; ++c) {
    float p[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    const std::size_t full = k / 4 * 4;
    for (std::size_t j = 0; j < full; ++j) {
      const float product = w[(o * x.c + c) * k + j] * x.at(n, c, t * s + j);
      p[j % 4] = p[j % 4] + product;
    }
    float dot = ((p[0] + p[1]) + p[2]) + p[3];
    for (std::size_t j = full; j < k; ++j) {
      const float product = w[(o * x.c + c) * k + j] * x.at(n, c, t * s + j);
      dot = dot + product;
    }
    acc = acc + dot;
  }
  return acc;
}

// Within the rounding bound of the whole sum, whatever the library's order.
void expect_close_to_exact(const tk::Tensor3& x, const std::vector<float>& w, const std::vector<float>& bias,
                           std::size_t k, std::size_t s, const tk::Tensor3& y, std::size_t n, std::size_t o,
                           std::size_t t) {
  double exact = bias.empty() ? 0.0 : bias[o];
  double magnitude = std::fabs(exact);
  for (std::size_t c = 0; c < x.c; ++c) {
    for (std::size_t j = 0; j < k; ++j) {
      const double term = static_cast<double>(w[(o * x.c + c) * k + j]) * x.at(n, c, t * s + j);
      exact += term;
      magnitude += std::fabs(term);
    }
  }
  const double bound = static_cast<double>(x.c * k + 1) * std::numeric_limits<float>::epsilon() * magnitude;
  ASSERT_LE(std::fabs(y.at(n, o, t) - exact), bound) << "(" << n << ", " << o << ", " << t << ")";
}

bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

TEST(Conv1d, OutputLengths) {
  const struct {
    std::size_t cin, l, k, s, lout;
  } cases[] = {{1, 1251, 251, 10, 101}, {1, 251, 251, 10, 1}, {1, 260, 251, 10, 1}, {1, 261, 251, 10, 2},
               {3, 5, 5, 1, 1},         {2, 9, 3, 2, 4},      {2, 3, 3, 1, 1}};
  for (const auto& c : cases) {
    const auto x = random_tensor(1, c.cin, c.l, 1);
    const auto w = random_values(2 * c.cin * c.k, 2);
    const auto y = tk::conv1d_forward(x, w, {}, 2, c.k, c.s);
    EXPECT_EQ(y.n, 1u);
    EXPECT_EQ(y.c, 2u);
    EXPECT_EQ(y.l, c.lout) << "L " << c.l << " k " << c.k << " s " << c.s;
  }
}

TEST_P(SincnetPath, SincShapeLoweredWithinRoundingBound) {
  const std::size_t cout = 80, k = 251, s = 10;
  const auto x = random_tensor(2, 1, 1251, 3);
  const auto w = random_values(cout * k, 4);
  const auto bias = random_values(cout, 5);
  const auto y = tk::conv1d_forward(x, w, bias, cout, k, s);
  ASSERT_EQ(y.l, 101u);
  for (std::size_t n = 0; n < 2; ++n)
    for (std::size_t o = 0; o < cout; ++o)
      for (std::size_t t = 0; t < y.l; ++t) expect_close_to_exact(x, w, bias, k, s, y, n, o, t);
}

TEST_P(SincnetPath, LongWindowTakesEightTiles) {
  std::thread([] {
    const std::size_t cout = 4, k = 251, s = 10;
    const auto x = random_tensor(1, 1, 160000, 6);
    const auto w = random_values(cout * k, 7);
    const auto bias = random_values(cout, 8);
    const tk::WeightIdentity id;
    const auto lookups = tk::packed_a_cache().lookups();
    const auto y = tk::conv1d_forward(x, w, bias, cout, k, s, &id);
    ASSERT_EQ(y.l, 15975u);
    // With vector registers the product reads the rows in place and takes the direct product's order
    // for every position; otherwise the library takes the tiles.
    const bool in_place = tk::cpu_has_avx2();
    if (!in_place) {
      EXPECT_EQ(tk::packed_a_cache().lookups() - lookups, 8u) << "seven tiles of 2048 and one of 1639";
      EXPECT_EQ(tk::packed_a_cache().packs(), 1u) << "the weights are packed once for all tiles";
    }
    for (const std::size_t t : {0u, 2047u, 2048u, 4095u, 4096u, 14335u, 14336u, 15974u}) {
      for (std::size_t o = 0; o < cout; ++o) {
        expect_close_to_exact(x, w, bias, k, s, y, 0, o, t);
        if (in_place) {
          EXPECT_TRUE(same_bits(y.at(0, o, t), sequential_sum(x, w, bias, k, s, 0, o, t, fused_in_place())))
              << o << ", " << t;
        }
      }
    }
  }).join();
}

TEST_P(SincnetPath, NarrowLastTileTakesTheDirectProduct) {
  // 2058 positions: one tile of 2048 through the library, then a tile of 10 that runs directly.
  const std::size_t cout = 3, k = 251, s = 10;
  const auto x = random_tensor(1, 1, 251 + 2057 * 10, 9);
  const auto w = random_values(cout * k, 10);
  const auto bias = random_values(cout, 11);
  const auto y = tk::conv1d_forward(x, w, bias, cout, k, s);
  ASSERT_EQ(y.l, 2058u);
  for (std::size_t o = 0; o < cout; ++o) {
    for (std::size_t t = 2048; t < y.l; ++t) {
      EXPECT_TRUE(same_bits(y.at(0, o, t), sequential_sum(x, w, bias, k, s, 0, o, t, fused_in_place())))
          << o << ", " << t;
    }
    expect_close_to_exact(x, w, bias, k, s, y, 0, o, 0);
    expect_close_to_exact(x, w, bias, k, s, y, 0, o, 2047);
  }
}

TEST_P(SincnetPath, FiveTapStagesLowered) {
  const struct {
    std::size_t n, cin, cout, l, s;
    bool with_bias;
  } cases[] = {
      {2, 3, 4, 40, 1, true},     // narrow: the direct packed product, exact order
      {1, 80, 60, 300, 1, true},  // front's second stage width: the library
      {1, 60, 60, 200, 1, false}, // no bias: zeros
      {1, 2, 5, 31, 3, false},
      {2, 3, 4, 43, 2, true},     // a stride over two windows: each window's own input phases
  };
  for (const auto& c : cases) {
    const std::size_t k = 5;
    const auto x = random_tensor(c.n, c.cin, c.l, 12);
    const auto w = random_values(c.cout * c.cin * k, 13);
    const auto bias = c.with_bias ? random_values(c.cout, 14) : std::vector<float>{};
    const auto y = tk::conv1d_forward(x, w, bias, c.cout, k, c.s);
    ASSERT_EQ(y.l, (c.l - k) / c.s + 1);
    const bool direct = tk::cpu_has_avx2() || !tk::gemm_prefers_library(c.cout, y.l, c.cin * k);
    for (std::size_t n = 0; n < c.n; ++n) {
      for (std::size_t o = 0; o < c.cout; ++o) {
        for (std::size_t t = 0; t < y.l; ++t) {
          if (direct) {
            ASSERT_TRUE(same_bits(y.at(n, o, t), sequential_sum(x, w, bias, k, c.s, n, o, t, fused_in_place())));
          } else {
            expect_close_to_exact(x, w, bias, k, c.s, y, n, o, t);
          }
        }
      }
    }
  }
}

TEST(Conv1d, DirectConvolutionKeepsItsPartialSumOrder) {
  const struct {
    std::size_t cin, k, s, l;
    bool with_bias;
  } cases[] = {
      {2, 3, 1, 12, true},   // no full group of four: taps added one by one
      {2, 9, 2, 40, true},   // two groups of four and one leftover tap
      {3, 8, 1, 20, false},  // groups only
      {4, 4, 3, 30, true},
  };
  for (const auto& c : cases) {
    const std::size_t cout = 3;
    const auto x = random_tensor(2, c.cin, c.l, 15);
    const auto w = random_values(cout * c.cin * c.k, 16);
    const auto bias = c.with_bias ? random_values(cout, 17) : std::vector<float>{};
    const auto y = tk::conv1d_forward(x, w, bias, cout, c.k, c.s);
    for (std::size_t n = 0; n < 2; ++n)
      for (std::size_t o = 0; o < cout; ++o)
        for (std::size_t t = 0; t < y.l; ++t)
          ASSERT_TRUE(same_bits(y.at(n, o, t), partial_sum_order(x, w, bias, c.k, c.s, n, o, t)))
              << "cin " << c.cin << " k " << c.k << " at " << t;
  }
}

TEST_P(SincnetPath, PooledConvolutionEqualsPoolOfTheConvolution) {
  // Convolution lengths with and without a full block of 96 positions, a leftover of 1 or 2 positions
  // past the last group of three, channel counts that do and do not come in fours, and a NaN input.
  const struct {
    std::size_t n, cin, cout, k, s, l;
    bool absolute, nan;
  } cases[] = {
      {1, 1, 80, 251, 10, 160000, true, false},  // the sinc stage: 15,975 positions
      {2, 1, 8, 251, 10, 1251, true, true},      // 101 positions; NaN in the second window
      {1, 80, 60, 5, 1, 1000, false, false},     // the later stages' shape
      {2, 3, 5, 5, 1, 300, false, true},         // 5 channels: no tiles of four
      {1, 2, 4, 5, 2, 60, true, false},          // 28 positions: fewer than a block
  };
  for (const auto& c : cases) {
    auto x = random_tensor(c.n, c.cin, c.l, 21);
    if (c.nan) x.at(c.n - 1, 0, c.l / 2) = std::numeric_limits<float>::quiet_NaN();
    const auto w = random_values(c.cout * c.cin * c.k, 22);
    const auto bias = random_values(c.cout, 23);
    auto full = tk::conv1d_forward(x, w, bias, c.cout, c.k, c.s);
    if (c.absolute) tk::abs_in_place(full);
    const auto expected = tk::max_pool3(full);
    tk::Tensor3 pooled;
    tk::conv1d_pool3_into(x, w, bias, c.cout, c.k, c.s, nullptr, c.absolute, pooled);
    ASSERT_EQ(pooled.n, expected.n);
    ASSERT_EQ(pooled.c, expected.c);
    ASSERT_EQ(pooled.l, expected.l);
    for (std::size_t i = 0; i < expected.values.size(); ++i) {
      const float a = pooled.values[i], b = expected.values[i];
      ASSERT_TRUE((std::isnan(a) && std::isnan(b)) || same_bits(a, b)) << "L=" << c.l << " at " << i;
    }
  }
}

TEST_P(SincnetPath, EvenFiltersAreFoldedAboutTheirCentre) {
  // With vector registers, filters even about their centre take the folded order, pooled or not; one tap
  // off by a bit keeps the plain order. Without them the library's tiles never fold.
  const struct {
    std::size_t n, cout, k, s, l;
    bool one_tap_off;
  } cases[] = {
      {1, 80, 251, 10, 20000, false},  // the sinc stage's filters: 1,975 positions, more than one block
      {2, 6, 250, 10, 3000, false},    // an even tap count: no centre row
      {1, 5, 7, 1, 500, false},        // channels in no tile of 4 or 6
      {1, 80, 251, 10, 5000, true},    // filter 41's tap 200 differs from its mirror tap 50
  };
  const bool in_place = tk::cpu_has_avx2();
  for (const auto& c : cases) {
    const auto x = random_tensor(c.n, 1, c.l, 31);
    auto w = random_values(c.cout * c.k, 32);
    for (std::size_t o = 0; o < c.cout; ++o)
      for (std::size_t j = 0; j < c.k / 2; ++j) w[o * c.k + c.k - 1 - j] = w[o * c.k + j];
    if (c.one_tap_off) w[41 * c.k + 200] = std::nextafter(w[41 * c.k + 200], 2.0f);
    const auto bias = random_values(c.cout, 33);
    const auto y = tk::conv1d_forward(x, w, bias, c.cout, c.k, c.s);
    for (std::size_t n = 0; n < c.n; ++n) {
      for (std::size_t o = 0; o < c.cout; ++o) {
        for (std::size_t t = 0; t < y.l; ++t) {
          if (!in_place) {
            expect_close_to_exact(x, w, bias, c.k, c.s, y, n, o, t);
            continue;
          }
          const float expected = c.one_tap_off ? sequential_sum(x, w, bias, c.k, c.s, n, o, t, fused_in_place())
                                               : folded_sum(x, w, bias, c.k, c.s, n, o, t, fused_in_place());
          ASSERT_TRUE(same_bits(y.at(n, o, t), expected)) << "k " << c.k << " at (" << n << ", " << o << ", " << t << ")";
        }
      }
    }
    auto absolute = y;
    tk::abs_in_place(absolute);
    const auto expected = tk::max_pool3(absolute);
    tk::Tensor3 pooled;
    tk::conv1d_pool3_into(x, w, bias, c.cout, c.k, c.s, nullptr, true, pooled);
    ASSERT_EQ(pooled.values.size(), expected.values.size());
    for (std::size_t i = 0; i < expected.values.size(); ++i) {
      ASSERT_TRUE(same_bits(pooled.values[i], expected.values[i])) << "k " << c.k << " pooled at " << i;
    }
  }
}

TEST(MaxPool3, GroupsOfThreeWithNaN) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    std::vector<float> in;
    std::vector<float> out;
  } cases[] = {
      {{1.0f, nan, 3.0f}, {3.0f}},
      {{nan, 2.0f, nan}, {2.0f}},
      {{nan, nan, nan}, {nan}},
      {{1.0f, 5.0f, 2.0f, 9.0f, 8.0f}, {5.0f}},  // L = 5: the last two are dropped
      {{-1.0f, -5.0f, -3.0f, 4.0f, 2.0f, 9.0f, 7.0f}, {-1.0f, 9.0f}},
  };
  for (const auto& c : cases) {
    const tk::Tensor3 x{1, 1, c.in.size(), c.in};
    const auto y = tk::max_pool3(x);
    ASSERT_EQ(y.values.size(), c.out.size());
    for (std::size_t i = 0; i < c.out.size(); ++i) {
      if (std::isnan(c.out[i])) {
        EXPECT_TRUE(std::isnan(y.values[i]));
      } else {
        EXPECT_EQ(y.values[i], c.out[i]);
      }
    }
  }
}

TEST(MaxPool3, KeepsWindowsAndChannelsApart) {
  const tk::Tensor3 x{2, 2, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}};
  const auto y = tk::max_pool3(x);
  EXPECT_EQ(y.n, 2u);
  EXPECT_EQ(y.c, 2u);
  EXPECT_EQ(y.values, (std::vector<float>{3, 6, 9, 12}));
}

TEST(InstanceNorm, ConstantRowGivesTheShift) {
  tk::Tensor3 x{2, 2, 7, std::vector<float>(28, 0.0f)};
  for (std::size_t t = 0; t < 7; ++t) {
    x.at(0, 0, t) = 3.25f;
    x.at(0, 1, t) = -1.0f;
    x.at(1, 0, t) = 0.0f;
    x.at(1, 1, t) = 1e6f;
  }
  const std::vector<float> scale = {2.0f, -4.0f};
  const std::vector<float> shift = {0.5f, -7.0f};
  tk::instance_norm(x, scale, shift);
  for (std::size_t n = 0; n < 2; ++n)
    for (std::size_t c = 0; c < 2; ++c)
      for (std::size_t t = 0; t < 7; ++t) EXPECT_EQ(x.at(n, c, t), shift[c]) << n << ", " << c << ", " << t;
}

TEST(InstanceNorm, NormalisesEachRowOnItsOwn) {
  tk::Tensor3 x{1, 2, 4, {1.0f, 2.0f, 3.0f, 4.0f, 10.0f, 10.0f, 20.0f, 20.0f}};
  tk::instance_norm(x, std::vector<float>{1.0f, 2.0f}, std::vector<float>{0.0f, 1.0f});
  // Row 0: mean 2.5, var 1.25; row 1: mean 15, var 25.
  const double inv0 = 1.0 / std::sqrt(1.25 + 1e-5);
  const double inv1 = 1.0 / std::sqrt(25.0 + 1e-5);
  const double expected[] = {-1.5 * inv0, -0.5 * inv0, 0.5 * inv0, 1.5 * inv0,
                             -5 * inv1 * 2 + 1, -5 * inv1 * 2 + 1, 5 * inv1 * 2 + 1, 5 * inv1 * 2 + 1};
  for (std::size_t i = 0; i < 8; ++i) EXPECT_NEAR(x.values[i], expected[i], 1e-6) << i;
}

TEST_P(SincnetPath, InstanceNormEveryRowKeepsItsTimeOrderSumsAndTheFusedLeakyPassAgrees) {
  // 2 x 11 rows: rows normalised side by side in groups and the last ones alone; 37 values per row
  // leave a tail past the last full vector. Offsets per row so that means differ.
  tk::Tensor3 x = random_tensor(2, 11, 37, 90);
  for (std::size_t r = 0; r < 22; ++r)
    for (std::size_t t = 0; t < 37; ++t) x.values[r * 37 + t] += static_cast<float>(r) * 0.25f - 2.0f;
  const std::vector<float> scale = random_values(11, 91), shift = random_values(11, 92);
  std::vector<float> expected = x.values;
  for (std::size_t r = 0; r < 22; ++r) {
    float* row = expected.data() + r * 37;
    float sum = 0.0f;
    for (std::size_t t = 0; t < 37; ++t) sum = sum + row[t];
    const float mean = sum / 37.0f;
    float squares = 0.0f;
    for (std::size_t t = 0; t < 37; ++t) squares = squares + (row[t] - mean) * (row[t] - mean);
    const float inv = 1.0f / std::sqrt(squares / 37.0f + 1e-5f);
    for (std::size_t t = 0; t < 37; ++t) row[t] = ((row[t] - mean) * inv) * scale[r % 11] + shift[r % 11];
  }
  tk::Tensor3 fused = x;
  tk::instance_norm(x, scale, shift);
  tk::instance_norm_leaky_relu(fused, scale, shift);
  tk::leaky_relu_in_place(x);
  bool some_negative = false;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    some_negative = some_negative || expected[i] < 0.0f;
    if (expected[i] < 0.0f) expected[i] = expected[i] * 0.01f;
    ASSERT_TRUE(same_bits(x.values[i], expected[i])) << i;
    ASSERT_TRUE(same_bits(fused.values[i], expected[i])) << i;
  }
  EXPECT_TRUE(some_negative);
}

TEST(InstanceNorm, EmptyRowsStayEmpty) {
  tk::Tensor3 x{1, 3, 0, {}};
  tk::instance_norm(x, std::vector<float>{1, 1, 1}, std::vector<float>{0, 0, 0});
  EXPECT_TRUE(x.values.empty());
}

TEST_P(SincnetPath, ElementWiseAbsAndLeakyRelu) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    float in, abs_out, leaky_out;
  } cases[] = {
      {-0.0f, 0.0f, -0.0f}, {0.0f, 0.0f, 0.0f}, {-1.0f, 1.0f, -1.0f * 0.01f},
      {2.5f, 2.5f, 2.5f},   {-3e-39f, 3e-39f, -3e-39f * 0.01f}, {nan, nan, nan},
  };
  // All cases again in one row of 6 x 7 values: full vectors and a tail.
  tk::Tensor3 row{1, 1, 0, {}};
  for (int copy = 0; copy < 7; ++copy)
    for (const auto& c : cases) row.values.push_back(c.in);
  row.l = row.values.size();
  tk::leaky_relu_in_place(row);
  for (std::size_t i = 0; i < row.l; ++i) {
    const auto& c = cases[i % std::size(cases)];
    EXPECT_TRUE(std::isnan(c.in) ? std::isnan(row.values[i]) : same_bits(row.values[i], c.leaky_out)) << i;
  }
  for (const auto& c : cases) {
    tk::Tensor3 a{1, 1, 1, {c.in}};
    tk::abs_in_place(a);
    tk::Tensor3 r{1, 1, 1, {c.in}};
    tk::leaky_relu_in_place(r);
    if (std::isnan(c.in)) {
      EXPECT_TRUE(std::isnan(a.values[0]));
      EXPECT_TRUE(std::isnan(r.values[0]));
      continue;
    }
    EXPECT_TRUE(same_bits(a.values[0], c.abs_out)) << c.in;
    EXPECT_TRUE(same_bits(r.values[0], c.leaky_out)) << c.in;
  }
}

TEST(Conv1d, ConcurrentCallersKeepTheirScratchApart) {
  const std::size_t cout = 8, k = 251, s = 10;
  const auto w = random_values(cout * k, 40);
  const auto bias = random_values(cout, 41);
  std::vector<tk::Tensor3> inputs, expected;
  for (std::uint32_t t = 0; t < 4; ++t) {
    // Different lengths, so every thread's scratch has its own size.
    inputs.push_back(random_tensor(1, 1, 251 + (2100 + 500 * t) * 10, 50 + t));
    expected.push_back(tk::conv1d_forward(inputs.back(), w, bias, cout, k, s));
  }
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < inputs.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        const auto y = tk::conv1d_forward(inputs[t], w, bias, cout, k, s);
        if (y.values != expected[t].values) mismatches.fetch_add(1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
}
