// Speakers onto transcript segments: each segment takes the turn that overlaps it most, and speakers are
// numbered 1, 2, ... in the order the reader first meets them. The import and the live task both use it.
//
//   SpeakerAssignment a = assign_segment_speakers(segments, turns);  // a.speaker_count 0: nothing overlaps
//   store_diarization_result(db, session_id, a);
#pragma once

#include <span>

#include "infrastructure/database/database.h"
#include "infrastructure/diarization/diarization_host.h"
#include "records/records.h"

namespace taliven {

// Deleted segments and segments no turn overlaps by more than 0 ms get no speaker; a tie goes to the later
// turn. Numbers stop at 255. It cannot fail.
SpeakerAssignment assign_segment_speakers(std::span<const TranscriptSegment> segments,
                                          std::span<const SpeakerTurnMs> turns);

}  // namespace taliven
