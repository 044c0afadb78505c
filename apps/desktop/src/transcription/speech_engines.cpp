// The system's own engines behind SpeechEngines; diarization is the host's (infrastructure/diarization).
#include "transcription/speech_engines.h"

#include <system_error>

#include "infrastructure/whisper/whisper.h"
#include "transcription/model_commands.h"
#include "transcription/session_files.h"

namespace taliven {

namespace {

class SystemSpeechEngines final : public SpeechEngines {
 public:
  Result<ImportCapability> import_capability(AppState& state, const std::string& locale) override {
    SttCapability capability = stt_capability_for(state, locale);
    return ImportCapability{capability.available, capability.offline_guaranteed, capability.supports_import,
                            std::move(capability.engine_id)};
  }

  Result<ImportRecognizer> open_recognizer(AppState& state, const std::string& engine_id,
                                           const std::string& locale) override {
    if (engine_id == kOfflineEngineId) {
      // Each file is one run of the offline recogniser's per-file script (the Linux layer has none to run).
      ImportRecognizer recognizer;
      recognizer.whole_file = [offline = state.offline_recognizer, locale](const std::filesystem::path& wav) {
        return run_offline_recognition(*offline, wav, locale);
      };
      return recognizer;
    }
    if (!engine_id.starts_with(kWhisperEnginePrefix)) {
      return fail(AppError{kCodeOfflineLocaleNotInstalled, kMessageNativeUnavailable, false, std::nullopt,
                           kRemediationOpenSpeechSettings});
    }
    auto model = resolve_and_load_whisper_model(*state.stt_catalogue, state.data_root, engine_id);
    if (!model) return fail(model.error());
    ImportRecognizer recognizer;
    recognizer.watch = std::make_shared<RecognitionWatch>();
    recognizer.windows = [whisper = std::make_shared<WhisperRecognizer>(std::move(*model), locale),
                          watch = recognizer.watch](std::span<const float> samples) {
      return whisper->recognize(samples, watch.get());
    };
    return recognizer;
  }

  Result<std::vector<SpeakerTurnMs>> diarize(const std::filesystem::path& models_dir, const DiarizationModels& models,
                                             const std::filesystem::path& audio, int speaker_count,
                                             const std::atomic<bool>* stop) override {
    return run_diarization(audio, models_dir, speaker_count, models, stop);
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

}  // namespace taliven
