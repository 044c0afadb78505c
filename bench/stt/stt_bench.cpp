// The import path (probe, copy, hash, streamed recognition) on a 60 s espeak-ng recording (16 kHz mono 16-bit)
// against whisper-cli built from the same whisper.cpp tree, on one generated model file of base dimensions,
// with the same threads, beam size and language; the minimum of three runs of each, and their ratio. whisper-cli
// runs a second time with flash attention off, the setting the program's contexts are created with.
//
//   stt_bench [SECONDS [RUNS]]      # defaults 60 and 3; `stt_bench 5 1` only shows that every step runs
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "application/app_state.h"
#include "application/ids.h"
#include "import_bench_setup.h"
#include "infrastructure/whisper/whisper.h"
#include "infrastructure/whisper/whisper_fixtures.h"
#include "transcription/media_import.h"

namespace fs = std::filesystem;
using namespace taliven;
using taliven::bench::seconds_since;
using taliven::bench::speech_of;

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::clamp(std::atoi(argv[1]), 1, 60) : 60;
  const int runs = argc > 2 ? std::max(std::atoi(argv[2]), 1) : 3;
  const fs::path folder = fs::temp_directory_path() / ("taliven-stt-bench-" + new_uuid_v4());
  fs::create_directories(folder);
  const fs::path wav = folder / "speech.wav";
  if (!speech_of(seconds, folder, wav)) {
    std::fprintf(stderr, "espeak-ng or ffmpeg failed\n");
    return 1;
  }
  const auto model = testing::make_whisper_test_model({.dims = testing::WhisperTestDims::base});
  bench::ImportBench bench(folder / "app");
  if (!bench.open(model)) return 1;
  AppState& state = *bench.state;
  const std::string& project_id = bench.project_id;
  const int threads = whisper_thread_count(whisper_usable_processors(), true);

  // whisper-cli as it comes (flash attention on), and with flash attention off as the program creates its
  // contexts: the second isolates what that one fixed setting costs.
  auto run_cli = [&](const char* extra) {
    const std::string command = std::string(WHISPER_CLI_PATH) + " -m " + bench.model_path.string() + " -f " +
                                wav.string() + " -t " + std::to_string(threads) + " -bs 5 -l en -mc 0 -np" + extra +
                                " > /dev/null 2>&1";
    const auto start = std::chrono::steady_clock::now();
    const int status = std::system(command.c_str());
    return status == 0 ? seconds_since(start) : -1.0;
  };
  std::vector<double> ours, cli, cli_no_flash;
  for (int run = 0; run < runs; ++run) {
    auto start = std::chrono::steady_clock::now();
    auto material = run_import_worker(project_id, state, wav, "en", "whisper.cpp:base-en-q5", system_speech_engines());
    ours.push_back(seconds_since(start));
    if (!material) {
      std::fprintf(stderr, "import failed: %s\n", material.error().code);
      return 1;
    }
    fs::remove(material->copy_path);

    for (auto [times, extra] : {std::pair{&cli, ""}, std::pair{&cli_no_flash, " -nfa"}}) {
      const double took = run_cli(extra);
      if (took < 0) {
        std::fprintf(stderr, "whisper-cli%s failed\n", extra);
        return 1;
      }
      times->push_back(took);
    }
  }
  const double a = *std::min_element(ours.begin(), ours.end());
  const double b = *std::min_element(cli.begin(), cli.end());
  const double c = *std::min_element(cli_no_flash.begin(), cli_no_flash.end());
  std::printf("%d s of speech, threads %d\nimport path        %.3f s (min of %d)\n"
              "whisper-cli        %.3f s (min of %d)\nwhisper-cli -nfa   %.3f s (min of %d)\n"
              "ratio              %.3f (goal <= 1.05)\n"
              "ratio to -nfa      %.3f\n",
              seconds, threads, a, runs, b, runs, c, runs, a / b, a / c);
  std::error_code ec;
  fs::remove_all(folder, ec);
  return 0;
}
