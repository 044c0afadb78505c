// The import path (probe, copy, hash, model load, streamed recognition) of an espeak-ng recording (16 kHz mono
// 16-bit) on the CPU and through ggml's Vulkan backend on Mesa's software device (lavapipe, named for this
// program), on one generated model file of base dimensions; the minimum of the runs of each, and their ratio.
// A record of what the GPU road costs where no GPU is: the software device runs the same graphs on the CPU.
//
//   stt_gpu_bench [SECONDS [RUNS [narrow]]]   # defaults 60, 3 and base dimensions
//   stt_gpu_bench 5 1 narrow                  # only that every step runs (CTest's): seconds, not minutes
// Exits 77 (skipped) where no software Vulkan device is found.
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
#include "lib/startup.h"
#include "transcription/media_import.h"

namespace fs = std::filesystem;
using namespace taliven;
using taliven::bench::seconds_since;
using taliven::bench::speech_of;

int main(int argc, char** argv) {
  disable_implicit_vulkan_layers();
  const int seconds = argc > 1 ? std::clamp(std::atoi(argv[1]), 1, 60) : 60;
  const int runs = argc > 2 ? std::max(std::atoi(argv[2]), 1) : 3;
  const bool narrow = argc > 3 && std::string(argv[3]) == "narrow";
  const fs::path folder = fs::temp_directory_path() / ("taliven-stt-gpu-bench-" + new_uuid_v4());
  fs::create_directories(folder);
  // The software device named, with Mesa's shader cache beside this program (in the build folder).
  for (const auto& [name, value] : testing::software_vulkan_environment(
           fs::read_symlink("/proc/self/exe").parent_path() / "mesa-shader-cache")) {
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  const auto devices = probe_whisper_vulkan_devices();
  if (devices.empty()) {
    std::printf("no software Vulkan device: skipped\n");
    return 77;
  }
  const fs::path wav = folder / "speech.wav";
  if (!speech_of(seconds, folder, wav)) {
    std::fprintf(stderr, "espeak-ng or ffmpeg failed\n");
    return 1;
  }
  const auto model = testing::make_whisper_test_model(
      {.dims = narrow ? testing::WhisperTestDims::narrow : testing::WhisperTestDims::base});
  bench::ImportBench bench(folder / "app");
  if (!bench.open(model)) return 1;
  AppState& state = *bench.state;
  const std::string& project_id = bench.project_id;

  // Interleaved, so a change in the machine's load falls on both sides alike.
  std::vector<double> cpu, gpu;
  std::size_t cpu_segments = 0, gpu_segments = 0;
  for (int run = 0; run < runs; ++run) {
    for (bool on_cpu : {true, false}) {
      if (on_cpu) {
        ::setenv(kWhisperForceCpuVariable, "1", 1);
      } else {
        ::unsetenv(kWhisperForceCpuVariable);
      }
      const auto start = std::chrono::steady_clock::now();
      auto material =
          run_import_worker(project_id, state, wav, "en", "whisper.cpp:base-en-q5", system_speech_engines());
      const double took = seconds_since(start);
      if (!material) {
        std::fprintf(stderr, "import on the %s failed: %s\n", on_cpu ? "CPU" : "GPU", material.error().code);
        return 1;
      }
      (on_cpu ? cpu : gpu).push_back(took);
      (on_cpu ? cpu_segments : gpu_segments) = material->segments.size();
      fs::remove(material->copy_path);
    }
  }
  const double c = *std::min_element(cpu.begin(), cpu.end());
  const double g = *std::min_element(gpu.begin(), gpu.end());
  const int cpu_threads = whisper_thread_count(whisper_usable_processors(), true);
  const int gpu_threads = whisper_thread_count(whisper_usable_processors(), false);
  std::printf("%d s of speech, %s model, device %s\n"
              "CPU, %d threads      %.3f s (min of %d), %zu segments\n"
              "software device, %d  %.3f s (min of %d), %zu segments\n"
              "ratio                %.2f\n",
              seconds, narrow ? "narrow" : "base", devices.front().c_str(), cpu_threads, c, runs, cpu_segments,
              gpu_threads, g, runs, gpu_segments, g / c);
  std::error_code ec;
  fs::remove_all(folder, ec);
  return 0;
}
