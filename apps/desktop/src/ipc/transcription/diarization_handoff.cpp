// The hand-off of an imported session to speaker diarization and the mapping of turns onto segments. The
// diarization itself runs behind SpeechEngines.
#include "ipc/transcription/diarization_handoff.h"

#include <algorithm>
#include <map>

#include "application/events.h"
#include "ipc/transcription/session_files.h"

namespace taliven {

SpeakerAssignment assign_segment_speakers(std::span<const TranscriptSegment> segments,
                                          std::span<const SpeakerTurn> turns) {
  SpeakerAssignment assignment;
  std::map<int, std::uint8_t> numbers;  // diarization speaker -> number by first appearance
  for (const TranscriptSegment& segment : segments) {
    if (segment.deleted) continue;
    const double start = static_cast<double>(segment.start_ms) / 1000.0;
    const double end = static_cast<double>(segment.end_ms) / 1000.0;
    const SpeakerTurn* best = nullptr;
    double best_overlap = 0.0;
    for (const SpeakerTurn& turn : turns) {
      const double overlap = std::min(end, turn.end_s) - std::max(start, turn.start_s);
      if (overlap > 0.0 && overlap >= best_overlap) {
        best = &turn;
        best_overlap = overlap;
      }
    }
    if (best == nullptr) continue;
    auto [it, added] = numbers.try_emplace(best->speaker, static_cast<std::uint8_t>(numbers.size() + 1));
    assignment.segments.emplace_back(segment.id, it->second);
  }
  assignment.speaker_count = static_cast<std::uint8_t>(std::min<std::size_t>(numbers.size(), 255));
  return assignment;
}

namespace {

Status record_failure(AppState& state, EventEmitter& emitter, const std::string& session_id, const char* code) {
  auto failed = set_diarization_state(*state.database, session_id, "failed", std::string(code));
  if (!failed) return fail(failed.error());
  emit_stt_session(emitter, *failed);
  return {};
}

}  // namespace

Status diarize_import_session(AppState& state, EventEmitter& emitter, const std::string& session_id,
                              const std::filesystem::path& audio, int speaker_count) {
  auto running = set_diarization_state(*state.database, session_id, "running", std::nullopt);
  if (!running) return fail(running.error());
  emit_stt_session(emitter, *running);

  auto models = diarization_models_dir();
  if (!models) return record_failure(state, emitter, session_id, models.error().code);

  Result<std::vector<SpeakerTurn>> turns = fail(generic_error(kCodeDiarizationWorkerFailed));
  try {
    turns = speech_engines(state).diarize(*models, audio, speaker_count);
  } catch (...) {
    // The run broke down: the import fails and the session stays "running", as after a lost task.
    return fail(AppError{kCodeDiarizationWorkerFailed, kMessageDiarizationFailed, true, std::nullopt, nullptr});
  }
  if (!turns) return record_failure(state, emitter, session_id, turns.error().code);

  auto segments = load_export_segments(*state.database, session_id);
  if (!segments) return fail(segments.error());
  SpeakerAssignment assignment = assign_segment_speakers(*segments, *turns);
  if (assignment.speaker_count == 0) return record_failure(state, emitter, session_id, kCodeDiarizationNoSpeech);
  auto stored = store_diarization_result(*state.database, session_id, assignment);
  if (!stored) return fail(stored.error());
  emit_stt_session(emitter, *stored);
  return {};
}

}  // namespace taliven
