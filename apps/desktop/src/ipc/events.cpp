// The events of jobs and transcription sessions: each record's JSON under its event name. Only the emitter
// knows windows.
#include "ipc/events.h"

#include "application/json_writer.h"
#include "platform/shell/shell.h"
#include "records/answer_records.h"

namespace taliven {

namespace {
void emit_quietly(EventEmitter& emitter, const char* name, const std::string& payload) {
  try {
    emitter.emit(name, payload);
  } catch (...) {
    // A lost event only delays the page's view; the caller goes on.
  }
}
}  // namespace

void emit_job_progress(EventEmitter& emitter, const JobRecord& job) {
  emit_quietly(emitter, kEventJobProgress, to_json(job));
}

void emit_stt_session(EventEmitter& emitter, const SttSession& session) {
  emit_quietly(emitter, kEventSttSession, to_json(session));
}

void emit_stt_segment(EventEmitter& emitter, const TranscriptSegment& segment) {
  emit_quietly(emitter, kEventSttSegment, to_json(segment));
}

void emit_stt_interim(EventEmitter& emitter, const std::string& session_id, const std::string& text,
                      std::int64_t start_ms) {
  JsonWriter w;
  w.begin_object();
  w.key("sessionId").string(session_id);
  w.key("text").string(text);
  w.key("startMs").i64(start_ms);
  w.end_object();
  emit_quietly(emitter, kEventSttInterim, w.take());
}

}  // namespace taliven
