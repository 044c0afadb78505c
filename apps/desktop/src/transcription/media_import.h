// import_media_for_transcription: a picked PCM WAV file becomes an import session. The command checks its
// arguments and the capability, asks for the file, and runs the worker (probe, copy with its SHA-256,
// recognition) before it stores the session, its media record and its segments and optionally diarises it.
//
//   commands.cpp: {"import_media_for_transcription", A, import_media_for_transcription_command}
//   auto material = run_import_worker(project_id, state, picked, locale, engine_id, engines);
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "application/app_error.h"
#include "platform/shell/shell.h"
#include "records/records.h"
#include "transcription/speech_engines.h"

namespace taliven {

inline constexpr const char* kCodeImportAlreadyRunning = "import_already_running";
inline constexpr const char* kMessageImportBusy = "stt.importBusy";
inline constexpr const char* kCodeImportDialogFailed = "import_dialog_failed";
inline constexpr const char* kCodeImportWorkerFailed = "import_worker_failed";
// The picked file's name when it has none that is valid UTF-8.
inline constexpr const char* kFallbackImportName = "audio.wav";

// What the worker hands back: the copy, its digest, the format and the recognised segments.
struct ImportMaterial {
  std::string relative_path;        // projects/<id>/source/<uuid>.wav, with "/"
  std::filesystem::path copy_path;  // absolute
  std::uint64_t byte_size = 0;      // the picked file's length
  std::string sha256;               // of the copy
  std::uint64_t duration_ms = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  std::string codec = "PCM";
  std::vector<RecognizedSegment> segments;
};

// Probe, copy, hash and recognise, on the blocking pool. Hash or recognition failures remove the copy.
Result<ImportMaterial> run_import_worker(const std::string& project_id, AppState& state,
                                         const std::filesystem::path& picked, const std::string& locale,
                                         const std::string& engine_id, SpeechEngines& engines);

// The compact metadata of the media row: container, codec, durationMs, sampleRate, channels.
std::string import_media_metadata(const ImportMaterial& material);

void import_media_for_transcription_command(Invoke invoke);

}  // namespace taliven
