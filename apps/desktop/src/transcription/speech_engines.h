// What a transcription import needs of the recognition and diarization engines, behind one small interface:
// the capability for a locale, the opened recogniser, and a speaker diarization run. The system's own engines
// answer when AppState holds no other (tests pass stand-ins that answer chosen segments, turns or errors).
//
//   SpeechEngines& engines = speech_engines(state);
//   auto capability = engines.import_capability(state, locale);
//   auto recognizer = engines.open_recognizer(state, *capability->engine_id, locale);
//   auto turns = engines.diarize(models_dir, *state.diarization_models, copy_path, speaker_count);
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "application/app_error.h"
#include "application/app_state.h"
#include "infrastructure/diarization/diarization_host.h"
#include "infrastructure/stt/offline_recognizer.h"
#include "infrastructure/stt/recognized_segment.h"
#include "infrastructure/whisper/whisper.h"
#include "records/records.h"

namespace taliven {

// What the import asks of the capability for a locale.
struct ImportCapability {
  bool available = false;
  bool offline_guaranteed = false;
  bool supports_import = false;
  std::optional<std::string> engine_id;
};

// An opened recogniser. Whisper recognises 16 kHz windows of the streamed file; the offline recogniser reads
// the file itself. Exactly one of the two is set.
struct ImportRecognizer {
  std::function<Result<std::vector<RecognizedSegment>>(std::span<const float> samples)> windows;
  std::function<Result<std::vector<RecognizedSegment>>(const std::filesystem::path& wav)> whole_file;
  // Set by a recogniser that reports progress inside a window and stops inside one (Whisper's); the caller
  // fills it before the first window. Without one, progress and stops fall between windows.
  std::shared_ptr<RecognitionWatch> watch;
};

class SpeechEngines {
 public:
  virtual ~SpeechEngines() = default;
  virtual Result<ImportCapability> import_capability(AppState& state, const std::string& locale) = 0;
  // Resolves and loads the engine's model; the recogniser holds it until it goes.
  virtual Result<ImportRecognizer> open_recognizer(AppState& state, const std::string& engine_id,
                                                   const std::string& locale) = 0;
  // Speaker turns for exactly speaker_count speakers (2..10); errors carry "diarization_" codes. A set `stop`
  // (when given) ends the run at its next stage or embedding call.
  virtual Result<std::vector<SpeakerTurnMs>> diarize(const std::filesystem::path& models_dir,
                                                     const DiarizationModels& models,
                                                     const std::filesystem::path& audio, int speaker_count,
                                                     const std::atomic<bool>* stop = nullptr) = 0;
};

// The state's engines, or the system's own when it holds none.
SpeechEngines& speech_engines(AppState& state);
// The system's own engines.
SpeechEngines& system_speech_engines();

}  // namespace taliven
