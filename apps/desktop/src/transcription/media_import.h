// import_media_for_transcription: a picked PCM WAV file becomes an import session. The command checks its
// arguments and the capability, asks for the file, and runs the worker (probe, copy with its SHA-256,
// recognition) before it stores the session, its media record and its segments and optionally diarises it.
// Called with "projectTitle" instead of "request", it makes its own "stt_import" project, stored only together
// with the session (a refused, cancelled or failed import leaves none), and its answer adds "projectId".
//
//   commands.cpp: {"import_media_for_transcription", A, import_media_for_transcription_command}
//   auto material = run_import_worker(project_id, state, picked, locale, engine_id, engines);
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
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
// Below this rate a recording holds no intelligible speech (the telephone band needs 8 kHz); resampled to
// 16 kHz it would only make a long recognition of nothing.
inline constexpr std::uint32_t kMinSpeechSampleRate = 8000;
inline constexpr const char* kCodeMediaSampleRateTooLow = "media_sample_rate_too_low";
inline constexpr const char* kMessageSampleRateTooLow = "stt.sampleRateTooLow";
// The import's progress: {projectId, stage, processedMs, totalMs}, in milliseconds of the recording: through
// the copy and its digest, then before each window and as whisper.cpp decodes it.
inline constexpr const char* kEventSttImportProgress = "stt-import-progress";
inline constexpr const char* kImportStageCopy = "copy";
inline constexpr const char* kImportStageDigest = "digest";
inline constexpr const char* kImportStageRecognition = "recognition";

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

// What the worker reports and obeys: progress of each stage in milliseconds of the recording, and a stop (the
// import's cancellation) seen between any two blocks of the copy and the digest, before each window and, with
// Whisper, inside one.
struct ImportWatch {
  std::function<void(const char* stage, std::uint64_t processed_ms, std::uint64_t total_ms)> on_progress;
  std::shared_ptr<std::atomic<bool>> stop;
};

// Probe, copy, hash and recognise, on the blocking pool. Copy, hash and recognition failures and a stop remove
// the copy.
Result<ImportMaterial> run_import_worker(const std::string& project_id, AppState& state,
                                         const std::filesystem::path& picked, const std::string& locale,
                                         const std::string& engine_id, SpeechEngines& engines,
                                         const ImportWatch* watch = nullptr);

// The compact metadata of the media row: container, codec, durationMs, sampleRate, channels, and the picked
// file's name when given.
std::string import_media_metadata(const ImportMaterial& material, const std::string& file_name = {});

// The program's end: the running import stops as a cancel stops it (no session, no copy), unless it is past its
// last stop, when it completes; either way its task returns soon after.
void stop_media_import_at_end(AppState& state);

void import_media_for_transcription_command(Invoke invoke);
// Stops the project's running import: {cancelled} true when one was stopped. The import then answers
// "import_cancelled" and leaves no session and no copy; a new import may start at once.
void cancel_media_import_command(Invoke invoke);

}  // namespace taliven
