// The voice preview: a short text spoken at once with a chosen voice and settings, outside the job queue,
// into one WAV file under temp/previews. No database row, no event, no cancellation.
//
//   {"preview_voice", A, preview_voice_command},                 // in the command table
//   Result<AudioArtifact> heard = preview_voice(state, request); // jobId none, format wav, 96 peaks
#pragma once

#include "application/app_error.h"
#include "application/app_state.h"
#include "records/synthesis_records.h"
#include "synthesis/audio_artifact.h"

namespace taliven {

struct Invoke;

// Longest preview text in Unicode scalar values, counted before trimming.
inline constexpr std::size_t kMaxPreviewChars = 10'000;

// The preview file (its UUID is the answer's id); working files beside it are gone when this returns.
Result<AudioArtifact> preview_voice(AppState& state, const PreviewRequest& request);

void preview_voice_command(Invoke invoke);

}  // namespace taliven
