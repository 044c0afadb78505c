// A 10,000-word synthesis job end to end (queue, chunks on espeak-ng, 48 kHz resampling, joining into the
// output, SHA-256 and the artifact row) against two anchors in the same process: espeak-ng alone speaking the
// same chunks with its audio dropped, and espeak-ng with the same soxr resampling, nothing written. The three
// run interleaved for five rounds; the medians and the median ratios are printed. The text is 10,000 distinct
// words of Debian's hunspell en_US dictionary in a fixed order, in sentences of ten. `speech_bench WORDS ROUNDS`
// takes other counts (`speech_bench 50 1` only shows that the three run).
#include <espeak-ng/speak_lib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "application/app_state.h"
#include "application/ids.h"
#include "infrastructure/database/database.h"
#include "ipc/dispatcher.h"
#include "ipc/runtime.h"
#include "lib/commands.h"
#include "platform/native_speech/native_speech.h"
#include "speech/text_preparation.h"
#include "support/ipc/in_process_shell.h"
#include "synthesis/job_worker.h"

namespace fs = std::filesystem;
using namespace taliven;

namespace {

constexpr std::size_t kWords = 10000;  // the job's length, unless asked otherwise
constexpr int kRounds = 5;
constexpr const char* kVoice = "gmw/en-US";
constexpr const char* kDictionary = "/usr/share/hunspell/en_US.dic";  // Debian's hunspell-en-us

// Every n-th plain lower-case word of the dictionary (its affix flags dropped), spread over the alphabet, in
// sentences of ten; empty when the dictionary cannot be read.
std::string bench_text(std::size_t count) {
  std::ifstream in(kDictionary);
  std::vector<std::string> words;
  std::string line;
  std::getline(in, line);  // the entry count
  while (std::getline(in, line)) {
    std::string word = line.substr(0, line.find('/'));
    if (word.size() >= 2 && std::all_of(word.begin(), word.end(), [](char c) { return c >= 'a' && c <= 'z'; })) {
      words.push_back(std::move(word));
    }
  }
  if (words.size() < count) return {};
  const std::size_t stride = words.size() / count;
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    text += words[i * stride];
    text += (i % 10 == 9) ? ". " : " ";
  }
  return text;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

int drop_samples(short*, int, espeak_EVENT*) { return 0; }

// espeak-ng alone: the same chunks, same voice and options as the job's, the samples thrown away. The native
// layer has initialised espeak-ng already and sets its own callback again for every text.
double espeak_alone_seconds(const std::vector<std::string>& chunks) {
  espeak_SetSynthCallback(drop_samples);
  const auto start = std::chrono::steady_clock::now();
  espeak_SetVoiceByName(kVoice);
  espeak_SetParameter(espeakRATE, espeakRATE_NORMAL, 0);
  espeak_SetParameter(espeakPITCH, 50, 0);
  espeak_SetParameter(espeakVOLUME, 100, 0);
  for (const auto& chunk : chunks) {
    espeak_Synth(chunk.c_str(), chunk.size() + 1, 0, POS_CHARACTER, 0, espeakCHARS_UTF8 | espeakENDPAUSE, nullptr,
                 nullptr);
    espeak_Synchronize();
  }
  return seconds_since(start);
}

// espeak-ng and the same soxr resampling into a WAV stream, one after the other, nothing written.
double speak_and_resample_seconds(const std::vector<std::string>& chunks) {
  auto speech = make_espeak_native_speech();
  auto synthesizer = speech->create_synthesizer();
  (void)(*synthesizer)->set_voice({kVoice, "", "", NativeVoiceGender::male});
  (void)(*synthesizer)->set_options({});
  EngineAudio audio;
  std::vector<std::uint8_t> stream;
  const auto start = std::chrono::steady_clock::now();
  for (const auto& chunk : chunks) {
    (void)(*synthesizer)->speak(chunk, audio);
    (void)(*synthesizer)->to_stream(audio, stream);
  }
  return seconds_since(start);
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
  return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t words = argc > 1 ? std::max<std::size_t>(std::strtoull(argv[1], nullptr, 10), 1) : kWords;
  const int rounds = argc > 2 ? std::max(std::atoi(argv[2]), 1) : kRounds;
  const std::string text = bench_text(words);
  if (text.empty()) {
    std::fprintf(stderr, "cannot read %s (Debian's hunspell-en-us)\n", kDictionary);
    return 1;
  }
  const std::vector<std::string> chunks = split_text_chunks(text, std::nullopt);
  std::printf("words %zu, chunks %zu\n", words, chunks.size());
  // The native layer first, so espeak-ng is initialised the way the program does it.
  (void)speak_and_resample_seconds({"Warm up."});

  std::vector<double> alone, resampled, job, job_alone, job_resampled;
  for (int round = 1; round <= rounds; ++round) {
    const fs::path folder = fs::temp_directory_path() / ("taliven-speech-bench-" + new_uuid_v4());
    fs::create_directories(folder);
    alone.push_back(espeak_alone_seconds(chunks));
    resampled.push_back(speak_and_resample_seconds(chunks));
    job.push_back(job_seconds(folder, text));
    std::error_code ec;
    fs::remove_all(folder, ec);
    job_alone.push_back(job.back() / alone.back());
    job_resampled.push_back(job.back() / resampled.back());
    std::printf("round %d: alone %.3f s, speak+resample %.3f s, job %.3f s\n", round, alone.back(),
                resampled.back(), job.back());
    std::fflush(stdout);
  }
  std::printf("median espeak-ng alone          %8.3f s\n", median(alone));
  std::printf("median espeak-ng + soxr         %8.3f s  (nothing written)\n", median(resampled));
  std::printf("median synthesis job            %8.3f s\n", median(job));
  std::printf("median job / alone              %8.3f  (goal at most 1.05)\n", median(job_alone));
  std::printf("median job / (espeak-ng + soxr) %8.3f  (goal at most 1.0)\n", median(job_resampled));
  return 0;
}
