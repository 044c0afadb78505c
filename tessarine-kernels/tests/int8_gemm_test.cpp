// The int8 product: every form this processor runs against an int64 reference, over shapes around
// the 4-wide k groups, the 8-wide vectors and 16-wide column blocks, with extreme values (the pairs that
// would saturate a plain 16-bit multiply-add) and non-zero zero points.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <span>
#include <vector>

#include "support/isa_cap.h"
#include "tessarine_kernels/int8_gemm.h"

namespace tk = tessarine_kernels;

namespace {

struct Case {
  std::size_t m, k, n;
  std::uint8_t a_zero;
  bool per_column_zero;
  int fill;  // 0 random, 1 extremes (255 against -128), 2 extremes (0 against 127), 3 (255 against 127),
             // 4 random bytes from the extremes only
  bool zero_weights_zero = false;  // every weight zero point 0 (as in the LSTM's weights)
};

struct Operands {
  std::vector<std::uint8_t> a;
  std::vector<std::int8_t> w;
  std::vector<std::int8_t> zero;
};

Operands make_operands(const Case& c, std::uint32_t seed) {
  std::uint32_t state = seed;
  const auto next = [&state] {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
  Operands op{std::vector<std::uint8_t>(c.m * c.k), std::vector<std::int8_t>(c.k * c.n), {}};
  const auto pick = [&](int a, int b) { return (next() & 1) != 0 ? a : b; };
  for (auto& v : op.a) {
    v = c.fill == 1 || c.fill == 3 ? 255 : c.fill == 2 ? 0 : c.fill == 4 ? static_cast<std::uint8_t>(pick(255, 128))
                                                                         : static_cast<std::uint8_t>(next());
  }
  for (auto& v : op.w) {
    v = c.fill == 1 ? -128 : c.fill == 2 || c.fill == 3 ? 127 : c.fill == 4 ? static_cast<std::int8_t>(pick(-128, 127))
                                                                             : static_cast<std::int8_t>(next());
  }
  if (c.per_column_zero) {
    op.zero.resize(c.n);
    for (auto& z : op.zero) z = static_cast<std::int8_t>(next() % 41) - 20;
  } else {
    op.zero = {static_cast<std::int8_t>(c.fill == 0 && !c.zero_weights_zero ? -3 : 0)};
  }
  return op;
}

std::vector<std::int64_t> reference(const Case& c, const Operands& op) {
  std::vector<std::int64_t> out(c.m * c.n, 0);
  for (std::size_t r = 0; r < c.m; ++r)
    for (std::size_t j = 0; j < c.n; ++j) {
      const std::int64_t zb = op.zero.size() == c.n ? op.zero[j] : op.zero[0];
      for (std::size_t kk = 0; kk < c.k; ++kk) {
        out[r * c.n + j] += (static_cast<std::int64_t>(op.a[r * c.k + kk]) - c.a_zero) *
                            (static_cast<std::int64_t>(op.w[kk * c.n + j]) - zb);
      }
    }
  return out;
}

const Case kCases[] = {
    {1, 1, 1, 0, false, 0},      {1, 3, 7, 128, false, 0},   {3, 5, 16, 17, true, 0},
    {4, 16, 17, 255, true, 0},   {5, 17, 64, 128, false, 0}, {7, 63, 65, 9, true, 0},
    {8, 60, 512, 128, false, 0}, {2, 128, 512, 128, false, 0}, {13, 255, 33, 200, true, 0},
    {9, 128, 7, 31, true, 0},    {6, 258, 129, 0, true, 1},  {4, 130, 20, 255, false, 2},
    {5, 1027, 3, 0, false, 1},
    // Whole tiles of rows and their leftovers on the LSTM's shapes.
    {6, 256, 512, 128, false, 0, true}, {23, 256, 512, 128, false, 0, true}, {31, 60, 512, 128, false, 0, true},
    {12, 128, 130, 3, true, 0},
    // 255 x 127 pairs (64,770) and mixes of the extremes, around every tile height of the vector forms.
    {7, 260, 24, 0, false, 3}, {5, 64, 40, 128, false, 4, true}, {3, 9, 8, 0, true, 4}, {1, 512, 512, 0, false, 4},
};

// Every form this processor runs under the current cap, portable first.
std::vector<tk::Int8Form> available_forms() {
  std::vector<tk::Int8Form> forms;
  for (const tk::Int8Form form : {tk::Int8Form::Portable, tk::Int8Form::Avx2, tk::Int8Form::AvxVnni, tk::Int8Form::Vnni}) {
    if (tk::int8_form_available(form)) forms.push_back(form);
  }
  return forms;
}

const char* form_name(tk::Int8Form form) {
  switch (form) {
    case tk::Int8Form::Portable: return "portable";
    case tk::Int8Form::Avx2: return "avx2";
    case tk::Int8Form::AvxVnni: return "avx-vnni";
    case tk::Int8Form::Vnni: return "avx512-vnni";
  }
  return "?";
}

TEST(Int8Product, EveryFormEqualsInt64Reference) {
  std::uint32_t seed = 11;
  for (const Case& c : kCases) {
    const Operands op = make_operands(c, seed++);
    const tk::Int8Matrix w = tk::pack_int8_matrix(op.w, c.k, c.n, op.zero);
    const std::vector<std::int64_t> expected = reference(c, op);
    for (const tk::Int8Form form : available_forms()) {
      std::vector<std::int32_t> sums(c.m * c.n + 16, 0x5a5a5a5a);
      tk::int8_product(form, op.a.data(), c.m, c.a_zero, w, sums.data());
      for (std::size_t i = 0; i < expected.size(); ++i) {
        ASSERT_EQ(sums[i], expected[i]) << form_name(form) << " m=" << c.m << " k=" << c.k << " n=" << c.n << " at " << i;
      }
      // Nothing written past the last row.
      for (std::size_t i = expected.size(); i < sums.size(); ++i) ASSERT_EQ(sums[i], 0x5a5a5a5a) << form_name(form);
    }
  }
}

// The f32 store: (f32(sum) * s) * scale(j) + addend, with one scale per column or one for all, and the
// bias or the output's own values as the addend; every form gives these bits and write nothing past the
// last row.
TEST(Int8Product, F32StoreGivesTheScaledSumsInEveryForm) {
  struct Store {
    int scales;  // 0 none, 1 one for all, 2 one per column
    bool bias;
    bool accumulate;
  };
  const Store stores[] = {{2, true, false}, {1, false, false}, {0, true, false}, {2, false, true}, {1, false, true}};
  const std::vector<tk::Int8Form> forms = available_forms();
  constexpr float kSentinel = -12345.0f;
  std::uint32_t seed = 29;
  for (const Case& c : kCases) {
    const Operands op = make_operands(c, seed++);
    const tk::Int8Matrix w = tk::pack_int8_matrix(op.w, c.k, c.n, op.zero);
    const std::vector<std::int64_t> sums = reference(c, op);
    const float s = 0.0123f;
    std::vector<float> column_scales(c.n), bias(c.n), start(c.m * c.n);
    for (std::size_t j = 0; j < c.n; ++j) {
      column_scales[j] = 0.001f * static_cast<float>(j % 13 + 1);
      bias[j] = 0.25f * static_cast<float>(j % 5) - 0.5f;
    }
    for (std::size_t i = 0; i < start.size(); ++i) start[i] = 0.125f * static_cast<float>(i % 9) - 0.3f;
    for (const Store& store : stores) {
      const std::vector<float> scales =
          store.scales == 2 ? column_scales : store.scales == 1 ? std::vector<float>{0.002f} : std::vector<float>{};
      std::vector<float> expected(c.m * c.n);
      for (std::size_t r = 0; r < c.m; ++r)
        for (std::size_t j = 0; j < c.n; ++j) {
          const std::size_t at = r * c.n + j;
          const float scale = store.scales == 2 ? scales[j] : store.scales == 1 ? scales[0] : 1.0f;
          const float addend = store.accumulate ? start[at] : store.bias ? bias[j] : 0.0f;
          expected[at] = (static_cast<float>(static_cast<std::int32_t>(sums[at])) * s) * scale + addend;
        }
      for (const tk::Int8Form form : forms) {
        std::vector<float> out(start);
        out.resize(c.m * c.n + 16, kSentinel);
        tk::int8_product_f32(form, op.a.data(), c.m, c.a_zero, w, s, scales,
                             store.bias ? std::span<const float>(bias) : std::span<const float>(), store.accumulate,
                             out.data());
        for (std::size_t i = 0; i < expected.size(); ++i) {
          ASSERT_EQ(out[i], expected[i]) << form_name(form) << " m=" << c.m
                                         << " k=" << c.k << " n=" << c.n << " scales=" << store.scales
                                         << " accumulate=" << store.accumulate << " at " << i;
        }
        for (std::size_t i = expected.size(); i < out.size(); ++i) ASSERT_EQ(out[i], kSentinel);
      }
    }
  }
}

TEST(Int8Product, BestFormFollowsTheCap) {
  const struct {
    tk::IsaLevel cap;
    tk::Int8Form best;
  } cases[] = {{tk::IsaLevel::Portable, tk::Int8Form::Portable},
               {tk::IsaLevel::Avx2, tk::Int8Form::Avx2},
               {tk::IsaLevel::AvxVnni, tk::Int8Form::AvxVnni},
               {tk::IsaLevel::Avx512, tk::Int8Form::Vnni}};
  const std::vector<tk::IsaLevel> levels = tk::test::available_isa_levels();
  for (const auto& c : cases) {
    if (std::find(levels.begin(), levels.end(), c.cap) == levels.end()) continue;
    tk::test::ScopedIsaCap cap(c.cap);
    EXPECT_EQ(form_name(tk::int8_best_form()), std::string(form_name(c.best)));
    EXPECT_TRUE(tk::int8_form_available(tk::Int8Form::Portable));
  }
}

}  // namespace
