// Time per second of 48 kHz mono audio for each voice effect, the whole effect chain, the join of WAV parts,
// reading with resampling, the peaks, and the Opus encoding into Ogg and WebM. Each iteration processes exactly one second of audio, so the
// reported time per iteration is the time per second of audio.
#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>

#include "application/ids.h"
#include "infrastructure/audio/audio.h"

namespace taliven {
namespace {

constexpr std::size_t kRate = 48000;  // one second at the rate every effect runs at

SampleBuffer one_second() {
  SampleBuffer b;
  b.samples.resize(kRate);
  for (std::size_t i = 0; i < kRate; ++i) {
    double t = static_cast<double>(i) / kRate;
    b.samples[i] = static_cast<float>(0.5 * std::sin(2 * M_PI * 180 * t) + 0.2 * std::sin(2 * M_PI * 2500 * t));
  }
  return b;
}

class ScratchFolder {
 public:
  ScratchFolder() : path_(std::filesystem::temp_directory_path() / ("taliven-bench-" + new_uuid_v4())) {
    std::filesystem::create_directories(path_);
  }
  ~ScratchFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

void run_plan(benchmark::State& state, VoiceEffectPlan plan) {
  const SampleBuffer input = one_second();
  for (auto _ : state) {
    SampleBuffer b = input;
    if (!apply_voice_effect_plan(b, plan)) state.SkipWithError("effect failed");
    benchmark::DoNotOptimize(b.samples.data());
  }
}

void BM_Soft(benchmark::State& s) { run_plan(s, {.soft = true}); }
void BM_Timbre(benchmark::State& s) { run_plan(s, {.timbre = 0.4f}); }
void BM_Whisper(benchmark::State& s) { run_plan(s, {.whisper = true}); }
void BM_Drc(benchmark::State& s) { run_plan(s, {.drc = true}); }
void BM_EmphasisStrong(benchmark::State& s) { run_plan(s, {.emphasis_level = 3}); }
void BM_Breath(benchmark::State& s) { run_plan(s, {.breath = true}); }
void BM_AllEffects(benchmark::State& s) {
  run_plan(s, {.soft = true, .timbre = 0.4f, .whisper = true, .drc = true, .emphasis_level = 3, .breath = true});
}

// Ten parts of 100 ms joined into one file (the copy and the final sync).
void BM_JoinTenParts(benchmark::State& state) {
  ScratchFolder dir;
  SampleBuffer part = one_second();
  part.samples.resize(kRate / 10);
  std::vector<std::filesystem::path> parts;
  for (int i = 0; i < 10; ++i) {
    parts.push_back(dir.path() / ("part" + std::to_string(i) + ".wav"));
    if (!write_wav_pcm16(part, parts.back())) state.SkipWithError("fixture failed");
  }
  for (auto _ : state) {
    if (!join_wav_files(parts, dir.path() / "joined.wav")) state.SkipWithError("join failed");
  }
}

// Reading one second of 16-bit audio at 44.1 kHz, resampled to 48 kHz.
void BM_ReadResample44k(benchmark::State& state) {
  ScratchFolder dir;
  SampleBuffer b = one_second();
  b.samples.resize(44100);
  b.sample_rate = 44100;
  auto path = dir.path() / "in.wav";
  if (!write_wav_pcm16(b, path)) state.SkipWithError("fixture failed");
  for (auto _ : state) {
    auto read = read_conversion_source(path);
    benchmark::DoNotOptimize(read);
  }
}

void BM_WaveformPeaks(benchmark::State& state) {
  ScratchFolder dir;
  auto path = dir.path() / "in.wav";
  if (!write_wav_pcm16(one_second(), path)) state.SkipWithError("fixture failed");
  for (auto _ : state) {
    auto peaks = compute_waveform_peaks(path);
    benchmark::DoNotOptimize(peaks);
  }
}

// One second encoded to Opus and written as Ogg or WebM (reading the WAV included).
void run_writer(benchmark::State& state, Status (*writer)(const std::filesystem::path&, const std::filesystem::path&)) {
  ScratchFolder dir;
  auto source = dir.path() / "in.wav";
  if (!write_wav_pcm16(one_second(), source)) state.SkipWithError("fixture failed");
  int n = 0;
  for (auto _ : state) {
    auto target = dir.path() / ("out" + std::to_string(n++));
    if (!writer(source, target)) state.SkipWithError("writer failed");
    state.PauseTiming();
    std::filesystem::remove(target);
    state.ResumeTiming();
  }
}
void BM_OggOpus(benchmark::State& s) { run_writer(s, write_ogg_opus_file); }
void BM_WebmOpus(benchmark::State& s) { run_writer(s, write_webm_opus_file); }

BENCHMARK(BM_Soft)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Timbre)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Whisper)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Drc)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EmphasisStrong)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Breath)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AllEffects)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_JoinTenParts)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadResample44k)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WaveformPeaks)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OggOpus)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WebmOpus)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace taliven
