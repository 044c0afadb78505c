// A 10,000-word synthesis job end to end (queue, chunks on espeak-ng, 48 kHz resampling, joining into the
// output, SHA-256 and the artifact row) against espeak-ng alone speaking the same chunks with its audio
// dropped. Prints both times and their ratio; the job's overhead over the engine should stay under 5 %.
#include <espeak-ng/speak_lib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include "application/app_state.h"
#include "application/ids.h"
#include "infrastructure/database/database.h"
#include "ipc/dispatcher.h"
#include "ipc/synthesis/job_worker.h"
#include "ipc/runtime.h"
#include "ipc/synthesis/text_preparation.h"
#include "platform/native_speech/native_speech.h"
#include "platform/shell/in_process_shell.h"

namespace fs = std::filesystem;
using namespace taliven;

namespace {

constexpr int kWords = 10000;  // the job's length
constexpr const char* kVoice = "gmw/en-US";

// Ten-word sentences of varied words, so espeak-ng does real work on every one.
std::string bench_text() {
  static const char* words[] = {"river", "quiet", "morning", "silver", "lantern", "garden", "distant", "window",
                                "thunder", "paper", "orange", "journey", "market", "candle", "winter", "harbor"};
  std::string text;
  for (int i = 0; i < kWords; ++i) {
    text += words[(i * 7 + i / 16) % 16];
    text += (i % 10 == 9) ? ". " : " ";
  }
  return text;
}

int drop_samples(short*, int, espeak_EVENT*) { return 0; }

// espeak-ng alone: the same chunks, same voice and options, the samples thrown away.
double espeak_alone_seconds(const std::vector<std::string>& chunks) {
  espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 0, nullptr, espeakINITIALIZE_DONT_EXIT);
  espeak_SetSynthCallback(drop_samples);
  const auto start = std::chrono::steady_clock::now();
  espeak_SetVoiceByName(kVoice);
  for (const auto& chunk : chunks) {
    espeak_Synth(chunk.c_str(), chunk.size() + 1, 0, POS_CHARACTER, 0, espeakCHARS_UTF8 | espeakENDPAUSE, nullptr,
                 nullptr);
    espeak_Synchronize();
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The native speech layer alone: espeak-ng, the resampling and the WAV stream, nothing written.
double native_layer_seconds(const std::vector<std::string>& chunks) {
  auto speech = make_espeak_native_speech();
  auto synthesizer = speech->create_synthesizer();
  (void)(*synthesizer)->set_voice({kVoice, "", "", NativeVoiceGender::male});
  const auto start = std::chrono::steady_clock::now();
  for (const auto& chunk : chunks) (void)(*synthesizer)->synthesize_text_to_stream(chunk);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double job_seconds(const fs::path& folder, const std::string& text) {
  const fs::path root = folder / "TalivenData";
  fs::create_directories(root);
  auto opened = open_database(root / "taliven.sqlite3");
  if (!opened) {
    std::fprintf(stderr, "database: %s\n", opened.error().code);
    return -1;
  }
  auto database = std::make_shared<Database>(std::move(*opened));
  auto state = std::make_shared<AppState>(root, database, make_espeak_native_speech());
  const std::string project_id = new_uuid_v4();
  {
    auto lock = lock_database(*database);
    (void)(*lock)->execute("INSERT INTO projects(id, project_type, title, status, locale, created_at, updated_at) "
                           "VALUES (?1, 'tts_document', 'Bench', 'active', 'en-US', 1, 1)",
                           {project_id});
  }
  SynthesisRequest request;
  request.project_id = project_id;
  request.text = text;
  request.voice_id = std::string(kWindowsNativeEngineId) + ":" + kVoice;
  request.engine_id = kWindowsNativeEngineId;
  request.locale = "en-US";
  JobRecord job;
  job.id = new_uuid_v4();
  job.project_id = project_id;
  job.label = "Bench";
  job.total_units = static_cast<std::int64_t>(split_text_chunks(text, std::nullopt).size());
  job.updated_at = now_ms();
  (void)enqueue_synthesis_job(*database, job, "{}", request);

  Runtime runtime(2);
  InProcessShell shell(folder, runtime, invoke_handler_entry);
  shell.registry().manage(state);
  const auto start = std::chrono::steady_clock::now();
  ensure_job_worker(shell);
  for (;;) {
    auto record = get_job(*database, job.id);
    if (record && record->status != JobStatus::queued && record->status != JobStatus::running) {
      if (record->status != JobStatus::completed) std::fprintf(stderr, "job ended %s\n", to_text(record->status));
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
  const std::string text = bench_text();
  const std::vector<std::string> chunks = split_text_chunks(text, std::nullopt);
  const fs::path folder = fs::temp_directory_path() / ("taliven-speech-bench-" + new_uuid_v4());
  fs::create_directories(folder);

  const double alone = espeak_alone_seconds(chunks);
  const double layer = native_layer_seconds(chunks);
  const double job = job_seconds(folder, text);
  std::error_code ec;
  fs::remove_all(folder, ec);

  std::printf("words %d, chunks %zu\n", kWords, chunks.size());
  std::printf("espeak-ng alone   %8.3f s\n", alone);
  std::printf("native layer      %8.3f s  (espeak-ng, resampling, WAV streams; nothing written)\n", layer);
  std::printf("synthesis job     %8.3f s\n", job);
  std::printf("ratio job/alone   %8.3f (goal below 1.05)\n", job / alone);
  return 0;
}
