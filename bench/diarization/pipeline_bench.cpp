// A whole diarization run on a generated four-speaker conversation with the hand-set model files, the "custom"
// profile and a k-means clusterer for the true count: wall time over audio time (goal: at most 0.01 for one hour
// on 8 cores), the shares of segmentation and embedding, and the peak resident memory (goal: at most 1 GB, for 10
// minutes as for an hour). The conversation is made once by tools/conversation/make_conversation.py.
//
//   diarization_pipeline_bench [--isa portable|avx2|avx-vnni|avx512] [--processors P] MINUTES [FOLDER] [float|int8]
//
// --isa runs the kernels on that path and none wider, as on a smaller processor. --processors gives the segmenter
// and the embedder P processors to choose their threads from, as on a larger machine (by default, the processors
// this process may use: run it under taskset for fewer).
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "support/conversation.h"
#include "support/der.h"
#include "support/isa_cap.h"
#include "support/onnx_writer.h"
#include "support/resnet34_model.h"
#include "support/segmentation_model.h"
#include "support/stand_in_parts.h"
#include "tessarine/embedder.h"
#include "tessarine/pipeline.h"
#include "tessarine/segmenter.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Processor time of the whole process (every thread), in seconds: over a stage it shows how many cores it kept busy.
double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The span from the first call a timed part passed on to the end of its last one (calls may overlap), in wall
// and processor seconds.
class StageSpan {
 public:
  void begin() {
    std::lock_guard guard(lock_);
    if (!started_) {
      started_ = true;
      start_ = Clock::now();
      cpu_start_ = process_cpu_seconds();
    }
  }
  void end() {
    std::lock_guard guard(lock_);
    wall_ = seconds_since(start_);
    cpu_ = process_cpu_seconds() - cpu_start_;
  }
  double wall() const { return wall_; }
  double cpu() const { return cpu_; }

 private:
  std::mutex lock_;
  bool started_ = false;
  Clock::time_point start_;
  double cpu_start_ = 0;
  double wall_ = 0;
  double cpu_ = 0;
};

// Parts that time the calls they pass on.
class TimedSegmenter final : public tessarine::Segmenter {
 public:
  TimedSegmenter(std::unique_ptr<tessarine::Segmenter> inner, StageSpan& span) : inner_(std::move(inner)), span_(span) {}
  std::expected<std::vector<tessarine::SpeechTurn>, tessarine::SegmentationError> segment(
      std::span<const float> samples) const override {
    span_.begin();
    auto turns = inner_->segment(samples);
    span_.end();
    return turns;
  }
  std::uint64_t max_speakers() const override { return inner_->max_speakers(); }
  bool handles_overlap() const override { return inner_->handles_overlap(); }

 private:
  std::unique_ptr<tessarine::Segmenter> inner_;
  StageSpan& span_;
};

class TimedEmbedder final : public tessarine::Embedder {
 public:
  TimedEmbedder(std::unique_ptr<tessarine::Embedder> inner, StageSpan& span) : inner_(std::move(inner)), span_(span) {}
  std::uint64_t dim() const override { return inner_->dim(); }
  std::expected<std::vector<float>, tessarine::DiarizationError> embed(std::span<const float> clip) const override {
    return inner_->embed(clip);
  }
  std::expected<std::vector<std::vector<float>>, tessarine::DiarizationError> embed_batch(
      std::span<const std::vector<float>> clips) const override {
    span_.begin();
    auto vectors = inner_->embed_batch(clips);
    span_.end();
    return vectors;
  }
  bool allows_concurrent_batches() const override { return inner_->allows_concurrent_batches(); }

 private:
  std::unique_ptr<tessarine::Embedder> inner_;
  StageSpan& span_;
};

double peak_resident_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

// The peak since the last reset_peak_resident (VmHWM), in MB; the reset writes 5 to /proc/self/clear_refs.
void reset_peak_resident() { std::ofstream("/proc/self/clear_refs") << "5"; }
double peak_resident_since_reset_mb() {
  std::ifstream status("/proc/self/status");
  std::string key;
  double kb = 0;
  while (status >> key) {
    if (key == "VmHWM:") {
      status >> kb;
      break;
    }
  }
  return kb / 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::string(argv[1]) == "--isa") {
    const std::string name = argv[2];
    tessarine_kernels::IsaLevel cap = tessarine_kernels::IsaLevel::Avx512;
    if (name == "portable") cap = tessarine_kernels::IsaLevel::Portable;
    else if (name == "avx2") cap = tessarine_kernels::IsaLevel::Avx2;
    else if (name == "avx-vnni") cap = tessarine_kernels::IsaLevel::AvxVnni;
    else if (name != "avx512") return 2;
    tessarine_kernels::detail::cpu_set_isa_cap(cap);  // before the files load: some ways are chosen there
    argv[2] = argv[0];
    argc -= 2;
    argv += 2;
  }
  std::uint64_t processors = tessarine::system_processor_count();
  if (argc > 2 && std::string(argv[1]) == "--processors") {
    processors = std::strtoull(argv[2], nullptr, 10);
    if (processors == 0) return 2;
    argv[2] = argv[0];
    argc -= 2;
    argv += 2;
  }
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s MINUTES [FOLDER] [float|int8]\n", argv[0]);
    return 2;
  }
  const int minutes = std::atoi(argv[1]);
  const std::filesystem::path dir = argc > 2 ? argv[2] : "/tmp";
  const bool int8 = argc > 3 && std::string(argv[3]) == "int8";
  const std::string stem = "diarization-bench-" + std::to_string(minutes) + "min";
  tessarine::testing::Conversation conversation;
  if (std::filesystem::exists(dir / (stem + ".wav"))) {
    auto audio = tessarine::load_audio_mono_16k(dir / (stem + ".wav"));
    if (!audio) {
      std::fprintf(stderr, "%s\n", audio.error().display().c_str());
      return 1;
    }
    conversation = {std::move(audio->samples), tessarine::testing::read_reference_turns(dir / (stem + ".turns")),
                    dir / (stem + ".wav")};
  } else {
    std::printf("making %s (pure Python: about 8 s per generated minute) ...\n", (dir / (stem + ".wav")).c_str());
    conversation = tessarine::testing::make_conversation(
        dir, {.speakers = 4, .seed = 41, .seconds = 60.0 * minutes - 10.0}, stem);
  }
  // The generator finishes its last utterance past the asked length (asked 10 s short of it); a run takes at most
  // an hour.
  constexpr std::size_t kHour = 57'600'000;
  if (conversation.samples.size() > kHour) {
    conversation.samples.resize(kHour);
    std::erase_if(conversation.reference, [](const auto& t) { return t.start >= 3600.0; });
    for (auto& t : conversation.reference) t.end = std::min(t.end, 3600.0);
  }
  const auto segmentation_file = dir / (int8 ? "bench-seg-int8.onnx" : "bench-seg.onnx");
  const auto embedding_file = dir / (int8 ? "bench-emb-int8.onnx" : "bench-emb.onnx");
  tessarine_kernels::test::write_file(segmentation_file,
                                      tessarine_kernels::test::make_speech_marking_segmentation_model(int8).bytes);
  tessarine_kernels::test::write_file(embedding_file, tessarine_kernels::test::make_spectral_resnet34_model(int8).bytes);

  const double loading_peak = peak_resident_mb();
  reset_peak_resident();
  const auto start = Clock::now();
  const double run_cpu_start = process_cpu_seconds();
  StageSpan segmentation, embedding;
  auto segmenter = tessarine::NativeSegmenter::load(segmentation_file, processors);
  auto embedder = tessarine::build_native_embedder(embedding_file, processors);
  if (!segmenter || !embedder) {
    std::fprintf(stderr, "model files did not load\n");
    return 1;
  }
  tessarine::PipelineBuilder builder = tessarine::pipeline_defaults();
  builder.config.profile = tessarine::PipelineProfile::Custom;
  builder.set_segmenter(std::make_unique<TimedSegmenter>(std::move(*segmenter), segmentation));
  builder.set_embedder(std::make_unique<TimedEmbedder>(std::move(*embedder), embedding));
  builder.set_clusterer(std::make_unique<tessarine::testing::KMeansClusterer>(4));
  auto pipeline = tessarine::build_pipeline(std::move(builder));
  if (!pipeline) {
    std::fprintf(stderr, "pipeline did not build\n");
    return 1;
  }
  auto result = tessarine::run_pipeline(*pipeline, conversation.samples, 16000);
  const double wall = seconds_since(start);
  if (!result) {
    std::fprintf(stderr, "run failed\n");
    return 1;
  }
  const double audio_s = static_cast<double>(conversation.samples.size()) / 16000.0;
  const auto score = tessarine::testing::score_der(conversation.reference, result->turns);
  std::printf("%s files, %.0f s of audio, %u processors to use, the parts' threads chosen for %llu\n",
              int8 ? "int8" : "float", audio_s, static_cast<unsigned>(tessarine::system_processor_count()),
              static_cast<unsigned long long>(processors));
  std::printf("wall %.1f s (models loaded and checked inside), real-time factor %.4f (goal <= 0.01 for 1 h on 8 cores)\n",
              wall, wall / audio_s);
  // Clustering and the overlap regions, embedded one by one after the last batch, count as rest.
  std::printf("segmentation %.1f s (%.0f %%), embedding %.1f s (%.0f %%), rest %.1f s\n", segmentation.wall(),
              100.0 * segmentation.wall() / wall, embedding.wall(), 100.0 * embedding.wall() / wall,
              wall - segmentation.wall() - embedding.wall());
  std::printf("processor time: segmentation %.1f s (%.1f cores busy), embedding %.1f s (%.1f cores busy), whole run "
              "%.1f s\n",
              segmentation.cpu(), segmentation.cpu() / segmentation.wall(), embedding.cpu(),
              embedding.cpu() / embedding.wall(), process_cpu_seconds() - run_cpu_start);
  std::printf("peak resident memory of the run %.0f MB (goal <= 1024), including the %.0f MB input it was given; "
              "the process's peak while loading the WAV: %.0f MB\n",
              peak_resident_since_reset_mb(), static_cast<double>(conversation.samples.size() * sizeof(float)) / (1024.0 * 1024.0),
              loading_peak);
  // Two builds give the same result when this digest of the turns (bounds, speakers, confidences) is the same.
  std::uint64_t digest = 14695981039346656037ull;
  auto mix = [&](const void* bytes, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) digest = (digest ^ static_cast<const unsigned char*>(bytes)[i]) * 1099511628211ull;
  };
  for (const auto& turn : result->turns) {
    mix(&turn.start, sizeof turn.start);
    mix(&turn.end, sizeof turn.end);
    mix(&turn.speaker, sizeof turn.speaker);
  }
  for (const auto& turn : result->scored_turns) {
    const float confidence = turn.confidence.value_or(-1.0f);
    mix(&confidence, sizeof confidence);
  }
  std::printf("%zu turns, digest %016llx\n", result->turns.size(), static_cast<unsigned long long>(digest));
  std::printf("speakers found %llu of 4, DER %.1f %%\n", static_cast<unsigned long long>(result->speaker_count),
              100.0 * score.der());
  return 0;
}
