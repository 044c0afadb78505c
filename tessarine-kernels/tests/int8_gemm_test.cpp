// The int8 product: the portable form against an int64 reference, and the VNNI form against the
// portable one, over shapes around the 4-wide k groups and 16-wide column blocks, with extreme values
// and non-zero zero points.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "tessarine_kernels/int8_gemm.h"

namespace tk = tessarine_kernels;

namespace {

struct Case {
  std::size_t m, k, n;
  std::uint8_t a_zero;
  bool per_column_zero;
  int fill;  // 0 random, 1 extremes (255 against -128), 2 extremes (0 against 127)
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
  for (auto& v : op.a) v = c.fill == 1 ? 255 : c.fill == 2 ? 0 : static_cast<std::uint8_t>(next());
  for (auto& v : op.w) v = c.fill == 1 ? -128 : c.fill == 2 ? 127 : static_cast<std::int8_t>(next());
  if (c.per_column_zero) {
    op.zero.resize(c.n);
    for (auto& z : op.zero) z = static_cast<std::int8_t>(next() % 41) - 20;
  } else {
    op.zero = {static_cast<std::int8_t>(c.fill == 0 ? -3 : 0)};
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
};

TEST(Int8Product, PortableFormEqualsInt64Reference) {
  std::uint32_t seed = 11;
  for (const Case& c : kCases) {
    const Operands op = make_operands(c, seed++);
    const tk::Int8Matrix w = tk::pack_int8_matrix(op.w, c.k, c.n, op.zero);
    std::vector<std::int32_t> sums(c.m * c.n, -1);
    tk::int8_product(tk::Int8Form::Portable, op.a.data(), c.m, c.a_zero, w, sums.data());
    const std::vector<std::int64_t> expected = reference(c, op);
    for (std::size_t i = 0; i < sums.size(); ++i) {
      ASSERT_EQ(sums[i], expected[i]) << "m=" << c.m << " k=" << c.k << " n=" << c.n << " at " << i;
    }
  }
}

TEST(Int8Product, VnniFormGivesThePortableSums) {
  if (!tk::int8_form_available(tk::Int8Form::Vnni)) GTEST_SKIP() << "no AVX-512 VNNI on this processor";
  std::uint32_t seed = 11;
  for (const Case& c : kCases) {
    const Operands op = make_operands(c, seed++);
    const tk::Int8Matrix w = tk::pack_int8_matrix(op.w, c.k, c.n, op.zero);
    std::vector<std::int32_t> portable(c.m * c.n), vnni(c.m * c.n + 16, 0x5a5a5a5a);
    tk::int8_product(tk::Int8Form::Portable, op.a.data(), c.m, c.a_zero, w, portable.data());
    tk::int8_product(tk::Int8Form::Vnni, op.a.data(), c.m, c.a_zero, w, vnni.data());
    for (std::size_t i = 0; i < portable.size(); ++i) {
      ASSERT_EQ(vnni[i], portable[i]) << "m=" << c.m << " k=" << c.k << " n=" << c.n << " at " << i;
    }
    // Nothing written past the last row.
    for (std::size_t i = portable.size(); i < vnni.size(); ++i) ASSERT_EQ(vnni[i], 0x5a5a5a5a);
  }
}

TEST(Int8Product, BestFormIsVnniExactlyWhenAvailable) {
  EXPECT_EQ(tk::int8_best_form() == tk::Int8Form::Vnni, tk::int8_form_available(tk::Int8Form::Vnni));
  EXPECT_TRUE(tk::int8_form_available(tk::Int8Form::Portable));
}

}  // namespace
