// Speaker diarization of an imported session: the speaker turns mapped onto the segments, and the steps that
// run it and record its outcome on the session without ever failing the import for a diarization failure.
//
//   auto assignment = assign_segment_speakers(segments, turns);   // pure
//   auto ok = diarize_import_session(state, emitter, session_id, copy_path, speaker_count);
#pragma once

#include <filesystem>
#include <span>
#include <string>

#include "application/app_error.h"
#include "application/app_state.h"
#include "infrastructure/database/database.h"
#include "ipc/transcription/speech_engines.h"

namespace taliven {

class EventEmitter;

inline constexpr const char* kCodeDiarizationNoSpeech = "diarization_no_speech";
inline constexpr const char* kCodeDiarizationWorkerFailed = "diarization_worker_failed";

// Each live segment takes the turn that overlaps it most (above 0; a later turn wins a tie); speakers are
// numbered 1, 2, ... in order of first appearance. A count of 0: no segment overlaps any turn.
SpeakerAssignment assign_segment_speakers(std::span<const TranscriptSegment> segments,
                                          std::span<const SpeakerTurn> turns);

// "running" (with its event), the diarization run, then "completed" with the speakers or "failed" with the
// code (each with its event). Only database failures and a run that breaks down end it with an error.
Status diarize_import_session(AppState& state, EventEmitter& emitter, const std::string& session_id,
                              const std::filesystem::path& audio, int speaker_count);

}  // namespace taliven
