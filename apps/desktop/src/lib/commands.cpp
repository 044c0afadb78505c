// The command table: every command the page may call, its mode and its body.
#include "lib/commands.h"

#include <cstring>

#include "application/paths.h"
#include "care/backup.h"
#include "care/diagnostics_commands.h"
#include "care/history_commands.h"
#include "care/retention.h"
#include "care/update_commands.h"
#include "infrastructure/database/database.h"
#include "ipc/dispatcher.h"
#include "projects/bootstrap.h"
#include "projects/document_commands.h"
#include "projects/project_commands.h"
#include "projects/settings_commands.h"
#include "providers/provider_commands.h"
#include "synthesis/audio_artifact.h"
#include "synthesis/audio_export_command.h"
#include "synthesis/engine_commands.h"
#include "synthesis/job_queue_commands.h"
#include "synthesis/preview_command.h"
#include "synthesis/pronunciation_commands.h"
#include "synthesis/synthesis_command.h"
#include "synthesis/voice_listing.h"
#include "transcription/download_commands.h"
#include "transcription/input_devices.h"
#include "transcription/live_commands.h"
#include "transcription/media_import.h"
#include "transcription/model_commands.h"
#include "transcription/transcript_commands.h"
#include "transcription/transcript_export.h"

namespace taliven {

namespace {

// Routes each call from the page to the function that carries it out. An Invoke enters through
// invoke_handler, find_command searches the constant table for its name, and the invoke is then
// moved into the entry's function, which owns it from there on. An entry's mode plays no part in
// that routing; it is data for readers of kCommands. The table never changes at run time, so
// lookups need no lock and no set-up call.
constexpr CommandMode S = CommandMode::sync;
constexpr CommandMode A = CommandMode::async;

// A row's position does not affect which function runs as long as names stay unique; a second row
// with the same name would never be reached, because the search stops at the first match. Both
// modes share one function signature, so the compiler cannot tell a wrong S or A: each row's mode
// has to be kept in step with its function by hand.
const CommandEntry kCommandEntries[] = {
    {"bootstrap_app", S, bootstrap_app_command},
    {"create_project", S, create_project_command},
    {"load_project", S, load_project_command},
    {"duplicate_project", S, duplicate_project_command},
    {"rename_project", S, rename_project_command},
    {"update_project_status", S, update_project_status_command},
    {"permanently_delete_project", S, permanently_delete_project_command},
    {"save_settings", S, save_settings_command},
    {"save_document", S, save_document_command},
    {"save_tts_project_settings", S, save_tts_project_settings_command},
    {"list_tts_engines", S, list_tts_engines_command},
    {"list_voices", A, list_voices_command},
    {"get_tts_capabilities", S, get_tts_capabilities_command},
    {"preview_voice", A, preview_voice_command},
    {"discard_preview", S, discard_preview_command},
    {"get_project_audio", S, get_project_audio_command},
    {"get_job_audio", S, get_job_audio_command},
    {"begin_audio_export", A, begin_audio_export_command},
    {"resolve_audio_export", S, resolve_audio_export_command},
    {"get_stt_capability", S, get_stt_capability_command},
    {"list_stt_models", S, list_stt_models_command},
    {"download_stt_model", A, download_stt_model_command},
    {"cancel_stt_model_download", S, cancel_stt_model_download_command},
    {"select_stt_model", S, select_stt_model_command},
    {"remove_stt_model", S, remove_stt_model_command},
    {"list_audio_input_devices", S, list_audio_input_devices_command},
    {"test_audio_input", S, test_audio_input_command},
    {"load_stt_workspace", S, load_stt_workspace_command},
    {"list_transcript_segments", S, list_transcript_segments_command},
    {"start_live_stt", S, start_live_stt_command},
    {"pause_live_stt", S, pause_live_stt_command},
    {"resume_live_stt", S, resume_live_stt_command},
    {"switch_live_stt_source", S, switch_live_stt_source_command},
    {"stop_live_stt", S, stop_live_stt_command},
    {"cancel_live_stt", S, cancel_live_stt_command},
    {"import_media_for_transcription", A, import_media_for_transcription_command},
    {"cancel_media_import", S, cancel_media_import_command},
    {"update_transcript_segment", S, update_transcript_segment_command},
    {"split_transcript_segment", S, split_transcript_segment_command},
    {"merge_transcript_segment", S, merge_transcript_segment_command},
    {"delete_transcript_segment", S, delete_transcript_segment_command},
    {"restore_transcript_segment", S, restore_transcript_segment_command},
    {"save_stt_notes", S, save_stt_notes_command},
    {"add_stt_bookmark", S, add_stt_bookmark_command},
    {"recover_stt_session", S, recover_stt_session_command},
    {"delete_stt_recovery", S, delete_stt_recovery_command},
    {"begin_transcript_export", A, begin_transcript_export_command},
    {"resolve_transcript_export", S, resolve_transcript_export_command},
    {"synthesize", A, synthesize_command},
    {"cancel_job", S, cancel_job_command},
    {"retry_job", S, retry_job_command},
    {"move_job", S, move_job_command},
    {"clear_completed_jobs", S, clear_completed_jobs_command},
    {"list_history", S, list_history_command},
    {"clear_history", S, clear_history_command},
    {"connect_provider", A, connect_provider_command},
    {"test_provider", A, test_provider_command},
    {"disconnect_provider", S, disconnect_provider_command},
    {"add_pronunciation", S, add_pronunciation_command},
    {"update_pronunciation", S, update_pronunciation_command},
    {"delete_pronunciation", S, delete_pronunciation_command},
    {"create_backup", S, create_backup_command},
    {"preview_retention", S, preview_retention_command},
    {"apply_retention", S, apply_retention_command},
    {"inspect_restore_backup", A, inspect_restore_backup_command},
    {"stage_restore_backup", S, stage_restore_backup_command},
    {"preview_diagnostics", S, preview_diagnostics_command},
    {"export_diagnostics", S, export_diagnostics_command},
    {"get_update_status", S, get_update_status_command},
    {"check_for_updates", A, check_for_updates_command},
    {"open_update_download", S, open_update_download_command},
    {"open_about_link", S, open_about_link_command},
};

}  // namespace

// The span takes its length from the array, so a new row needs no count changed here. Being
// constinit, it is ready before any run-time initialisation, and static initialisers elsewhere can
// already read it.
constinit const std::span<const CommandEntry> kCommands{kCommandEntries};

// The result points into the static table, so it stays valid for the whole run and is not the
// caller's to free.
const CommandEntry* find_command(std::string_view name) {
  // Length first, then the bytes: no allocation, no hashing, no folding.
  for (const auto& entry : kCommands) {
    // Comparing lengths first keeps memcmp inside both buffers. "cancel_jobs" (11 bytes) is
    // dropped against "cancel_job" (10) on length alone, while "synthesize", also 10 bytes, gets
    // as far as the byte comparison. An empty name matches no row's length and so never reaches
    // memcmp.
    if (entry.name.size() == name.size() && std::memcmp(entry.name.data(), name.data(), name.size()) == 0) {
      return &entry;
    }
  }
  return nullptr;
}

bool invoke_handler(Invoke invoke) {
  // Looked up before the invoke is moved, because find_command reads the name out of it. The entry
  // lives in the static table, so the move does not affect it.
  const CommandEntry* entry = find_command(invoke.command);
  if (entry == nullptr) return false;  // released unanswered; the shell rejects it as not found
  // After this move the local invoke must not be used again. The function returns nothing, so the
  // true below means that the command was found and handed over, not that it succeeded.
  entry->run(std::move(invoke));
  return true;
}

bool invoke_handler_entry(Invoke invoke) { return invoke_handler(std::move(invoke)); }

}  // namespace taliven
