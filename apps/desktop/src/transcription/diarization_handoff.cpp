// The two ways into speaker diarization and how their outcome lands on the session. The run itself, the
// turn-to-segment join and the chunk mixing live in infrastructure/diarization.
#include "transcription/diarization_handoff.h"

#include <system_error>

#include "application/ids.h"
#include "infrastructure/database/database.h"
#include "infrastructure/diarization/diarization_host.h"
#include "infrastructure/diarization/segment_speakers.h"
#include "infrastructure/diarization/session_audio.h"
#include "ipc/events.h"
#include "ipc/runtime.h"
#include "platform/shell/shell.h"
#include "transcription/import_audio.h"
#include "transcription/live_chunks.h"
#include "transcription/live_pipeline.h"
#include "transcription/session_files.h"
#include "transcription/session_work.h"
#include "transcription/speech_engines.h"

namespace taliven {

namespace {

AppError no_speech_error() {
  return AppError{kCodeDiarizationNoSpeech, kMessageDiarizationNoSpeech, true, std::nullopt, nullptr};
}

AppError audio_empty_error() {
  return AppError{kCodeDiarizationAudioEmpty, kMessageDiarizationFailed, true, std::nullopt, nullptr};
}

// The state's model folder when a test gave one, else the program's.
Result<std::filesystem::path> models_folder(const AppState& state) {
  if (state.diarization_models->folder) return *state.diarization_models->folder;
  return diarization_models_dir();
}

Status record_failure(AppState& state, EventEmitter& emitter, const std::string& session_id, const char* code) {
  auto failed = set_diarization_state(*state.database, session_id, "failed", std::string(code));
  if (!failed) return fail(failed.error());
  emit_stt_session(emitter, *failed);
  return {};
}

// The segments labelled from the turns, or "diarization_no_speech" when no segment overlaps any turn.
Result<SttSession> store_speakers(AppState& state, const std::string& session_id,
                                  const std::vector<SpeakerTurnMs>& turns) {
  auto segments = load_export_segments(*state.database, session_id);
  if (!segments) return fail(segments.error());
  SpeakerAssignment assignment = assign_segment_speakers(*segments, turns);
  if (assignment.speaker_count == 0) return fail(no_speech_error());
  return store_diarization_result(*state.database, session_id, assignment);
}

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

// Steps up to the stored result; the temporary file is gone whatever happens.
Result<SttSession> diarize_live_session(AppState& state, const SttSession& session, const std::atomic<bool>* stop) {
  auto folder = stt_recording_path(state, session);
  if (!folder) return fail(folder.error());
  auto models = models_folder(state);
  if (!models) return fail(models.error());
  const std::filesystem::path mixed = *folder / ("diarization-" + new_uuid_v4() + ".wav");
  Result<std::vector<SpeakerTurnMs>> turns = [&]() -> Result<std::vector<SpeakerTurnMs>> {
    // Only the chunks the program accepted: one set aside costs its own audio, never the session's speakers.
    auto chunks = collect_session_chunks(*folder, [](const std::filesystem::path& chunk) { return !chunk_set_aside(chunk); });
    if (!chunks) return fail(chunks.error());
    if (chunks->empty()) return fail(audio_empty_error());
    {
      const std::vector<float> timeline = mix_session_chunks(std::move(*chunks));
      if (auto written = write_pcm_wav(mixed, timeline); !written) return fail(written.error());
    }
    return speech_engines(state).diarize(*models, *state.diarization_models, mixed, session.requested_speaker_count,
                                         stop);
  }();
  remove_quietly(mixed);
  if (!turns) return fail(turns.error());
  return store_speakers(state, session.id, *turns);
}

}  // namespace

Status diarize_import_session(AppState& state, EventEmitter& emitter, const std::string& session_id,
                              const std::filesystem::path& audio, int speaker_count, const std::atomic<bool>* stop,
                              const std::function<bool()>& keep) {
  auto running = set_diarization_state(*state.database, session_id, "running", std::nullopt);
  if (!running) return fail(running.error());
  emit_stt_session(emitter, *running);

  Result<std::vector<SpeakerTurnMs>> turns = fail(generic_error(kCodeDiarizationWorkerFailed));
  auto models = models_folder(state);
  if (!models) {
    turns = fail(models.error());
  } else {
    try {
      turns = speech_engines(state).diarize(*models, *state.diarization_models, audio, speaker_count, stop);
    } catch (...) {
      // The run broke down: the import fails and the session stays "running", as after a lost task.
      return fail(AppError{kCodeDiarizationWorkerFailed, kMessageDiarizationFailed, true, std::nullopt, nullptr});
    }
  }
  // A stopped import's session is about to go: nothing is stored for it and nothing sent.
  if (keep && !keep()) return fail(import_cancelled_error());
  if (!turns) return record_failure(state, emitter, session_id, turns.error().code);

  auto stored = store_speakers(state, session_id, *turns);
  if (!stored) {
    if (stored.error().code != std::string_view(kCodeDiarizationNoSpeech)) return fail(stored.error());
    return record_failure(state, emitter, session_id, kCodeDiarizationNoSpeech);
  }
  emit_stt_session(emitter, *stored);
  return {};
}

void run_diarization_worker(AppState& state, EventEmitter& emitter, const SttSession& session) {
  DetectionMark mark(state, session.id);
  SessionStop stop(state, session.id);
  Result<SttSession> outcome = fail(generic_error(kCodeDiarizationWorkerFailed));
  try {
    outcome = diarize_live_session(state, session, stop.flag().get());
  } catch (...) {
    // Out of memory or a library fault inside the run: recorded like any other failure.
  }
  // Stopped by the session's deletion or the program's end: nothing is stored, and a next start finds the
  // detection still to do.
  if (stop.stopped()) return;
  const bool completed = outcome.has_value();
  if (!completed) {
    outcome = set_diarization_state(*state.database, session.id, "failed", std::string(outcome.error().code));
    // The failure cannot be stored either: the session stays "running" until the next start marks it.
    if (!outcome) return;
  }
  // Without raw recording the chunks were only kept for this run: they go whatever its outcome.
  if (!session.raw_recording_enabled) {
    // Chunks still waiting for recognition are all that is left of their audio: the folder stays for them.
    if (auto folder = stt_recording_path(state, session); folder && !live_chunks_waiting(*folder)) {
      std::error_code ec;
      std::filesystem::remove_all(*folder, ec);
    }
  }
  emit_stt_session(emitter, *outcome);
}

void diarize_after_catch_up(Shell& shell, AppState& state, SttSession session) {
  const std::string id = session.id;
  auto start = [&shell, &state, session = std::move(session)] {
    if (session_work_closing(state)) return;  // the next start runs it
    // Chunks nothing could recognise (their model is gone) would leave segments without speakers: the
    // detection waits for them, "pending", until a start finds them recognised.
    if (auto folder = stt_recording_path(state, session); folder && live_chunks_waiting(*folder)) {
      if (auto pending = set_diarization_state(*state.database, session.id, "pending", std::nullopt)) {
        emit_stt_session(shell.emitter(), *pending);
      }
      return;
    }
    spawn_diarization_task(shell, session);
  };
  // Every chunk captured before the stop is recognised first, so every segment gets its speaker.
  if (!run_after_live_catch_up(state, id, start)) start();
}

void spawn_diarization_task(Shell& shell, SttSession session) {
  AppState* state = shell.registry().get<AppState>();
  if (state == nullptr || state->database == nullptr) return;
  // A thread of session work, so the program's end waits for it; when none can be had, the detection stays
  // "running" for the next start.
  // Counted as detecting from here, so a deletion in between waits for the thread rather than racing it.
  auto mark = std::make_shared<DetectionMark>(*state, session.id);
  (void)spawn_session_work(*state, [state, &shell, mark, session = std::move(session)]() mutable {
    run_diarization_worker(*state, shell.emitter(), session);
    mark.reset();
  });
}

}  // namespace taliven
