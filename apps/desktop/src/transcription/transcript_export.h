// Transcript export: the selection and timeline check, the five file layouts (txt, md, json, srt, vtt), the
// proposed file name, the writer that never leaves a half-written file under the final name nor overwrites one
// unasked, the parked conflicts, and the two commands.
//
//   auto text = render_transcript(TranscriptFormat::srt, segments);         // or "transcript_timeline"
//   std::string name = transcript_file_name("Q3: review?", "md");           // "Q3_ review_.md"
//   auto done = export_transcript(state, {target, "srt", text, project_id, session_id}, ExportMode::keep_both);
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "application/app_error.h"
#include "application/app_state.h"
#include "platform/shell/shell.h"
#include "records/records.h"
#include "records/request_records.h"

namespace taliven {

inline constexpr const char* kCodeTranscriptSerializeFailed = "transcript_serialize_failed";
inline constexpr const char* kEventSttExported = "stt-exported";
// A parked conflict waits this long for the user's choice.
inline constexpr std::int64_t kPendingTranscriptExportMs = 600000;

// ---- formats ----

// HH:MM:SS plus the separator and milliseconds; hours take as many digits as they need (never wrapped).
std::string format_timestamp_ms(std::int64_t ms, char separator);
// The live segments in one format, after the timeline check ("transcript_timeline").
Result<std::string> render_transcript(TranscriptFormat format, std::span<const TranscriptSegment> segments);
// The file name proposed in the save dialog: the suggestion's stem, trimmed, cut to 120 characters, reserved
// characters replaced, and the extension.
std::string transcript_file_name(std::string_view suggested_name, std::string_view extension);

// ---- the writer ----

// One rendered export on its way to a file.
struct TranscriptExportFile {
  std::filesystem::path target;
  std::string extension;
  std::string content;
  std::string project_id;
  std::string session_id;
};

enum class TranscriptExportMode { new_target, replace, keep_both };

// True when the path's metadata can be read.
bool path_exists(const std::filesystem::path& path);
// Writes through a synced ".taliven-<uuid>.tmp" beside the final file, records the export and sends
// "stt-exported". before_move runs just before the file is moved into place (tests create a clash there).
Result<ExportResolution> export_transcript(AppState& state, EventEmitter& emitter, const TranscriptExportFile& file,
                                           TranscriptExportMode mode, const std::function<void()>& before_move = {});

// ---- parked conflicts ----

struct PendingTranscriptExport {
  TranscriptExportFile file;
  std::int64_t expires_at_ms = 0;
};

// The record under a fresh token ("export_lock_failed" when the map is poisoned).
Result<std::string> park_transcript_export(AppState& state, PendingTranscriptExport pending);
// The choice carried out on the parked export, which is taken out first: one use per token, and none after its
// expiry (field "export_conflict").
Result<ExportResolution> resolve_transcript_export(AppState& state, EventEmitter& emitter, const std::string& token,
                                                   ExportConflictChoice choice, std::int64_t now);

// ---- commands ----

void begin_transcript_export_command(Invoke invoke);
void resolve_transcript_export_command(Invoke invoke);

}  // namespace taliven
