// Live transcription's latency: from a chunk's end (its last frame written into the microphone's FIFO) to its
// "stt-segment" on /events, over the bridge of the serve harness recording from a private PulseAudio with the
// real Whisper engine on the generated test model (narrow dimensions). Each chunk is then recognised alone, in
// this process, on the same samples by the recogniser the session uses (one whisper.cpp state kept from chunk
// to chunk, the chunks in the session's order, the same parameters); the goal is latency <= that recognition
// time + 50 ms.
//
// The benchmark waits for every chunk's segment however long recognition takes on the machine; a hung program
// is ended by the test run's own limit.
//
// The pipe source delivers exactly the frames written into its FIFO (nothing while none come), and nothing is
// written before the session's stream is ready, so frame i of the FIFO is sample i of the session and chunk k
// (2000 ms, 32000 samples) ends with frame 32000 (k + 1) - 1.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "application/ids.h"
#include "application/temp_folder.h"
#include "infrastructure/whisper/whisper.h"
#include "infrastructure/whisper/whisper_fixtures.h"
#include "ipc/dispatcher_serve_client.h"
#include "platform/audio_capture/private_pulse.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace taliven;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kChunks = 6;
constexpr std::size_t kChunkSamples = 32000;  // 2000 ms at 16 kHz
constexpr std::size_t kBlockSamples = 320;    // 20 ms

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// espeak-ng's speech repeated to at least `samples` 16 kHz mono 16-bit samples.
std::vector<std::int16_t> speech_samples(const fs::path& folder, std::size_t samples) {
  const auto wav = folder / "speech.wav";
  const auto raw = folder / "speech.raw";
  if (!testing::speak_wav(wav, "A sentence read for the live benchmark, so that every chunk holds speech.")) return {};
  auto run = testing::run_tool({"ffmpeg", "-v", "error", "-y", "-i", wav.string(), "-ar", "16000", "-ac", "1", "-f",
                                "s16le", raw.string()});
  if (run.status != 0) return {};
  std::ifstream in(raw, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::int16_t> one(bytes.size() / 2);
  std::memcpy(one.data(), bytes.data(), one.size() * 2);
  std::vector<std::int16_t> out;
  while (!one.empty() && out.size() < samples) out.insert(out.end(), one.begin(), one.end());
  out.resize(samples);
  return out;
}

json call(testing::ServedProgram& program, const std::string& command, const json& body) {
  auto result = program.post(command, body.dump());
  if (result.status != 200) {
    std::fprintf(stderr, "%s answered %d: %s\n", command.c_str(), result.status, result.body.c_str());
  }
  return json::parse(result.body, nullptr, false);
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const fs::path folder = fs::temp_directory_path() / ("taliven-live-bench-" + new_uuid_v4());
  fs::create_directories(folder);
  testing::PrivatePulse pulse(folder / "pulse");
  if (!pulse.ready()) {
    std::fprintf(stderr, "a private PulseAudio daemon could not be started (see %s)\n", pulse.log().c_str());
    return 77;  // nothing measured: the test run counts it skipped
  }
  // One second more than the chunks, so the last chunk is cut while frames still come.
  const auto speech = speech_samples(folder, (kChunks * kChunkSamples) + 16000);
  if (speech.empty()) {
    std::fprintf(stderr, "espeak-ng or ffmpeg failed\n");
    return 1;
  }
  const auto model = testing::make_whisper_test_model({});
  const fs::path root = folder / "xdg" / "com.brimcote.taliven" / "TalivenData";
  testing::write_text(folder / "catalogue.json", testing::serve_stt_catalogue({{"base-en-q5", &model}}).dump());
  const SttCatalogue catalogue = testing::whisper_test_catalogue({model, "", ""});
  const fs::path model_path = testing::install_whisper_test_model(root, catalogue, "base-en-q5", model);

  testing::ProgramOptions options;
  options.extra_arguments = {"--stt-catalogue", (folder / "catalogue.json").string()};
  options.environment = {{"XDG_RUNTIME_DIR", pulse.runtime().string()},
                         {"HOME", pulse.home().string()},
                         {"PULSE_SERVER", std::nullopt}};
  std::map<int, double> latency;  // by chunk
  {
    testing::ServedProgram program(folder / "xdg", options);
    if (program.port() == 0) {
      std::fprintf(stderr, "the serve harness did not start\n");
      return 1;
    }
    call(program, "select_stt_model", {{"request", {{"modelId", "base-en-q5"}}}});
    const json project = call(program, "create_project",
                              {{"request", {{"projectType", "stt_live"}, {"title", "Bench"}, {"locale", "en-US"}}}});
    const int events = testing::open_event_stream(program);
    const json session = call(program, "start_live_stt",
                              {{"request",
                                {{"projectId", project["id"]},
                                 {"locale", "en-US"},
                                 {"inputDeviceId", "system-default"},
                                 {"rawRecordingEnabled", false},
                                 {"speakerCount", 1}}}});
    if (events < 0 || !session.contains("id")) return 1;

    std::mutex mutex;
    std::vector<Clock::time_point> chunk_end(kChunks + 1);
    std::thread writer([&] {
      const int fd = ::open(pulse.fifo().c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0) return;
      auto next = Clock::now();
      for (std::size_t at = 0; at + kBlockSamples <= speech.size(); at += kBlockSamples) {
        if (::write(fd, speech.data() + at, kBlockSamples * 2) < 0) break;
        const std::size_t written = at + kBlockSamples;
        if (written % kChunkSamples == 0 && written / kChunkSamples <= kChunks) {
          std::lock_guard lock(mutex);
          chunk_end[written / kChunkSamples - 1] = Clock::now();
        }
        next += std::chrono::milliseconds(20);
        std::this_thread::sleep_until(next);
      }
      ::close(fd);
    });
    testing::read_events(
        events, "stt-segment",
        [&](const std::string& payload) {
          const auto arrived = Clock::now();
          const json segment = json::parse(payload);
          const int chunk = static_cast<int>(segment["startMs"].get<std::int64_t>() / 2000);
          std::lock_guard lock(mutex);
          if (chunk < kChunks && !latency.contains(chunk)) latency[chunk] = ms_between(chunk_end[chunk], arrived);
          return static_cast<int>(latency.size()) == kChunks;
        },
        // However long the machine takes to recognise them: only a program that ends its stream stops it early.
        testing::kNoDeadline);
    writer.join();
    call(program, "stop_live_stt", {{"request", {{"sessionId", session["id"]}}}});
    ::close(events);
  }

  // Each chunk recognised alone, on the samples the session's chunk held.
  auto loaded = load_whisper_model(catalogue, model_path);
  if (!loaded) {
    std::fprintf(stderr, "the model did not load: %s\n", loaded.error().code);
    return 1;
  }
  // The session's recogniser: one state kept from chunk to chunk, the chunks in the session's order.
  WhisperRecognizer alone_recognizer(*loaded, "en-US");
  std::printf("chunk  latency ms  alone ms  excess ms\n");
  std::vector<double> excess;
  for (int k = 0; k < kChunks; ++k) {
    const std::span<const std::int16_t> chunk(speech.data() + k * kChunkSamples, kChunkSamples);
    const auto input = whisper_input_samples(chunk, 1, 16000);
    const auto start = Clock::now();
    auto segments = alone_recognizer.recognize(input);
    const double alone = ms_between(start, Clock::now());
    if (!latency.contains(k)) {
      std::printf("%5d  (no segment)  %8.1f\n", k, alone);
      continue;
    }
    excess.push_back(latency[k] - alone);
    std::printf("%5d  %10.1f  %8.1f  %9.1f\n", k, latency[k], alone, excess.back());
  }
  if (excess.empty()) return 1;
  std::sort(excess.begin(), excess.end());
  std::printf("excess median %.1f ms, max %.1f ms over %zu chunks (goal <= 50 ms)\n", excess[excess.size() / 2],
              excess.back(), excess.size());
  pulse.stop();
  std::error_code ec;
  fs::remove_all(folder, ec);
  return 0;
}
