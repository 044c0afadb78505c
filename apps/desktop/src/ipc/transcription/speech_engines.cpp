// The system's own engines behind SpeechEngines, and the diarization host's model check.
#include "ipc/transcription/speech_engines.h"

#include <system_error>

#include "infrastructure/whisper/whisper.h"
#include "ipc/transcription/model_commands.h"
#include "ipc/transcription/session_files.h"

namespace taliven {

namespace {

constexpr const char* kSegmentationModelFile = "powerset_int8.onnx";
constexpr const char* kEmbeddingModelFile = "resnet34_int8.onnx";

AppError fixed_error(const char* code, const char* key, bool retryable) {
  return AppError{code, key, retryable, std::nullopt, nullptr};
}

bool model_file_present(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

class SystemSpeechEngines final : public SpeechEngines {
 public:
  Result<ImportCapability> import_capability(AppState& state, const std::string& locale) override {
    SttCapability capability = stt_capability_for(state, locale);
    return ImportCapability{capability.available, capability.offline_guaranteed, capability.supports_import,
                            std::move(capability.engine_id)};
  }

  Result<ImportRecognizer> open_recognizer(AppState& state, const std::string& engine_id,
                                           const std::string& locale) override {
    if (!engine_id.starts_with(kWhisperEnginePrefix)) {
      // The offline recogniser is a Windows engine: this platform lists none, so no capability names it.
      return fail(AppError{kCodeOfflineLocaleNotInstalled, kMessageNativeUnavailable, false, std::nullopt,
                           kRemediationOpenSpeechSettings});
    }
    auto resolved = resolve_whisper_model(*state.stt_catalogue, state.data_root, engine_id);
    if (!resolved) return fail(resolved.error());
    auto model = load_whisper_model(*state.stt_catalogue, resolved->path);
    if (!model) return fail(model.error());
    ImportRecognizer recognizer;
    recognizer.windows = [model = std::move(*model), locale](std::span<const float> samples) {
      return run_whisper_samples(model, samples, locale);
    };
    return recognizer;
  }

  Result<std::vector<SpeakerTurn>> diarize(const std::filesystem::path& models_dir, const std::filesystem::path& audio,
                                           int speaker_count) override {
    return run_diarization(models_dir, audio, speaker_count);
  }
};

}  // namespace

SpeechEngines& system_speech_engines() {
  static SystemSpeechEngines engines;
  return engines;
}

SpeechEngines& speech_engines(AppState& state) {
  return state.speech_engines != nullptr ? *state.speech_engines : system_speech_engines();
}

Result<std::vector<SpeakerTurn>> run_diarization(const std::filesystem::path& models_dir, const std::filesystem::path&,
                                                 int) {
  const AppError missing = fixed_error(kCodeDiarizationModelMissing, kMessageDiarizationModelMissing, false);
  if (!model_file_present(models_dir / kSegmentationModelFile) || !model_file_present(models_dir / kEmbeddingModelFile)) {
    return fail(missing);
  }
  // The diarization pipeline is not part of this build yet: even with the files present there is nothing
  // that can run them, which the page shows the same way as missing files.
  return fail(missing);
}

}  // namespace taliven
