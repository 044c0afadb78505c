// The file work after synthesis: the size and digest of a finished audio file, and the export of a completed
// job's audio to a file the user chose (copy or conversion, conflicts, numbered names, atomic placement).
//
//   auto digest = finalize_artifact(generated_path);                       // {byte_size, sha256}
//   std::string proposed = export_file_name("My take", AudioFormat::ogg);  // "My take.ogg"
//   auto done = export_audio_artifact(state, artifact_id, chosen, ExportMode::new_target, AudioFormat::ogg);
//   auto token = register_pending_audio_export(state, {artifact_id, chosen, expiry, AudioFormat::ogg});
//   auto pending = take_pending_audio_export(state, token, now_ms());      // serves once, until its expiry
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "application/app_error.h"
#include "application/app_state.h"
#include "infrastructure/audio/audio.h"
#include "records/records.h"

namespace taliven {

class MediaConverter;

inline constexpr const char* kCodeArtifactTooLarge = "artifact_too_large";
inline constexpr const char* kCodeExportConflict = "export_conflict";
inline constexpr const char* kCodeExportNameExhausted = "export_name_exhausted";
inline constexpr const char* kCodeExportReplaceFailed = "export_replace_failed";
inline constexpr const char* kCodeAudioConversionSourceUnsupported = "audio_conversion_source_unsupported";
inline constexpr const char* kCodeAudioConversionFormatUnsupported = "audio_conversion_format_unsupported";
inline constexpr const char* kMessageExportConflict = "tts.exportConflict";
inline constexpr std::int64_t kPendingExportLifetimeMs = 600000;  // ten minutes to decide on a conflict

// How an export treats a target that exists.
enum class ExportMode { new_target, replace, keep_both };

// An export waiting for the user's choice on a conflict, under its token in AppState::pending_audio_exports.
struct PendingAudioExport {
  std::string artifact_id;
  std::filesystem::path target_path;
  std::int64_t expires_at = 0;  // now_ms at registration + kPendingExportLifetimeMs
  AudioFormat target_format = AudioFormat::wav;
};

// ---- artifacts ----

Result<ArtifactDigest> finalize_artifact(const std::filesystem::path& path);
// The format named by the extension (ASCII case ignored), else field "audio_format".
Result<AudioFormat> audio_format_from_path(const std::filesystem::path& path);

// ---- exports ----

// The name proposed in the save dialog: trimmed, reserved and control characters replaced, the extension added.
std::string export_file_name(std::string_view suggested_name, AudioFormat format);
// Copies into a new file (failing when anything stands at the target) and flushes it to disk.
Status copy_file_synced(const std::filesystem::path& source, const std::filesystem::path& target);
// Moves the finished temporary file to its final name; for new_target and keep_both never over an existing file.
Status replace_export_target(const std::filesystem::path& temporary, const std::filesystem::path& final_path,
                             ExportMode mode);
Result<ExportResolution> export_audio_artifact(AppState& state, MediaConverter& converter,
                                               const std::string& artifact_id, const std::filesystem::path& target,
                                               ExportMode mode, AudioFormat target_format);
// The same with the libav media converter.
Result<ExportResolution> export_audio_artifact(AppState& state, const std::string& artifact_id,
                                               const std::filesystem::path& target, ExportMode mode,
                                               AudioFormat target_format);

// ---- pending exports ----

// Stores the entry under a fresh version-4 UUID token and answers the token ("export_lock_failed" when poisoned).
Result<std::string> register_pending_audio_export(AppState& state, PendingAudioExport pending);
// Takes the entry out (so a token serves once); unknown, used or expired (expires_at < now) is field
// "export_conflict".
Result<PendingAudioExport> take_pending_audio_export(AppState& state, const std::string& token, std::int64_t now);

}  // namespace taliven
