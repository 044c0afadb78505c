// Weights by name over files made by the test writer: f32 tensors as stored, dequantised int8 and int32 ones
// with per-tensor and per-channel scales, the name variants, the one transposition and the exact failure texts.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/onnx_writer.h"
#include "tessarine_kernels/onnx_init.h"

namespace tessarine_kernels {
namespace {

using namespace tessarine_kernels::test;

// Gives consecutive whole numbers, so counting(3, -3) is -3, -2, -1. Whole numbers this small are
// exact in a float, which lets the tests compare with equality, and no value repeats, so a wrongly
// permuted tensor shows.
std::vector<float> counting(std::size_t n, float start) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = start + static_cast<float>(i);
  return v;
}

// Lookups run on what parse_onnx_model returns for a written file, not on a hand-built map, so a
// change in the parser can also fail these tests. GoogleTest builds a new fixture for each TEST_F,
// so no test sees another's dir_.
class OnnxLookup : public ::testing::Test {
 protected:
  // Uses EXPECT_TRUE because GoogleTest's ASSERT macros need a function that returns void. After a
  // failed parse the test therefore goes on with an empty map, and the lookup that follows runs on
  // no tensors.
  OnnxInitializers load(const std::vector<std::string>& tensors) {
    const std::filesystem::path path = dir_.path() / "weights.onnx";
    write_file(path, model_with(tensors));
    auto inits = parse_onnx_model(path);
    EXPECT_TRUE(inits.has_value()) << inits.error().text();
    return inits ? *inits : OnnxInitializers{};
  }
  TempDir dir_;
};

// The lookup name is w throughout and the tensors present decide the path. A float w is used as
// stored; otherwise w_quantized becomes (value - zero point) * scale. Scale and zero point are
// each looked up under two names, w_scale then w_quantized_scale and likewise for zero_point, and
// a tensor of an unusable type does not stop the search.
TEST_F(OnnxLookup, GetInitializerGivesF32InTheExpectedShape) {
  struct Case {
    const char* what;
    std::vector<std::string> tensors;
    Shape expected;
    std::vector<float> want;
  };
  // With scales {1, 10} and zero points {1, 2}, the row {5, 6} becomes (5 - 1) * 1 = 4 and (6 - 2)
  // * 10 = 40. Zero point 129 is 0x81, or -127 as int8, so 1 becomes 128, which needs a difference
  // wider than int8. Scale [1, 4] over [2, 3] is indexed by row * 4 + column, so row 1 asks for
  // entries 4 to 6 and is held at entry 3. The [2, 2, 3] tensor asked as [2, 3, 2] swaps its last
  // two axes, giving 0, 3, 1, 4, 2, 5 for the first block.
  const std::vector<Case> cases = {
      {"float as stored", {float_tensor("w", {60}, counting(60, -3))}, {60}, counting(60, -3)},
      {"int8 with one scale and no zero point",
       {int8_tensor("w_quantized", {2, 3}, {-4, -2, 0, 1, 3, 127}), float_tensor("w_scale", {}, {0.5f})},
       {2, 3},
       {-2, -1, 0, 0.5f, 1.5f, 63.5f}},
      {"per-channel: the first axis of the scale's size",
       {int8_tensor("w_quantized", {3, 2}, {1, 2, 3, 4, 5, 6}), float_tensor("w_scale", {2}, {1, 10}),
        int8_tensor("w_zero_point", {2}, {1, 2})},
       {3, 2},
       {0, 0, 2, 20, 4, 40}},
      {"square weight: axis 0",
       {int8_tensor("w_quantized", {2, 2}, {1, 2, 3, 4}), float_tensor("w_scale", {2}, {1, 10})},
       {2, 2},
       {1, 2, 30, 40}},
      {"rank-2 scale over [d, k, g] uses d * 3 + g",
       {int8_tensor("w_quantized", {2, 2, 3}, std::vector<std::int8_t>(12, 1)),
        float_tensor("w_scale", {2, 3}, {1, 2, 3, 4, 5, 6})},
       {2, 2, 3},
       {1, 2, 3, 1, 2, 3, 4, 5, 6, 4, 5, 6}},
      {"int32 zero point of an int8 weight keeps its low byte",
       {int8_tensor("w_quantized", {2}, {0, 1}), float_tensor("w_scale", {}, {1}),
        int32_tensor("w_zero_point", {}, {129})},
       {2},
       {127, 128}},
      {"float zero point passed over for the second name",
       {int8_tensor("w_quantized", {1}, {5}), float_tensor("w_scale", {1}, {2}),
        float_tensor("w_zero_point", {1}, {1}), int8_tensor("w_quantized_zero_point", {1}, {3})},
       {1},
       {4}},
      {"non-float scale passed over for the second name",
       {int8_tensor("w_quantized", {1}, {8}), int8_tensor("w_scale", {1}, {9}),
        float_tensor("w_quantized_scale", {1}, {0.25f})},
       {1},
       {2}},
      {"X stored as int8 falls back to X_quantized",
       {int8_tensor("w", {1}, {1}), int8_tensor("w_quantized", {1}, {4}), float_tensor("w_scale", {1}, {0.5f})},
       {1},
       {2}},
      {"int32 weight with a sign-extended int8 zero point",
       {int32_tensor("w_quantized", {2}, {1000, -1000}), float_tensor("w_scale", {}, {0.5f}),
        int8_tensor("w_zero_point", {}, {-2})},
       {2},
       {501, -499}},
      {"rank 3 stored [A, B, C] asked [A, C, B]",
       {float_tensor("w", {2, 2, 3}, counting(12, 0))},
       {2, 3, 2},
       {0, 3, 1, 4, 2, 5, 6, 9, 7, 10, 8, 11}},
      {"dequantised rank 3 transposed too",
       {int8_tensor("w_quantized", {1, 2, 3}, {1, 2, 3, 4, 5, 6}), float_tensor("w_scale", {}, {1})},
       {1, 3, 2},
       {1, 4, 2, 5, 3, 6}},
      {"zero point list shorter than the scale list counts as 0",
       {int8_tensor("w_quantized", {3}, {10, 10, 10}), float_tensor("w_scale", {3}, {1, 2, 3}),
        int8_tensor("w_zero_point", {1}, {4})},
       {3},
       {6, 20, 30}},
      {"empty scale list: scale 1 and the first zero point",
       {int8_tensor("w_quantized", {2}, {3, 4}), float_tensor("w_scale", {0}, {}), int8_tensor("w_zero_point", {1}, {1})},
       {2},
       {2, 3}},
      {"unmatched scale axes pair the leading axes, index clamped",
       {int8_tensor("w_quantized", {2, 3}, std::vector<std::int8_t>(6, 1)), float_tensor("w_scale", {1, 4}, {1, 2, 3, 4})},
       {2, 3},
       {1, 2, 3, 4, 4, 4}},
      {"scalar quantized weight",
       {int8_tensor("w_quantized", {}, {6}), float_tensor("w_scale", {}, {0.5f})},
       {},
       {3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const OnnxInitializers inits = load(c.tensors);
    auto got = get_initializer(inits, "w", c.expected);
    // A failed lookup ends the whole test, because the next line reads the value; a wrong value
    // only marks its case and the loop goes on.
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
}

// The axes differ in size, so 128 scales can match only axis 1, and each of the 256 rows has to
// start again at scale[0].
TEST_F(OnnxLookup, PerChannelScaleOfALargeWeightFollowsItsColumn) {
  std::vector<std::int8_t> q(256 * 128);
  // The row width 128 is no multiple of the period 251, so neighbouring rows differ. Row 1 starts
  // at 128, which the cast turns into -128, so negative values are covered too.
  for (std::size_t i = 0; i < q.size(); ++i) q[i] = static_cast<std::int8_t>(i % 251);
  std::vector<float> scale(128);
  std::vector<std::int8_t> zp(128);
  for (std::size_t j = 0; j < 128; ++j) {
    scale[j] = 0.01f * static_cast<float>(j + 1);
    zp[j] = static_cast<std::int8_t>(j % 7);
  }
  const OnnxInitializers inits = load({int8_tensor("w_quantized", {256, 128}, q), float_tensor("w_scale", {128}, scale),
                                       int8_tensor("w_zero_point", {128}, zp)});
  auto got = get_initializer(inits, "w", {256, 128});
  ASSERT_TRUE(got.has_value()) << got.error().text();
  for (std::size_t i = 0; i < 256; ++i) {
    for (std::size_t j = 0; j < 128; ++j) {
      // Exact equality needs the lookup to round as this line does. The difference of two int8
      // values is exact in a float, so the one rounding step is the product.
      const float want = (static_cast<float>(q[i * 128 + j]) - static_cast<float>(zp[j])) * scale[j];
      ASSERT_EQ((*got)[i * 128 + j], want) << i << "," << j;
    }
  }
}

TEST_F(OnnxLookup, GetInitializerFailures) {
  struct Case {
    const char* what;
    std::vector<std::string> tensors;
    Shape expected;
    std::string text;
  };
  const std::string scale1 = float_tensor("w_scale", {}, {1});
  // The shape [] in a text also stands for "not found": an int8 w is not reported with its own
  // [1], since the search moves on to w_quantized and finds nothing. Stored [2, 3, 5] could be
  // served as itself or as [2, 5, 3], so [2, 4, 3] fails. A scale that cannot be used is reported
  // under the first name, w_scale, even when w_quantized_scale was tried as well.
  const std::vector<Case> cases = {
      {"neither X nor X_quantized", {float_tensor("other", {1}, {1})}, {2, 3},
       "weight w missing or has shape [], expected [2, 3]"},
      {"X only as int8", {int8_tensor("w", {1}, {1})}, {1}, "weight w missing or has shape [], expected [1]"},
      {"float of another shape", {float_tensor("w", {3}, {1, 2, 3})}, {2},
       "weight w missing or has shape [3], expected [2]"},
      {"rank 3 that no transposition fits", {float_tensor("w", {2, 3, 5}, counting(30, 0))}, {2, 4, 3},
       "weight w missing or has shape [2, 3, 5], expected [2, 4, 3]"},
      {"X_quantized stored as float", {float_tensor("w_quantized", {1}, {1}), scale1}, {1},
       "not a usable tessarine kernel model: w_quantized is float, not quantized"},
      {"no scale", {int8_tensor("w_quantized", {1}, {1})}, {1}, "weight w_scale missing or has shape [], expected []"},
      {"scales of unusable type only",
       {int8_tensor("w_quantized", {1}, {1}), int8_tensor("w_scale", {1}, {1}),
        int32_tensor("w_quantized_scale", {1}, {1})},
       {1},
       "weight w_scale missing or has shape [], expected []"},
      {"dequantised weight of another shape names X", {int8_tensor("w_quantized", {2}, {1, 2}), scale1}, {3},
       "weight w missing or has shape [2], expected [3]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const OnnxInitializers inits = load(c.tensors);
    auto got = get_initializer(inits, "w", c.expected);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), c.text);
  }
}

// This lookup returns the int8 values, scales and zero points separately and applies no
// arithmetic, so the caller has to combine them.
TEST_F(OnnxLookup, GetQuantizedWeight) {
  // Weight b pairs two values with three scales and still loads, so a caller cannot take the scale
  // count to match an axis of the weight.
  const OnnxInitializers inits =
      load({int8_tensor("a_quantized", {2, 3}, {1, -2, 3, -4, 5, -6}), float_tensor("a_scale", {3}, {0.5f, 1, 2}),
            int32_tensor("a_zero_point", {3}, {129, 0, -1}), int8_tensor("b_quantized", {2}, {7, 8}),
            float_tensor("b_quantized_scale", {3}, {1, 2, 3}), int8_tensor("c_quantized", {1}, {9}),
            float_tensor("c_scale", {0}, {})});

  auto a = get_quantized_weight(inits, "a", {2, 3});
  ASSERT_TRUE(a.has_value()) << a.error().text();
  EXPECT_EQ(a->values, (std::vector<std::int8_t>{1, -2, 3, -4, 5, -6}));
  EXPECT_EQ(a->scale, (std::vector<float>{0.5f, 1, 2}));
  // Int32 zero points are cut to their low byte: 129 is 0x81, read as -127, while -1 ends in 0xFF
  // and stays -1.
  EXPECT_EQ(a->zero_point, (std::vector<std::int8_t>{-127, 0, -1}));

  // Without a zero point: one zero per scale entry, at least one.
  auto b = get_quantized_weight(inits, "b", {2});
  ASSERT_TRUE(b.has_value()) << b.error().text();
  EXPECT_EQ(b->zero_point, (std::vector<std::int8_t>{0, 0, 0}));
  auto c = get_quantized_weight(inits, "c", {1});
  ASSERT_TRUE(c.has_value()) << c.error().text();
  // The empty list is passed on as it is, where get_initializer would use scale 1. The zero point
  // list still has one entry, so the two lengths can differ.
  EXPECT_TRUE(c->scale.empty());
  EXPECT_EQ(c->zero_point, (std::vector<std::int8_t>{0}));
}

TEST_F(OnnxLookup, GetQuantizedWeightFailures) {
  struct Case {
    const char* what;
    std::vector<std::string> tensors;
    Shape expected;
    std::string text;
  };
  const std::string scale1 = float_tensor("w_scale", {}, {1});
  // The order of checks shows in the texts: the int32 tensor of the right shape fails on its type,
  // but asked for as [3] it fails on its shape. Int32 values and the swap of the last two axes,
  // both accepted by get_initializer, are refused here, and a float w is no substitute.
  const std::vector<Case> cases = {
      {"absent", {float_tensor("w", {2, 3}, counting(6, 0)), scale1}, {2, 3},
       "weight w_quantized missing or has shape [], expected [2, 3]"},
      {"never transposed", {int8_tensor("w_quantized", {2, 3, 4}, std::vector<std::int8_t>(24, 0)), scale1},
       {2, 4, 3},
       "weight w_quantized missing or has shape [2, 3, 4], expected [2, 4, 3]"},
      {"int32 values", {int32_tensor("w_quantized", {2}, {1, 2}), scale1}, {2},
       "not a usable tessarine kernel model: w_quantized is not INT8"},
      {"float values", {float_tensor("w_quantized", {2}, {1, 2}), scale1}, {2},
       "not a usable tessarine kernel model: w_quantized is not INT8"},
      {"shape checked before the type", {int32_tensor("w_quantized", {2}, {1, 2}), scale1}, {3},
       "weight w_quantized missing or has shape [2], expected [3]"},
      {"no scale", {int8_tensor("w_quantized", {2}, {1, 2})}, {2},
       "weight w_scale missing or has shape [], expected []"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const OnnxInitializers inits = load(c.tensors);
    auto got = get_quantized_weight(inits, "w", c.expected);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), c.text);
  }
}

TEST(OnnxIndex, UnravelIndex) {
  struct Case {
    std::uint64_t flat;
    Shape dims;
    std::vector<std::uint64_t> want;
  };
  // The last axis runs fastest: 23 in [2, 3, 4] is 1 * 12 + 2 * 4 + 3, hence {1, 2, 3}. For 7 in
  // [0, 4] the last index is 7 % 4 = 3, and the carry of 1 vanishes in an axis counted as size 1
  // instead of causing an error.
  const std::vector<Case> cases = {
      {5, {2, 3}, {1, 2}},
      {0, {}, {}},
      {23, {2, 3, 4}, {1, 2, 3}},
      {7, {0, 4}, {0, 3}},  // a size of 0 counts as 1
  };
  for (const Case& c : cases) EXPECT_EQ(unravel_index(c.flat, c.dims), c.want) << c.flat;
}

TEST(OnnxIndex, BroadcastAxes) {
  struct Case {
    Shape weight;
    Shape scale;
    std::vector<std::size_t> want;
  };
  // Entry k of a result is the weight axis that scale axis k runs along. One size without a match
  // discards the whole matching: in [3, 2, 4] by [4, 9] the 4 would fit axis 2, but 9 fits
  // nothing, so the answer is {0, 1}. A result has no more entries than the weight has axes,
  // except that a scalar weight still gives {0}.
  const std::vector<Case> cases = {
      {{256, 128}, {128}, {1}},
      {{128, 128}, {128}, {0}},
      {{6}, {5}, {0}},               // no axis of that size: the last one
      {{4, 3}, {7}, {1}},
      {{4, 1, 3}, {}, {1}},          // scalar scale: the first axis of size 1
      {{4, 3}, {}, {1}},             // else the last axis
      {{}, {}, {0}},
      {{}, {3}, {0}},
      {{2, 256, 512}, {2, 512}, {0, 2}},
      {{2, 2}, {2, 2}, {0, 1}},      // an axis is used once
      {{2, 3}, {5, 7}, {0, 1}},      // unmatched: leading axes
      {{2}, {2, 3}, {0}},
      {{3, 2, 4}, {4, 9}, {0, 1}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(broadcast_axes(c.weight, c.scale), c.want)
        << format_shape(c.weight) << " by " << format_shape(c.scale);
  }
}

// The shape holds no elements, so an empty value list fills it and the swap of the last two axes
// is allowed. A transposition that looped over the outer axes before meeting the 0 would take 2^62
// steps or more.
TEST(OnnxIndex, EmptyRank3TensorWithHugeAxesTransposesAtOnce) {
  const std::uint64_t huge = std::uint64_t{1} << 62;
  auto got = check_initializer_shape("w", {huge, huge, 0}, {}, {huge, 0, huge});
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_TRUE(got->empty());
}

TEST(OnnxIndex, CheckInitializerShapeRefusesValuesThatDoNotFillTheirShape) {
  // Sizes whose product wraps past 64 bits must not be taken for an empty tensor.
  const Shape wrapping = {std::uint64_t{1} << 32, std::uint64_t{1} << 32};
  // Stored and expected shapes are equal here, so only the value count can cause the refusal, and
  // the text shows the same shape twice. A wrapped product of 2^32 * 2^32 would be 0 and agree
  // with the empty list.
  auto got = check_initializer_shape("w", wrapping, {}, wrapping);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "weight w missing or has shape [4294967296, 4294967296], expected "
                                "[4294967296, 4294967296]");
}

}  // namespace
}  // namespace tessarine_kernels
