// A 10,000-word synthesis job end to end (queue, chunks on espeak-ng, 48 kHz resampling, joining into the output,
// SHA-256 and the artifact row) against two anchors in the same process: espeak-ng alone speaking the same chunks
// with its audio dropped, and espeak-ng with the same resampling, nothing written. The three run interleaved for
// five rounds; each is timed by the wall clock and by the processor time of the whole process (every thread's, from
// getrusage), and the medians and the median ratios are printed. The text is 10,000 distinct words of Debian's
// hunspell en_US dictionary in a fixed order, in sentences of ten. `speech_bench WORDS ROUNDS` takes other counts
// (`speech_bench 50 1` only shows that the three run). `speech_bench serve WORDS ROUNDS [PROGRAM]` compares
// processes instead: the same text as a job of the serve harness, stored before its start and run once the event
// stream is open, against the espeak-ng program writing it as a WAV file (`espeak-ng -v gmw/en-US -w FILE -f TEXT`),
// in turn for ROUNDS rounds; the job's figure is the harness's processor time (every thread's, from /proc, in clock
// ticks) from the request that starts the job to its completed event, espeak-ng's its whole process's (from wait4).
// PROGRAM: another build's harness in place of this build's.
#include <espeak-ng/speak_lib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>

#include "application/app_state.h"
#include "application/ids.h"
#include "application/temp_folder.h"
#include "infrastructure/database/database.h"
#include "ipc/dispatcher.h"
#include "ipc/runtime.h"
#include "lib/commands.h"
#include "platform/native_speech/native_speech.h"
#include "speech/text_preparation.h"
#include "ipc/dispatcher_serve_client.h"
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

// Wall and processor seconds of one run.
struct Times {
  double wall = 0;
  double cpu = 0;
};

double process_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
}

// Started at construction; elapsed() reads both clocks.
class Stopwatch {
 public:
  Times elapsed() const {
    return {std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_).count(),
            process_cpu_seconds() - cpu_};
  }

 private:
  std::chrono::steady_clock::time_point wall_ = std::chrono::steady_clock::now();
  double cpu_ = process_cpu_seconds();
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

int drop_samples(short*, int, espeak_EVENT*) { return 0; }

// espeak-ng alone: the same chunks, same voice and options as the job's, the samples thrown away. The native
// layer has initialised espeak-ng already and sets its own callback again for every text.
Times espeak_alone(const std::vector<std::string>& chunks) {
  espeak_SetSynthCallback(drop_samples);
  const Stopwatch watch;
  espeak_SetVoiceByName(kVoice);
  espeak_SetParameter(espeakRATE, espeakRATE_NORMAL, 0);
  espeak_SetParameter(espeakPITCH, 50, 0);
  espeak_SetParameter(espeakVOLUME, 100, 0);
  for (const auto& chunk : chunks) {
    espeak_Synth(chunk.c_str(), chunk.size() + 1, 0, POS_CHARACTER, 0, espeakCHARS_UTF8 | espeakENDPAUSE, nullptr,
                 nullptr);
    espeak_Synchronize();
  }
  return watch.elapsed();
}

// espeak-ng and the native layer's resampling, one piece after another, nothing written.
Times speak_and_resample(const std::vector<std::string>& chunks) {
  auto speech = make_espeak_native_speech();
  auto synthesizer = speech->create_synthesizer();
  (void)(*synthesizer)->set_voice({kVoice, "", "", NativeVoiceGender::male});
  (void)(*synthesizer)->set_options({});
  std::vector<std::uint8_t> bytes;
  const Stopwatch watch;
  for (const auto& chunk : chunks) {
    (void)(*synthesizer)->speak(chunk, [&](std::span<const std::int16_t> samples, int rate) {
      return (*synthesizer)->convert(samples, rate, false, bytes);
    });
    (void)(*synthesizer)->convert({}, 0, true, bytes);
  }
  return watch.elapsed();
}

// A project and a queued job of the text in the database; held: stored as failed and retryable, so that a
// starting program leaves it until retry_job.
std::optional<std::string> store_job(Database& database, const std::string& text, bool held) {
  const std::string project_id = new_uuid_v4();
  {
    auto lock = lock_database(database);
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
  if (!enqueue_synthesis_job(database, job, "{}", request)) return std::nullopt;
  if (held && !transition_job_status(database, job.id, {JobStatus::queued}, JobStatus::failed, 0,
                                     std::string("app_interrupted"), true)) {
    return std::nullopt;
  }
  return job.id;
}

Times job_times(const fs::path& folder, const std::string& text) {
  const fs::path root = folder / "TalivenData";
  fs::create_directories(root);
  auto opened = open_database(root / "taliven.sqlite3");
  if (!opened) {
    std::fprintf(stderr, "database: %s\n", opened.error().code);
    return {-1, -1};
  }
  auto database = std::make_shared<Database>(std::move(*opened));
  auto state = std::make_shared<AppState>(root, database, make_espeak_native_speech());
  const std::optional<std::string> job_id = store_job(*database, text, false);
  if (!job_id) return {-1, -1};

  Runtime runtime(2);
  InProcessShell shell(folder, runtime, invoke_handler_entry);
  shell.registry().manage(state);
  const Stopwatch watch;
  ensure_job_worker(shell);
  // The worker's task ends once the queue is empty; the shutdown waits for it.
  runtime.shutdown();
  const Times times = watch.elapsed();
  auto record = get_job(*database, *job_id);
  if (!record || record->status != JobStatus::completed) {
    std::fprintf(stderr, "job ended %s\n", record ? to_text(record->status) : "unread");
  }
  return times;
}

// ---- processes: a job of the serve harness against the espeak-ng program ----

// User and system time of a running process, every thread's, ended ones included.
double process_cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));  // after the command's name
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::stod(field);  // utime, stime
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// `espeak-ng -v VOICE -w WAV -f TEXT` as a process of its own: its wall and processor time.
Times espeak_program(const fs::path& text_file, const fs::path& wav) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execlp("espeak-ng", "espeak-ng", "-v", kVoice, "-w", wav.c_str(), "-f", text_file.c_str(),
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "espeak-ng did not run\n");
    return {-1, -1};
  }
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
          usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6};
}

// The text as one job of the serve harness: from retry_job to the job's completed event.
Times serve_job(const std::string& text, const char* harness) {
  testing::TempFolder xdg;
  const fs::path root = testing::serve_data_root(xdg);
  fs::create_directories(root);
  auto opened = open_database(root / "taliven.sqlite3");
  if (!opened) return {-1, -1};
  const std::optional<std::string> job_id = store_job(*opened, text, true);
  if (!job_id) return {-1, -1};
  testing::ProgramOptions options;
  if (harness != nullptr) options.program = harness;
  testing::ServedProgram program(xdg.path(), options);
  const int events = program.port() == 0 ? -1 : testing::open_event_stream(program);
  if (events < 0) {
    std::fprintf(stderr, "the serve harness did not start: %s\n", program.banner().c_str());
    return {-1, -1};
  }
  const double cpu = process_cpu_seconds(program.pid());
  const auto start = std::chrono::steady_clock::now();
  const auto retried = program.post("retry_job", R"({"request":{"id":")" + *job_id + "\"}}");
  bool completed = false;
  if (retried.status == 200) {
    const auto payloads = testing::read_events(
        events, "job-progress",
        [&](const std::string& data) {
          const bool ours = data.find(*job_id) != std::string::npos;
          completed = ours && data.find("\"status\":\"completed\"") != std::string::npos;
          return completed || (ours && data.find("\"status\":\"failed\"") != std::string::npos);
        },
        testing::kNoDeadline);
  }
  const Times times{std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                    process_cpu_seconds(program.pid()) - cpu};
  ::close(events);
  if (!completed) {
    std::fprintf(stderr, "the job did not complete\n");
    return {-1, -1};
  }
  return times;
}

int serve_main(std::size_t words, int rounds, const char* harness) {
  const std::string text = bench_text(words);
  if (text.empty()) {
    std::fprintf(stderr, "cannot read %s (Debian's hunspell-en-us)\n", kDictionary);
    return 1;
  }
  testing::TempFolder folder;
  const fs::path text_file = folder.path() / "text.txt";
  std::ofstream(text_file) << text;
  std::vector<double> espeak_cpu, job_cpu, ratios;
  for (int round = 1; round <= rounds; ++round) {
    const Times espeak = espeak_program(text_file, folder.path() / "espeak.wav");
    const Times job = serve_job(text, harness);
    if (espeak.cpu <= 0 || job.cpu < 0) return 1;
    espeak_cpu.push_back(espeak.cpu);
    job_cpu.push_back(job.cpu);
    ratios.push_back(job.cpu / espeak.cpu);
    std::printf("round %d (wall / processor s): espeak-ng -w %.3f / %.3f, serve job %.3f / %.3f, ratio %.3f\n", round,
                espeak.wall, espeak.cpu, job.wall, job.cpu, ratios.back());
    std::fflush(stdout);
  }
  std::printf("medians (processor s): espeak-ng -w %.3f, serve job %.3f; job / espeak-ng -w %.3f (min %.3f, max %.3f; "
              "goal at most 1.25)\n",
              median(espeak_cpu), median(job_cpu), median(ratios), *std::min_element(ratios.begin(), ratios.end()),
              *std::max_element(ratios.begin(), ratios.end()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "serve") {
    const std::size_t words = argc > 2 ? std::max<std::size_t>(std::strtoull(argv[2], nullptr, 10), 1) : kWords;
    return serve_main(words, argc > 3 ? std::max(std::atoi(argv[3]), 1) : kRounds, argc > 4 ? argv[4] : nullptr);
  }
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
  (void)speak_and_resample({"Warm up."});

  std::vector<Times> alone, resampled, job;
  std::vector<double> cpu_job_alone, cpu_job_resampled, wall_job_alone, wall_job_resampled;
  for (int round = 1; round <= rounds; ++round) {
    const fs::path folder = fs::temp_directory_path() / ("taliven-speech-bench-" + new_uuid_v4());
    fs::create_directories(folder);
    alone.push_back(espeak_alone(chunks));
    resampled.push_back(speak_and_resample(chunks));
    job.push_back(job_times(folder, text));
    std::error_code ec;
    fs::remove_all(folder, ec);
    cpu_job_alone.push_back(job.back().cpu / alone.back().cpu);
    cpu_job_resampled.push_back(job.back().cpu / resampled.back().cpu);
    wall_job_alone.push_back(job.back().wall / alone.back().wall);
    wall_job_resampled.push_back(job.back().wall / resampled.back().wall);
    std::printf("round %d (wall / processor s): alone %.3f / %.3f, speak+resample %.3f / %.3f, job %.3f / %.3f\n",
                round, alone.back().wall, alone.back().cpu, resampled.back().wall, resampled.back().cpu,
                job.back().wall, job.back().cpu);
    std::fflush(stdout);
  }
  const auto wall = [](const std::vector<Times>& runs) {
    std::vector<double> out;
    for (const Times& t : runs) out.push_back(t.wall);
    return median(out);
  };
  const auto cpu = [](const std::vector<Times>& runs) {
    std::vector<double> out;
    for (const Times& t : runs) out.push_back(t.cpu);
    return median(out);
  };
  std::printf("medians                          wall s  processor s\n");
  std::printf("espeak-ng alone                %8.3f  %8.3f\n", wall(alone), cpu(alone));
  std::printf("espeak-ng + resampling         %8.3f  %8.3f  (nothing written)\n", wall(resampled), cpu(resampled));
  std::printf("synthesis job                  %8.3f  %8.3f\n", wall(job), cpu(job));
  std::printf("job / alone                    %8.3f  %8.3f  (goals at most 1.05 and 1.25)\n", median(wall_job_alone),
              median(cpu_job_alone));
  std::printf("job / (espeak-ng + resampling) %8.3f  %8.3f  (goal at most 1.0 on the wall)\n",
              median(wall_job_resampled), median(cpu_job_resampled));
  return 0;
}
