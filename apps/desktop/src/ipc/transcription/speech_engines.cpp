// The system's own engines behind SpeechEngines; diarization is the host's (infrastructure/diarization).
#include "ipc/transcription/speech_engines.h"

namespace taliven {

namespace {

class SystemSpeechEngines final : public SpeechEngines {
 public:
  Result<ImportCapability> import_capability(const std::filesystem::path&, const std::string&) override {
    // No local model is known to this build and the platform has no offline recogniser.
    return ImportCapability{};
  }

  Result<ImportRecognizer> open_recognizer(const std::filesystem::path&, const std::string&,
                                           const std::string&) override {
    return fail(validation_error("stt_engine"));
  }

  Result<std::vector<SpeakerTurnMs>> diarize(const std::filesystem::path& models_dir, const DiarizationModels& models,
                                             const std::filesystem::path& audio, int speaker_count) override {
    return run_diarization(audio, models_dir, speaker_count, models);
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
