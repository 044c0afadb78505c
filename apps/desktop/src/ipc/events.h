// Events the core pushes to the page, sent through the window shell's event emitter.
//
//   emit_job_progress(shell.emitter(), *get_job(db, id));   // after every change of a job
//   emit_stt_session(shell.emitter(), session);             // the session as stored
#pragma once

#include "records/records.h"

namespace taliven {

class EventEmitter;  // the window shell's emitter (platform/shell/shell.h)

// Event name of a job's current record.
inline constexpr const char* kEventJobProgress = "job-progress";
// Event names of a transcription session's record and of one committed segment.
inline constexpr const char* kEventSttSession = "stt-session";
inline constexpr const char* kEventSttSegment = "stt-segment";
// Event name of a live recogniser's not yet final text.
inline constexpr const char* kEventSttInterim = "stt-interim";

// Sends the record as the "job-progress" payload to every window. A failure to write or send is ignored:
// the page catches up with the next event or job list.
void emit_job_progress(EventEmitter& emitter, const JobRecord& job);
// The session's or segment's compact JSON under its event name; a failure to send is ignored the same way.
void emit_stt_session(EventEmitter& emitter, const SttSession& session);
void emit_stt_segment(EventEmitter& emitter, const TranscriptSegment& segment);
// {"sessionId", "text", "startMs"}: the text as the recogniser gave it, startMs from the start of its process.
void emit_stt_interim(EventEmitter& emitter, const std::string& session_id, const std::string& text,
                      std::int64_t start_ms);

}  // namespace taliven
