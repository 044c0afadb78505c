// The six live-session commands and the state machine they keep: start, pause, resume, source switch, stop and
// cancel. The row is the single source of truth: a command that stops a pipeline stores its new state first,
// so a pipeline that ends because of the stop finds the session no longer recording and leaves it alone.
#include "transcription/live_commands.h"

#include "application/ids.h"
#include "application/paths.h"
#include "infrastructure/database/database.h"
#include "infrastructure/whisper/whisper.h"
#include "ipc/dispatcher.h"
#include "ipc/events.h"
#include "ipc/runtime.h"
#include "records/answer_records.h"
#include "records/command_argument.h"
#include "transcription/diarization_handoff.h"
#include "transcription/live_pipeline.h"
#include "transcription/model_commands.h"
#include "transcription/session_files.h"
#include "transcription/transcript_commands.h"

namespace taliven {

namespace {

constexpr int kMinSpeakers = 1;
constexpr int kMaxSpeakers = 10;
// The same bound as keeps_audio in live_pipeline.cpp, which keeps the chunk files from 2 speakers
// on; a lower value here would hand diarization sessions whose audio may not have been kept.
constexpr int kDiarizeFromSpeakers = 2;

AppError unavailable(const char* code) {
  return AppError{code, kMessageNativeUnavailable, false, std::nullopt, kRemediationOpenSpeechSettings};
}

bool is_input_device(const std::string& id) { return id == kInputSystemDefault || id == kInputDesktopDefault; }

// A live session in one of the accepted states, else field "stt_session".
Result<SttSession> live_session_in(AppState& state, const std::string& session_id,
                                   std::initializer_list<std::string_view> states) {
  if (auto ok = validate_identifier(session_id); !ok) return fail(ok.error());
  auto session = load_stt_session(*state.database, session_id);
  if (!session) return fail(session.error());
  // A session of another source kind and one in the wrong state get the same answer, so a caller
  // cannot tell the two cases apart.
  if (session->source_kind != "live") return fail(validation_error("stt_session"));
  for (std::string_view accepted : states) {
    if (session->state == accepted) return session;
  }
  return fail(validation_error("stt_session"));
}

// Starts the pipeline of a session just stored as recording; a failure marks the session "failed".
Status start_pipeline(AppState& state, EventEmitter& emitter, const SttSession& session) {
  auto started = start_live_recognition(state, emitter, session);
  // The caller gets the start's own error, whether or not the "failed" state could be stored.
  if (!started) (void)set_stt_session_state(*state.database, session.id, "failed", std::string(started.error().code));
  return started;
}

// What can be refused from the request or the locale's capability is refused before a row exists,
// so such a refusal leaves no session behind. After that the row is created, stored as recording,
// given its pipeline and written to the recovery manifest, in that order.
Result<SttSession> start_live_session(AppState& state, EventEmitter& emitter, const StartSttSessionRequest& r) {
  if (auto ok = validate_identifier(r.project_id); !ok) return fail(ok.error());
  if (auto ok = validate_locale(r.locale); !ok) return fail(ok.error());
  if (r.speaker_count < kMinSpeakers || r.speaker_count > kMaxSpeakers) return fail(validation_error("speaker_count"));
  if (!is_input_device(r.input_device_id)) return fail(validation_error("input_device"));
  SttCapability capability = stt_capability_for(state, r.locale);
  // All three must hold: an engine that is present but not guaranteed offline, or that cannot run
  // live, is refused with the same code as a missing locale.
  if (!capability.available || !capability.offline_guaranteed || !capability.supports_live) {
    return fail(unavailable(kCodeOfflineLocaleNotInstalled));
  }
  if (r.input_device_id == kInputDesktopDefault && !capability.supports_desktop_audio) {
    return fail(unavailable(kCodeDesktopAudioCaptureNotAvailable));
  }
  Database& db = *state.database;
  // The engine id is stored with the session, so a later resume opens the engine chosen here and
  // does not ask for the capability again.
  auto created = create_stt_session(db, r.project_id, "live", r.locale, r.raw_recording_enabled, r.speaker_count,
                                    capability.engine_id, r.input_device_id);
  if (!created) return fail(created.error());
  // Stored before the run starts because finish_live_session acts only on a recording row: the end
  // of a run that broke off at once would otherwise never reach the session.
  auto recording = set_stt_session_state(db, created->id, "recording", std::nullopt);
  if (!recording) return fail(recording.error());
  if (auto ok = start_pipeline(state, emitter, *recording); !ok) return fail(ok.error());
  if (auto ok = write_recovery_manifest(state, *recording); !ok) return fail(ok.error());
  return recording;
}

// Pause, stop and cancel.
Result<SttSession> set_live_session_state(Shell& shell, AppState& state, const std::string& session_id,
                                          const char* target) {
  // A paused session normally has no run left, so stop_live_recognizer finds nothing to stop and
  // still succeeds. Pausing a session that is already paused passes the same way.
  auto session = live_session_in(state, session_id, {"recording", "paused"});
  if (!session) return fail(session.error());
  Database& db = *state.database;
  auto changed = set_stt_session_state(db, session_id, target, std::nullopt);
  if (!changed) return fail(changed.error());
  if (auto ok = stop_live_recognizer(state, session_id); !ok) return fail(ok.error());
  if (auto ok = write_recovery_manifest(state, *changed); !ok) return fail(ok.error());
  // With one requested speaker the completed row is the answer. From two on, diarization is stored
  // as running before the hand-off, and the answer is the row from that second update. Pause and
  // cancel skip this step.
  if (std::string_view(target) == "completed" && changed->requested_speaker_count >= kDiarizeFromSpeakers) {
    auto running = set_diarization_state(db, session_id, "running", std::nullopt);
    if (!running) return fail(running.error());
    // The single hand-off of a live session to speaker diarization, once what it captured is recognised.
    diarize_after_catch_up(shell, state, *running);
    return running;
  }
  return changed;
}

// Accepts "recoverable", which finish_live_session stores for a run that broke off without a known
// error, but not "failed", "completed" or "cancelled".
Result<SttSession> resume_live_session(AppState& state, EventEmitter& emitter, const std::string& session_id) {
  auto session = live_session_in(state, session_id, {"paused", "recoverable"});
  if (!session) return fail(session.error());
  auto recording = set_stt_session_state(*state.database, session_id, "recording", std::nullopt);
  if (!recording) return fail(recording.error());
  // A resume that cannot start (its model removed, its device gone) leaves the session as it was, with the
  // failure's code: what earlier runs captured is still recognised and stored, and a later resume may work.
  if (auto started = start_live_recognition(state, emitter, *recording); !started) {
    // `session` was read before the update, so it still holds the old state: a recoverable session
    // goes back to recoverable, not to paused.
    if (auto back = set_stt_session_state(*state.database, session_id, session->state, std::string(started.error().code))) {
      (void)write_recovery_manifest(state, *back);
    }
    return fail(started.error());
  }
  if (auto ok = write_recovery_manifest(state, *recording); !ok) return fail(ok.error());
  return recording;
}

// A run picks its device once, at its start, so a session that is recording is paused, stopped and
// started again around the switch. A paused or recoverable session only gets the new device
// stored, and its next resume opens it.
Result<SttSession> switch_live_source(AppState& state, EventEmitter& emitter, const SwitchSttSourceRequest& r) {
  if (auto ok = validate_identifier(r.session_id); !ok) return fail(ok.error());
  if (!is_input_device(r.input_device_id)) return fail(validation_error("input_device"));
  auto session = live_session_in(state, r.session_id, {"recording", "paused", "recoverable"});
  if (!session) return fail(session.error());
  // When the device is the one already stored, the session is answered untouched: a running
  // capture is not interrupted and no event goes out.
  if (session->input_device_id == r.input_device_id) return session;
  if (r.input_device_id == kInputDesktopDefault && !stt_capability_for(state, session->locale).supports_desktop_audio) {
    return fail(unavailable(kCodeDesktopAudioCaptureNotAvailable));
  }
  Database& db = *state.database;
  const bool was_recording = session->state == "recording";
  if (was_recording) {
    auto paused = set_stt_session_state(db, r.session_id, "paused", std::nullopt);
    if (!paused) return fail(paused.error());
    if (auto ok = stop_live_recognizer(state, r.session_id); !ok) return fail(ok.error());
  }
  auto latest = switch_session_input_device(db, r.session_id, r.input_device_id);
  if (!latest) return fail(latest.error());
  if (was_recording) {
    // Start from the row as it is after the device update: start_live_recognition reads the device
    // from the session it is given, so passing the older `session` would open the old source
    // again.
    latest = set_stt_session_state(db, r.session_id, "recording", std::nullopt);
    if (!latest) return fail(latest.error());
    if (auto ok = start_pipeline(state, emitter, *latest); !ok) return fail(ok.error());
  }
  if (auto ok = write_recovery_manifest(state, *latest); !ok) return fail(ok.error());
  emit_stt_session(emitter, *latest);
  return latest;
}

void answer_session(Invoke& invoke, const Result<SttSession>& session) {
  if (!session) return answer_app_error(invoke, session.error());
  answer_record(invoke, to_json(*session));
}

// Calls `body` before it returns, which is why the callers' lambdas may capture their own `invoke`
// by reference. The request is parsed before the state is looked up, so a malformed one is
// answered without touching a session.
template <typename Body>
void session_command(Invoke& invoke, const char* command, Body body) {
  auto request = parse_stt_session_request(request_argument(command, invoke.arguments));
  if (!request) return answer_error_string(invoke, request.error());
  AppState* state = transcript_state(invoke, command);
  if (state == nullptr) return;
  answer_session(invoke, body(*state, request->session_id));
}

}  // namespace

// Reads a request record of its own, since a start has no session id yet for session_command to
// parse.
void start_live_stt_command(Invoke invoke) {
  constexpr const char* kCommand = "start_live_stt";
  auto request = read_argument(request_argument(kCommand, invoke.arguments), &deserialize_start_stt_session_request);
  if (!request) return answer_error_string(invoke, request.error());
  AppState* state = transcript_state(invoke, kCommand);
  if (state == nullptr) return;
  answer_session(invoke, start_live_session(*state, invoke.shell->emitter(), *request));
}

void pause_live_stt_command(Invoke invoke) {
  session_command(invoke, "pause_live_stt", [&](AppState& state, const std::string& id) {
    return set_live_session_state(*invoke.shell, state, id, "paused");
  });
}

void stop_live_stt_command(Invoke invoke) {
  session_command(invoke, "stop_live_stt", [&](AppState& state, const std::string& id) {
    return set_live_session_state(*invoke.shell, state, id, "completed");
  });
}

// A cancelled session is in neither of the states recognize_waiting_live_chunks selects, so chunks
// still waiting are not picked up there, and the session is not handed to diarization.
void cancel_live_stt_command(Invoke invoke) {
  session_command(invoke, "cancel_live_stt", [&](AppState& state, const std::string& id) {
    return set_live_session_state(*invoke.shell, state, id, "cancelled");
  });
}

void resume_live_stt_command(Invoke invoke) {
  session_command(invoke, "resume_live_stt", [&](AppState& state, const std::string& id) {
    return resume_live_session(state, invoke.shell->emitter(), id);
  });
}

void switch_live_stt_source_command(Invoke invoke) {
  constexpr const char* kCommand = "switch_live_stt_source";
  auto request = read_argument(request_argument(kCommand, invoke.arguments), &deserialize_switch_stt_source_request);
  if (!request) return answer_error_string(invoke, request.error());
  AppState* state = transcript_state(invoke, kCommand);
  if (state == nullptr) return;
  answer_session(invoke, switch_live_source(*state, invoke.shell->emitter(), *request));
}

}  // namespace taliven
