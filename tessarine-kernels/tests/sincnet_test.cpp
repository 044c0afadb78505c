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
// tap by tap, each product rounded before its addition.
float sequential_sum(const tk::Tensor3& x, const std::vector<float>& w, const std::vector<float>& bias,
                     std::size_t k, std::size_t s, std::size_t n, std::size_t o, std::size_t t) {
  float sum = bias.empty() ? 0.0f : bias[o];
  for (std::size_t c = 0; c < x.c; ++c) {
    for (std::size_t j = 0; j < k; ++j) {
      const float product = w[(o * x.c + c) * k + j] * x.at(n, c, t * s + j);
      sum = sum + product;
    }
  }
  return sum;
}

// Whether the tiles of 2048 positions would give position t of a window of `len` to the packed product's
// direct way: N < 64, K < 32 or M x N x K < 16384 for the tile that holds it.
bool direct_position(std::size_t cout, std::size_t rows, std::size_t len, std::size_t t) {
  const std::size_t tile = tk::kConv1dTilePositions, start = t / tile * tile;
  const std::size_t width = std::min(tile, len - start);
  return width < 64 || rows < 32 || cout * width * rows < 16384;
}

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

TEST_P(SincnetPath, LongWindowTakesEightLibraryTiles) {
  std::thread([] {
    const std::size_t cout = 4, k = 251, s = 10;
    const auto x = random_tensor(1, 1, 160000, 6);
    const auto w = random_values(cout * k, 7);
    const auto bias = random_values(cout, 8);
    const tk::WeightIdentity id;
    const auto lookups = tk::packed_a_cache().lookups();
    const auto y = tk::conv1d_forward(x, w, bias, cout, k, s, &id);
    ASSERT_EQ(y.l, 15975u);
    // With vector registers the product reads the rows in place; otherwise the library takes the tiles.
    if (!tk::cpu_has_avx2()) {
      EXPECT_EQ(tk::packed_a_cache().lookups() - lookups, 8u) << "seven tiles of 2048 and one of 1639";
      EXPECT_EQ(tk::packed_a_cache().packs(), 1u) << "the weights are packed once for all tiles";
    }
    for (const std::size_t t : {0u, 2047u, 2048u, 4095u, 4096u, 14335u, 14336u, 15974u}) {
      for (std::size_t o = 0; o < cout; ++o) expect_close_to_exact(x, w, bias, k, s, y, 0, o, t);
    }
  }).join();
}

TEST_P(SincnetPath, NarrowLastTileTakesTheDirectProduct) {
  // A tile of 2048 through the library, then a narrow one that runs directly: its positions are the
  // direct product's bits on every path, plain or pooled, whether or not the filters are even about
  // their centre (as the sinc filters are); the library tile stays within its rounding bound.
  const struct {
    std::size_t n, cout, positions;
    bool even;
  } cases[] = {
      {1, 3, 2058, false},  // a tile of 10
      {1, 80, 2058, true},  // the sinc stage's filters
      {2, 5, 2111, true},   // a tile of 63, two windows
      {1, 4, 2112, true},   // a tile of 64: the library's too
  };
  const std::size_t k = 251, s = 10;
  for (const auto& c : cases) {
    const auto x = random_tensor(c.n, 1, k + (c.positions - 1) * s, 9);
    auto w = random_values(c.cout * k, 10);
    if (c.even) {
      for (std::size_t o = 0; o < c.cout; ++o)
        for (std::size_t j = 0; j < k / 2; ++j) w[o * k + k - 1 - j] = w[o * k + j];
    }
    const auto bias = random_values(c.cout, 11);
    const auto y = tk::conv1d_forward(x, w, bias, c.cout, k, s);
    ASSERT_EQ(y.l, c.positions);
    std::vector<float> expected = y.values;
    for (std::size_t n = 0; n < c.n; ++n) {
      for (std::size_t o = 0; o < c.cout; ++o) {
        for (std::size_t t = 0; t < y.l; ++t) {
          if (!direct_position(c.cout, k, y.l, t)) {
            expect_close_to_exact(x, w, bias, k, s, y, n, o, t);
            continue;
          }
          expected[(n * c.cout + o) * y.l + t] = sequential_sum(x, w, bias, k, s, n, o, t);
          ASSERT_TRUE(same_bits(y.at(n, o, t), sequential_sum(x, w, bias, k, s, n, o, t)))
              << c.cout << " channels, " << y.l << " positions, at (" << n << ", " << o << ", " << t << ")";
        }
      }
    }
    // Pooled, the last pools mix both tiles' positions.
    const auto pools = tk::max_pool3(tk::Tensor3{c.n, c.cout, y.l, expected});
    tk::Tensor3 pooled;
    tk::conv1d_pool3_into(x, w, bias, c.cout, k, s, nullptr, false, pooled);
    ASSERT_EQ(pooled.values.size(), pools.values.size());
    for (std::size_t i = 0; i < pools.values.size(); ++i) {
      ASSERT_TRUE(same_bits(pooled.values[i], pools.values[i])) << c.cout << " channels, pooled at " << i;
    }
  }
}

TEST_P(SincnetPath, FiveTapStagesLowered) {
  const struct {
    std::size_t n, cin, cout, l, s;
    bool with_bias;
  } cases[] = {
      {2, 3, 4, 40, 1, true},     // narrow: the direct packed product, exact order
      {1, 5, 6, 100, 1, true},    // K = 25: the direct packed product however wide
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
    for (std::size_t n = 0; n < c.n; ++n) {
      for (std::size_t o = 0; o < c.cout; ++o) {
        for (std::size_t t = 0; t < y.l; ++t) {
          if (direct_position(c.cout, c.cin * k, y.l, t)) {
            ASSERT_TRUE(same_bits(y.at(n, o, t), sequential_sum(x, w, bias, k, c.s, n, o, t)))
                << c.cin << " x " << c.cout << ", L " << c.l << " at (" << n << ", " << o << ", " << t << ")";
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

TEST_P(SincnetPath, EvenFiltersKeepTheBoundAndTheDirectProductsOrder) {
  // Filters even about their centre may be folded where the library's tiles would run (within the
  // rounding bound), never where the direct product would (its bits), pooled or not; a filter that is
  // not even (one tap far off its mirror) must not be folded, which the bound shows.
  const struct {
    std::size_t n, cout, k, s, l;
    bool one_tap_off;
  } cases[] = {
      {1, 80, 251, 10, 20000, false},  // the sinc stage's filters: 1,975 positions, more than one block
      {2, 6, 250, 10, 3000, false},    // an even tap count: no centre row
      {1, 5, 7, 1, 500, false},        // K = 7: the direct product, channels in no tile of 4 or 6
      {1, 80, 251, 10, 5000, true},    // filter 41's tap 200 differs from its mirror tap 50
  };
  for (const auto& c : cases) {
    const auto x = random_tensor(c.n, 1, c.l, 31);
    auto w = random_values(c.cout * c.k, 32);
    for (std::size_t o = 0; o < c.cout; ++o)
      for (std::size_t j = 0; j < c.k / 2; ++j) w[o * c.k + c.k - 1 - j] = w[o * c.k + j];
    if (c.one_tap_off) w[41 * c.k + 200] += 0.5f;
    const auto bias = random_values(c.cout, 33);
    const auto y = tk::conv1d_forward(x, w, bias, c.cout, c.k, c.s);
    for (std::size_t n = 0; n < c.n; ++n) {
      for (std::size_t o = 0; o < c.cout; ++o) {
        for (std::size_t t = 0; t < y.l; ++t) {
          if (!direct_position(c.cout, c.k, y.l, t)) {
            expect_close_to_exact(x, w, bias, c.k, c.s, y, n, o, t);
            continue;
          }
          ASSERT_TRUE(same_bits(y.at(n, o, t), sequential_sum(x, w, bias, c.k, c.s, n, o, t)))
              << "k " << c.k << " at (" << n << ", " << o << ", " << t << ")";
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
