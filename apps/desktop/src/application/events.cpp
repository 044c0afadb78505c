// The events of jobs and transcription sessions: each record's JSON under its event name. Only the emitter
// knows windows.
#include "application/events.h"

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

}  // namespace taliven
