// The scoring the quality tests rely on: misses, false alarms and confusion on 10 ms frames, overlap counted per
// speaker, and speakers matched one to one whatever their labels.
#include <gtest/gtest.h>

#include "support/der.h"

namespace tessarine {
namespace {

LabelledTurn turn(double a, double b, std::uint32_t speaker) { return LabelledTurn{std::nullopt, a, b, speaker}; }

TEST(DiarizationErrorRate, Cases) {
  struct Case {
    const char* name;
    std::vector<LabelledTurn> reference, hypothesis;
    double der;
    bool speakers_right;
  };
  const std::vector<Case> cases = {
      {"same turns, other labels", {turn(0, 1, 0), turn(1, 2, 1)}, {turn(0, 1, 7), turn(1, 2, 3)}, 0.0, true},
      {"half missed", {turn(0, 2, 0)}, {turn(0, 1, 5)}, 0.5, true},
      {"a false alarm", {turn(0, 1, 0)}, {turn(0, 1, 0), turn(1, 1.5, 0)}, 0.5, true},
      // The larger share of speaker 9 matches 0; its second second is confused with 1.
      {"one voice for two", {turn(0, 2, 0), turn(2, 3, 1)}, {turn(0, 3, 9)}, 1.0 / 3.0, false},
      {"overlap counts per speaker", {turn(0, 2, 0), turn(1, 2, 1)}, {turn(0, 2, 0)}, 1.0 / 3.0, false},
      {"nothing found", {turn(0, 1, 0)}, {}, 1.0, false},
  };
  for (const Case& c : cases) {
    const auto s = testing::score_der(c.reference, c.hypothesis);
    EXPECT_NEAR(s.der(), c.der, 1e-9) << c.name;
    EXPECT_EQ(s.speakers_right, c.speakers_right) << c.name;
  }
}

}  // namespace
}  // namespace tessarine
