// Speaker turns onto transcript segments: the largest overlap wins, a tie goes to the later turn, numbers by
// first appearance.
#include "infrastructure/diarization/segment_speakers.h"

#include <gtest/gtest.h>

#include <limits>

namespace taliven::testing {
namespace {

using Pairs = std::vector<std::pair<std::string, std::uint8_t>>;

// Varies the id, the start and end in milliseconds, and the deleted flag; the rest is filler. The
// values are positional, so a change to the field order of TranscriptSegment must be followed
// here.
TranscriptSegment seg(const char* id, std::int64_t a, std::int64_t b, bool deleted = false) {
  return TranscriptSegment{id, "s", 0, a, b, "t", "t", std::nullopt, std::nullopt, false, 1, deleted};
}

TEST(SegmentSpeakers, Cases) {
  struct Case {
    const char* name;
    std::vector<TranscriptSegment> segments;
    std::vector<SpeakerTurnMs> turns;
    // How many numbers were handed out, not the highest raw speaker index: raw speakers 3, 0 and 1
    // give 3.
    std::uint8_t count;
    // Segments that got a number, in segment order. One that overlaps no turn, or is deleted, is
    // absent.
    Pairs labels;
  };
  // In the largest-overlap case, "a" lies wholly in speaker 7's turn, so 7 becomes number 1. "b"
  // meets 7 for 500 ms and 3 for 500 ms twice, so 3 wins and becomes number 2. "d" is split evenly
  // and goes to the later turn, speaker 7, number 1 again. "e" meets no turn.
  const std::vector<Case> cases = {
      {"no turns", {seg("a", 0, 1000)}, {}, 0, {}},
      {"touching turns overlap by 0", {seg("a", 1000, 2000)}, {{500, 1000, 0}, {2000, 2500, 1}}, 0, {}},
      {"a tie goes to the later turn", {seg("a", 0, 1000)}, {{0, 500, 1}, {500, 1000, 0}}, 1, {{"a", 1}}},
      {"a zero-length segment", {seg("a", 500, 500)}, {{0, 1000, 0}}, 0, {}},
      {"numbers by first appearance",
       {seg("a", 0, 10), seg("b", 10, 20), seg("c", 20, 30), seg("d", 30, 40)},
       {{0, 10, 3}, {10, 20, 0}, {20, 30, 3}, {30, 40, 1}},
       3,
       {{"a", 1}, {"b", 2}, {"c", 1}, {"d", 3}}},
      {"a deleted winner takes no number",
       {seg("a", 0, 10), seg("b", 10, 20, true), seg("c", 20, 30)},
       {{0, 10, 5}, {10, 20, 6}, {20, 30, 6}},
       2,
       {{"a", 1}, {"c", 2}}},
      {"the largest overlap, the later of equal ones",
       {seg("a", 0, 1000), seg("b", 1000, 3000), seg("d", 5000, 6000), seg("e", 9000, 9500)},
       {{0, 1500, 7}, {1500, 2000, 3}, {2500, 3000, 3}, {5000, 5500, 3}, {5500, 6000, 7}},
       2,
       {{"a", 1}, {"b", 2}, {"d", 1}}},
      {"extreme values do not wrap",
       {seg("a", std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max())},
       {{std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(), 2}},
       1,
       {{"a", 1}}},
  };
  for (const Case& c : cases) {
    SpeakerAssignment got = assign_segment_speakers(c.segments, c.turns);
    EXPECT_EQ(got.speaker_count, c.count) << c.name;
    EXPECT_EQ(got.segments, c.labels) << c.name;
  }
}

}  // namespace
}  // namespace taliven::testing
