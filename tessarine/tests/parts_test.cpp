// The vector helpers' edge rules, the clustering and post-processing error forms, and the saturating conversion.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "saturating.h"
#include "tessarine/parts.h"

namespace tessarine {
namespace {

// Runs tables of inputs against the vector helpers and the saturating conversion, and compares the
// error types' debug text with exact strings. The float tables hold cases that share one rule: a
// zero, overflowing or non-finite norm must give a plain finite answer instead of NaN. Each table
// row carries its own expectation, so a new edge case needs just a new row.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(CosineSimilarity, EdgeCasesAndOrdinaryValues) {
  struct Case {
    const char* name;
    std::vector<float> a;
    std::vector<float> b;
    float expected;
  };
  // 1e30f squared is 1e60, beyond float range, so that norm becomes infinite and the answer is 0.
  // Each norm of 1e-5 is itself above 1e-8, but the product of the two is 1e-10, and 0 is expected
  // there as well.
  const std::vector<Case> cases = {
      {"norm below 1e-8 on one side", {1, 0}, {0, 0}, 0.0f},
      {"lengths 3 and 4", {1, 2, 3}, {1, 2, 3, 4}, 0.0f},
      {"squared norm overflows", {1e30f, 0}, {1e30f, 0}, 0.0f},
      {"empty vectors", {}, {}, 0.0f},
      {"tiny but non-zero norm", {1e-5f, 0}, {1e-5f, 0}, 0.0f},
      {"NaN element", {kNaN, 1}, {1, 1}, 0.0f},
      {"infinite element", {kInf, 1}, {1, 1}, 0.0f},
      {"same direction", {3, 4}, {6, 8}, 1.0f},
      {"opposite", {1, 0}, {-2, 0}, -1.0f},
      {"orthogonal", {1, 0}, {0, 5}, 0.0f},
      {"45 degrees", {1, 1}, {1, 0}, 0.70710677f},
  };
  // A NaN never compares equal, so a NaN result fails here even where the input held one.
  for (const auto& c : cases) EXPECT_FLOAT_EQ(cosine_similarity(c.a, c.b), c.expected) << c.name;
}

TEST(L2Normalize, EdgeCasesAndOrdinaryValues) {
  struct Case {
    const char* name;
    std::vector<float> input;
    std::vector<float> expected;
  };
  const std::vector<Case> cases = {
      {"norm at most 1e-8 stays", {1e-9f, 0}, {1e-9f, 0}},
      {"all zeros stay", {0, 0, 0}, {0, 0, 0}},
      {"overflowing norm gives zeros", {1e30f, 1e30f}, {0, 0}},
      {"NaN gives zeros", {kNaN, 1}, {0, 0}},
      {"infinity gives zeros", {kInf, 1}, {0, 0}},
      {"empty stays empty", {}, {}},
      {"3-4-5", {3, 4}, {0.6f, 0.8f}},
      {"negative", {0, -2, 0}, {0, -1, 0}},
  };
  for (const auto& c : cases) {
    // l2_normalize works in place, so it gets a copy and the table row stays as written.
    std::vector<float> v = c.input;
    l2_normalize(v);
    // The sizes must match before the loop indexes both vectors; a mismatch ends the test here.
    ASSERT_EQ(v.size(), c.expected.size()) << c.name;
    for (std::size_t i = 0; i < v.size(); ++i) EXPECT_FLOAT_EQ(v[i], c.expected[i]) << c.name << " [" << i << "]";
  }
}

// These are whole-string comparisons: field order, spacing and the quotes around text values all
// count, while numbers stand unquoted.
TEST(PartErrors, DebugForms) {
  EXPECT_EQ(ClusterError(ClusterError::TooFewEmbeddings{0, 1}).debug(), "TooFewEmbeddings { got: 0, need: 1 }");
  EXPECT_EQ(ClusterError(ClusterError::DimensionMismatch{256, 128, 3}).debug(),
            "DimensionMismatch { expected: 256, actual: 128, index: 3 }");
  EXPECT_EQ(ClusterError(ClusterError::CohortMismatch{"rows have 192 values"}).debug(),
            "CohortMismatch { message: \"rows have 192 values\" }");
  EXPECT_EQ(PostProcessError(PostProcessError::CentroidDimMismatch{2, 256, 255}).debug(),
            "CentroidDimMismatch { index: 2, expected: 256, actual: 255 }");
  EXPECT_EQ(PostProcessError(PostProcessError::RegionDimMismatch{0, 256, 0}).debug(),
            "RegionDimMismatch { index: 0, expected: 256, actual: 0 }");
  EXPECT_EQ(PostProcessError(PostProcessError::UnknownSpeaker{7}).debug(), "UnknownSpeaker { speaker: 7 }");
}

TEST(SaturatingIndex, ClampsWhatAPlainCastCannot) {
  struct Case {
    double value;
    std::uint64_t expected;
  };
  // A plain cast to an unsigned integer is undefined for NaN, for values of -1 or less and for
  // 2^64 or more. The maximum, 2^64 - 1, has no exact double and rounds up to 2^64, so the rows
  // sit on both sides of that edge. Fractions are cut, not rounded: 16000.7 gives 16000.
  const std::vector<Case> cases = {
      {std::nan(""), 0},
      {-1.0, 0},
      {-0.0, 0},
      {-std::numeric_limits<double>::infinity(), 0},
      {0.9999, 0},
      {16000.7, 16000},
      {9007199254740992.0, 9007199254740992ULL},
      {18446744073709549568.0, 18446744073709549568ULL},  // largest double below 2^64
      {18446744073709551616.0, std::numeric_limits<std::uint64_t>::max()},
      {1e300, std::numeric_limits<std::uint64_t>::max()},
      {std::numeric_limits<double>::infinity(), std::numeric_limits<std::uint64_t>::max()},
  };
  for (const auto& c : cases) EXPECT_EQ(saturating_index(c.value), c.expected) << c.value;
}

}  // namespace
}  // namespace tessarine
