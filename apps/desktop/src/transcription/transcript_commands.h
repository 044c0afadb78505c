// The synchronous transcript commands: segment edits with revisions (update, split, merge, delete, restore),
// notes and bookmarks, recovery of interrupted sessions, and the workspace with its paged segments. Each one
// checks what the page sent, stores through the transcripts repository and answers the records as read back.
//
//   commands.cpp: {"update_transcript_segment", S, update_transcript_segment_command}, ...
#pragma once

#include <string_view>

#include "platform/shell/shell.h"

namespace taliven {

struct AppState;

// The registered state for `command` when it has a database; otherwise the failure is answered and null returned.
AppState* transcript_state(Invoke& invoke, std::string_view command);

// ---- segment edits ----
void update_transcript_segment_command(Invoke invoke);
void split_transcript_segment_command(Invoke invoke);
void merge_transcript_segment_command(Invoke invoke);
void delete_transcript_segment_command(Invoke invoke);
void restore_transcript_segment_command(Invoke invoke);

// ---- notes, bookmarks, recovery ----
void save_stt_notes_command(Invoke invoke);
void add_stt_bookmark_command(Invoke invoke);
void recover_stt_session_command(Invoke invoke);
void delete_stt_recovery_command(Invoke invoke);

// ---- workspace ----
void load_stt_workspace_command(Invoke invoke);
void list_transcript_segments_command(Invoke invoke);

}  // namespace taliven
