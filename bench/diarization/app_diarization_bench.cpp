// The application's diarization on one hour of a generated two-voice conversation, with the tests' hand-set model
// files (int8):
//
//   app_diarization_bench run  [FOLDER]   run_diarization on the hour (model checks and loading included):
//                                         its real-time factor (goal <= 0.01 on 8 cores)
//   app_diarization_bench live [FOLDER]   the live-session task on the hour in 2 s chunk files (one committed
//                                         segment per chunk): the process's peak resident size (goal <= 1 GB)
//
// Run each mode in a process of its own: the peak resident size is the process's. The conversation (made once by
// tools/conversation/make_conversation.py, about 20 minutes) and the model files are kept in FOLDER, /tmp by
// default. A third argument takes that many seconds of conversation instead of the hour (`run DIR 20` only shows
// that every step runs).
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "application/app_state.h"
#include "application/ids.h"
#include "infrastructure/audio/outside_tools.h"
#include "infrastructure/database/database.h"
#include "infrastructure/diarization/diarization_host.h"
#include "infrastructure/diarization/diarization_models_fixture.h"
#include "ipc/dispatcher.h"
#include "ipc/runtime.h"
#include "lib/commands.h"
#include "lib/startup.h"
#include "support/infrastructure/provider/credential_vault_memory.h"
#include "support/ipc/in_process_shell.h"
#include "transcription/diarization_handoff.h"
#include "transcription/session_files.h"

namespace fs = std::filesystem;

namespace {

// The generator's last utterance may run a few seconds past its target; the audio must stay within the hour.
constexpr int kTargetSeconds = 3590;
constexpr std::int64_t kChunkMs = 2000;

// The conversation (the hour unless asked otherwise), made on first use; empty when the generator failed.
fs::path conversation(const fs::path& folder, int seconds) {
  const std::string stem =
      seconds == kTargetSeconds ? "app-diarization-bench-1h" : "app-diarization-bench-" + std::to_string(seconds) + "s";
  const fs::path wav = folder / (stem + ".wav");
  if (fs::exists(wav)) return wav;
  std::printf("making %s (about 20 minutes for the hour) ...\n", wav.c_str());
  auto run = taliven::testing::run_tool({"python3", TALIVEN_SOURCE_DIR "/tools/conversation/make_conversation.py",
                                         "--speakers", "2", "--seed", "5", "--seconds", std::to_string(seconds),
                                         wav.string(), (folder / (stem + ".turns")).string()});
  if (run.status != 0) {
    std::fprintf(stderr, "%s", run.output.c_str());
    return {};
  }
  return wav;
}

// The next `count` 16-bit samples of the WAV stream as floats (the generator writes a plain 44-byte header);
// fewer at its end.
std::vector<float> read_samples(std::ifstream& in, std::size_t count) {
  std::vector<std::int16_t> pcm(count);
  in.read(reinterpret_cast<char*>(pcm.data()), static_cast<std::streamsize>(count * 2));
  std::vector<float> samples(static_cast<std::size_t>(in.gcount()) / 2);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = pcm[i] / 32768.0f;
  return samples;
}

double audio_seconds(const fs::path& wav) { return (fs::file_size(wav) - 44) / 2 / 16000.0; }

double peak_resident_mb() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024.0;
}

int run_mode(const fs::path& wav, const taliven::DiarizationModels& models) {
  const auto start = std::chrono::steady_clock::now();
  auto turns = taliven::run_diarization(wav, *models.folder, 2, models);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!turns) {
    std::printf("run_diarization failed: %s\n", turns.error().code);
    return 1;
  }
  std::printf("run_diarization on %.0f s: %.1f s, %zu turns, real-time factor %.4f (goal <= 0.01), peak %.0f MB\n",
              audio_seconds(wav), seconds, turns->size(), seconds / audio_seconds(wav), peak_resident_mb());
  return 0;
}

int live_mode(const fs::path& folder, const fs::path& wav, const taliven::DiarizationModels& models) {
  const fs::path root = folder / ("app-diarization-bench-" + taliven::new_uuid_v4());
  taliven::Runtime runtime{1};
  taliven::InProcessShell shell(root, runtime, taliven::invoke_handler_entry);
  taliven::PlatformLayers layers{std::make_shared<taliven::MemoryCredentialVault>()};
  layers.diarization_models = std::make_shared<const taliven::DiarizationModels>(models);
  if (!shell.setup([&](taliven::Shell& s) { return taliven::setup_app_with(s, layers); })) return 1;
  taliven::AppState& state = *shell.registry().get<taliven::AppState>();

  auto project = shell.call("create_project", R"({"request":{"projectType":"stt_live","title":"Bench","locale":"en"}})");
  const std::string project_id = project.json.substr(project.json.find("\"id\":\"") + 6, 36);
  auto session = taliven::create_stt_session(*state.database, project_id, "live", "en-US", false, 2, std::nullopt,
                                             std::nullopt);
  if (!session) return 1;
  const fs::path chunks = *taliven::stt_recording_path(state, *session);
  fs::create_directories(chunks);
  std::ifstream in(wav, std::ios::binary);
  in.seekg(44);
  for (std::int64_t offset_ms = 0;; offset_ms += kChunkMs) {
    const std::vector<float> chunk = read_samples(in, kChunkMs * 16);
    if (chunk.empty()) break;
    const std::string name = "desktop-" + std::to_string(offset_ms) + "-" + taliven::new_uuid_v4() + ".wav";
    if (!taliven::write_pcm_wav(chunks / name, chunk)) return 1;
    if (!taliven::commit_transcript_segment(*state.database, session->id, "words", 0.9, offset_ms,
                                            offset_ms + static_cast<std::int64_t>(chunk.size() / 16)))
      return 1;
  }
  if (!taliven::set_stt_session_state(*state.database, session->id, "completed", std::nullopt)) return 1;
  auto running = taliven::set_diarization_state(*state.database, session->id, "running", std::nullopt);
  if (!running) return 1;
  const double before = peak_resident_mb();
  const auto start = std::chrono::steady_clock::now();
  taliven::run_diarization_worker(state, shell.emitter(), *running);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  auto done = taliven::load_stt_session(*state.database, session->id);
  std::printf("live task on %.0f s in %lld ms chunks: %s %s, %.1f s, peak resident %.0f MB (goal <= 1024 MB; "
              "%.0f MB before the task)\n",
              audio_seconds(wav), static_cast<long long>(kChunkMs), done ? done->diarization_state.c_str() : "?",
              done && done->diarization_error_code ? done->diarization_error_code->c_str() : "", seconds,
              peak_resident_mb(), before);
  runtime.shutdown();
  std::error_code ec;
  fs::remove_all(root, ec);
  return done && done->diarization_state == "completed" ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode != "run" && mode != "live") {
    std::fprintf(stderr, "usage: app_diarization_bench run|live [FOLDER [SECONDS]]\n");
    return 2;
  }
  const fs::path folder = argc > 2 ? argv[2] : "/tmp";
  std::error_code ec;
  fs::create_directories(folder, ec);
  const int seconds = argc > 3 ? std::max(std::atoi(argv[3]), 1) : kTargetSeconds;
  const fs::path wav = conversation(folder, seconds);
  if (wav.empty()) return 1;
  const auto models = taliven::testing::write_analytic_models(folder / "app-diarization-bench-models");
  return mode == "run" ? run_mode(wav, models) : live_mode(folder, wav, models);
}
