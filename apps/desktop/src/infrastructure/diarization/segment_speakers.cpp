// The turn-to-segment join; storing it is the database's, running the diarization the host's.
#include "infrastructure/diarization/segment_speakers.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>

namespace taliven {

namespace {

// For every segment that is not deleted, the code measures the overlap with every turn and keeps
// the best match. The chosen turn's label is then looked up in a map that hands out small numbers
// in order of first use. Segments are therefore numbered in the order given, so reordering them
// changes the numbers.
constexpr std::uint8_t kLastNumber = 255;

// min(ends) - max(starts), saturating instead of wrapping on extreme values.
std::int64_t overlap_ms(const TranscriptSegment& segment, const SpeakerTurnMs& turn) {
  // Zero or less means no shared time. A segment of 1000-3000 against a turn of 2500-4000 gives
  // 3000 - 2500 = 500.
  const std::int64_t end = std::min(turn.end_ms, segment.end_ms);
  std::int64_t out = 0;
  if (__builtin_sub_overflow(end, std::max(turn.start_ms, segment.start_ms), &out)) {
    return end > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

}  // namespace

SpeakerAssignment assign_segment_speakers(std::span<const TranscriptSegment> segments,
                                          std::span<const SpeakerTurnMs> turns) {
  SpeakerAssignment assignment;
  std::uint8_t next = 1;
  std::map<std::uint32_t, std::uint8_t> numbers;  // pipeline label -> number by first appearance
  for (const TranscriptSegment& segment : segments) {
    if (segment.deleted || turns.empty()) continue;
    const SpeakerTurnMs* chosen = nullptr;
    std::int64_t best = 0;
    for (const SpeakerTurnMs& turn : turns) {
      const std::int64_t overlap = overlap_ms(segment, turn);
      // The first test is needed because best starts at 0, which >= alone would accept.
      if (overlap > 0 && overlap >= best) {
        chosen = &turn;
        best = overlap;
      }
    }
    if (chosen == nullptr) continue;
    auto [it, added] = numbers.try_emplace(chosen->speaker, next);
    // Holding at 255 makes later labels share that number instead of wrapping to 0.
    if (added && next < kLastNumber) ++next;
    assignment.segments.emplace_back(segment.id, it->second);
  }
  assignment.speaker_count = static_cast<std::uint8_t>(next - 1);
  return assignment;
}

}  // namespace taliven
