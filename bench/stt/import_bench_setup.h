// What the import benchmarks share: espeak-ng's speech cut to a length, and a state built as the program's setup
// builds it (its database, a catalogue naming one generated model, that model installed) with a project to
// import into. The timing and what each compares stay in the benchmarks.
//
//   if (!speech_of(seconds, folder, wav)) ...
//   ImportBench bench(folder / "app");
//   if (!bench.open(model)) return 1;          // says why on standard error
//   run_import_worker(bench.project_id, *bench.state, wav, "en", "whisper.cpp:base-en-q5", ...);
#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "application/app_state.h"
#include "infrastructure/whisper/whisper.h"
#include "infrastructure/whisper/whisper_fixtures.h"
#include "ipc/runtime.h"
#include "lib/commands.h"
#include "lib/startup.h"
#include "support/infrastructure/provider/credential_vault_memory.h"
#include "support/ipc/in_process_shell.h"

namespace taliven::bench {

inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// espeak-ng's speech, repeated to a minute and cut to `seconds`, as 16 kHz mono 16-bit.
inline bool speech_of(int seconds, const std::filesystem::path& folder, const std::filesystem::path& out) {
  std::string text;
  for (int i = 0; i < 12; ++i) {
    text += "This is a recording made for the benchmark of the import. It is read aloud by the speech synthesizer. ";
  }
  const auto spoken = folder / "spoken.wav";
  if (!testing::speak_wav(spoken, text)) return false;
  auto run = testing::run_tool({"ffmpeg", "-v", "error", "-y", "-i", spoken.string(), "-t", std::to_string(seconds),
                                "-ar", "16000", "-ac", "1", "-c:a", "pcm_s16le", out.string()});
  return run.status == 0;
}

// The in-process program the import runs in; one runtime thread, as the import needs no more.
class ImportBench {
 public:
  explicit ImportBench(std::filesystem::path app_folder) : shell_(std::move(app_folder), runtime_, invoke_handler_entry) {}
  ~ImportBench() { runtime_.shutdown(); }
  ImportBench(const ImportBench&) = delete;
  ImportBench& operator=(const ImportBench&) = delete;

  // Sets the state up with `model` as the catalogue's "base-en-q5" and makes the project; false (said why on
  // standard error) when either fails.
  bool open(const std::string& model) {
    auto catalogue = std::make_shared<const SttCatalogue>(testing::whisper_test_catalogue({model, "", ""}));
    PlatformLayers layers{std::make_shared<MemoryCredentialVault>()};
    layers.stt_catalogue = catalogue;
    if (!shell_.setup([&](Shell& s) { return setup_app_with(s, layers); })) {
      std::fprintf(stderr, "the setup step failed\n");
      return false;
    }
    state = shell_.registry().get<AppState>();
    model_path = testing::install_whisper_test_model(state->data_root, *catalogue, "base-en-q5", model);
    const CallAnswer project =
        shell_.call("create_project", R"({"request":{"projectType":"stt_import","title":"Bench","locale":"en"}})");
    if (project.kind != CallAnswer::Kind::ok) {
      std::fprintf(stderr, "create_project failed: %s\n", project.json.c_str());
      return false;
    }
    project_id = project.json.substr(project.json.find("\"id\":\"") + 6, 36);
    return true;
  }

  AppState* state = nullptr;
  std::filesystem::path model_path;
  std::string project_id;

 private:
  Runtime runtime_{1};
  InProcessShell shell_;
};

}  // namespace taliven::bench
