// The files a transcription session leaves in the data folder: its recovery manifest, the folder of its chunk
// audio, where the diarization model files are looked up, and the 16 kHz WAV that speaker diarization reads.
//
//   write_recovery_manifest(state, session);          // after every change of a live or imported session
//   auto folder = stt_recording_path(state, session);  // its parent exists; the caller creates the folder
//   auto models = diarization_models_dir();            // <program folder>/diarization
//   write_pcm_wav(path, samples);                      // mono 16 kHz, 16-bit
#pragma once

#include <filesystem>
#include <span>
#include <string>

#include "application/app_error.h"
#include "application/app_state.h"
#include "infrastructure/diarization/diarization_codes.h"
#include "records/records.h"

namespace taliven {

inline constexpr const char* kCodeRecoverySerializeFailed = "recovery_serialize_failed";

// projects/<projectId>/recovery/<sessionId>/manifest.json, with "/" as stored.
std::string recovery_manifest_relative_path(const SttSession& session);
// The manifest's text: two-space indent, no line end after the closing brace.
std::string recovery_manifest_text(const SttSession& session, std::uint64_t committed_segments);
// Counts the session's segments (deleted ones too), writes the manifest atomically and stores its path.
Status write_recovery_manifest(AppState& state, const SttSession& session);

// projects/<projectId>/recordings/<sessionId> with raw recording, else cache/stt-live/<sessionId>.
Result<std::filesystem::path> stt_recording_path(AppState& state, const SttSession& session);
// The program's folder joined with "diarization"; "diarization_model_missing" when the folder is unknown.
Result<std::filesystem::path> diarization_models_dir();

// A 44-byte header and the samples as signed 16-bit mono at 16 kHz; an existing file is replaced.
Status write_pcm_wav(const std::filesystem::path& path, std::span<const float> samples);

}  // namespace taliven
