// The echo recogniser of the test harnesses (the serve harness and the window harness), in place of whisper.cpp
// and the speaker models: each window gets one segment "heard" over the whole of it (or N "heard 1".."heard N"),
// optionally after a delay or held until the test lets it go; speaker detection answers one speaker over the
// whole session, held too where a hold folder is given.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "application/app_state.h"
#include "application/file_system.h"
#include "transcription/speech_engines.h"

namespace taliven::harness {

class EchoSpeechEngines final : public taliven::SpeechEngines {
 public:
  EchoSpeechEngines(std::chrono::milliseconds delay, std::optional<std::filesystem::path> hold, int segments,
                    bool speakers)
      : delay_(delay), hold_(std::move(hold)), segments_(segments), speakers_(speakers) {}

  taliven::Result<taliven::ImportCapability> import_capability(taliven::AppState& state,
                                                               const std::string& locale) override {
    return taliven::system_speech_engines().import_capability(state, locale);
  }
  taliven::Result<taliven::ImportRecognizer> open_recognizer(taliven::AppState& state, const std::string&,
                                                             const std::string&) override {
    taliven::ImportRecognizer r;
    // Like Whisper's, a held window ends once its caller sets the watch's stop. The program's end joins every
    // recognition before the state goes, so the state outlives this.
    r.watch = std::make_shared<taliven::RecognitionWatch>();
    r.windows = [delay = delay_, hold = hold_, segments = segments_, windows = windows_, files = state.file_system,
                 watch = r.watch, ending = &state.ending](
                    std::span<const float> samples) -> taliven::Result<std::vector<taliven::RecognizedSegment>> {
      files->step("echo.window");
      if (hold) {
        // A held window is let go at the program's end too, as a real recogniser finishes its chunk.
        const auto go = *hold / std::to_string(windows->fetch_add(1) + 1);
        while (!std::filesystem::exists(go) && !ending->load()) {
          if (watch->stop && watch->stop->load()) return taliven::fail(taliven::generic_error("echo_stopped"));
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      }
      std::this_thread::sleep_for(delay);
      const auto ms = static_cast<std::int64_t>(samples.size() / 16);
      if (segments == 1) return std::vector<taliven::RecognizedSegment>{{"heard", 0.9, 0, ms}};
      std::vector<taliven::RecognizedSegment> out;
      for (int i = 0; i < segments; ++i) {
        out.push_back({"heard " + std::to_string(i + 1), 0.9, ms * i / segments, ms / segments});
      }
      return out;
    };
    return r;
  }
  taliven::Result<std::vector<taliven::SpeakerTurnMs>> diarize(const std::filesystem::path& models_dir,
                                                               const taliven::DiarizationModels& models,
                                                               const std::filesystem::path& audio,
                                                               int count, const std::atomic<bool>* stop) override {
    if (!speakers_) return taliven::system_speech_engines().diarize(models_dir, models, audio, count, stop);
    // One speaker over the whole session, held (with --stt-echo-hold) until a file "speakers" is there.
    while (hold_ && !std::filesystem::exists(*hold_ / "speakers")) {
      if (stop && stop->load()) return taliven::fail(taliven::generic_error("diarization_stopped"));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::vector<taliven::SpeakerTurnMs>{{0, std::int64_t{1} << 40, 0}};
  }

 private:
  std::chrono::milliseconds delay_;
  std::optional<std::filesystem::path> hold_;
  int segments_;
  bool speakers_;
  std::shared_ptr<std::atomic<int>> windows_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace taliven::harness
