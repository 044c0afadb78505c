// The recogniser layer over the fake recogniser program: each script runs the program with the steps the
// test gives for it (see fake_recognizer.cc); a script without steps has no command. The serve harness
// builds one from its --offline-recognizer file.
//
//   auto layer = std::make_shared<FakeRecognizerLayer>(fake_recognizer_path());
//   layer->steps[OfflineScript::installed_recognizers] = {"out:en-US\n"};
#pragma once

#include <map>
#include <string>
#include <vector>

#include "infrastructure/stt/offline_recognizer.h"

namespace taliven {

#ifdef TALIVEN_FAKE_RECOGNIZER_PATH
inline const char* fake_recognizer_path() { return TALIVEN_FAKE_RECOGNIZER_PATH; }
#endif

class FakeRecognizerLayer final : public OfflineRecognizer {
 public:
  explicit FakeRecognizerLayer(std::filesystem::path program) : program_(std::move(program)) {}

  std::optional<ProcessCommand> script_command(OfflineScript script) override {
    auto it = steps.find(script);
    if (it == steps.end()) return std::nullopt;
    return ProcessCommand{program_, it->second, {}};
  }

  std::map<OfflineScript, std::vector<std::string>> steps;

 private:
  std::filesystem::path program_;
};

#ifdef TALIVEN_FAKE_RECOGNIZER_PATH
// A layer with the given cultures installed and nothing else scripted.
inline std::shared_ptr<FakeRecognizerLayer> fake_recognizer_with(const std::string& cultures) {
  auto layer = std::make_shared<FakeRecognizerLayer>(fake_recognizer_path());
  layer->steps[OfflineScript::installed_recognizers] = {"out:" + cultures};
  return layer;
}
#endif

}  // namespace taliven
