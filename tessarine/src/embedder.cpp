// The native embedder: single clips on the caller's thread, and batch embedding with jobs grouped by frame count,
// worker threads sharing one job queue, and the results placed by clip index after every worker has ended.
#include "tessarine/embedder.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <variant>

#include "tessarine/segmenter.h"
#include "tessarine_kernels/error.h"
#include "tessarine_kernels/intra.h"

namespace tessarine {
namespace {

constexpr std::uint64_t kMels = 80;
// Clips of this many frames and more (about 8 s) are batched 4 at a time instead of 8.
constexpr std::uint64_t kLongClipFrames = 800;
constexpr std::uint64_t kShortBatch = 8;
constexpr std::uint64_t kLongBatch = 4;
constexpr std::uint64_t kMaxDefaultWorkers = 8;
// While a batch runs each network convolution may split this many ways.
constexpr unsigned kConvThreadsWhileBatching = 3;
constexpr const char* kWorkerPanicked = "native embed worker panicked";
constexpr const char* kDroppedClip = "native embed dropped a clip";

struct EmbedJob {
  bool single = true;
  std::vector<std::uint64_t> clips;  // one index for a Single job, 1 to 8 ascending for a Batch
};

using ClipResult = std::expected<std::vector<float>, DiarizationError>;
using WorkerResults = std::vector<std::pair<std::uint64_t, ClipResult>>;

DiarizationError inference_failed(std::string detail) {
  return DiarizationError{DiarizationError::InferenceFailed{std::move(detail)}};
}

ClipResult finish_vector(std::vector<float> vector) {
  if (vector.size() != kEmbeddingDim) {
    return std::unexpected(DiarizationError{DiarizationError::DimMismatch{kEmbeddingDim, vector.size()}});
  }
  l2_normalize(vector);
  return vector;
}

class JobQueue {
 public:
  explicit JobQueue(std::vector<EmbedJob> jobs) : jobs_(std::move(jobs)) {}
  // Workers take from the end, so the last job made runs first.
  std::optional<EmbedJob> take() {
    std::lock_guard guard(lock_);
    if (jobs_.empty()) return std::nullopt;
    EmbedJob job = std::move(jobs_.back());
    jobs_.pop_back();
    return job;
  }
  void clear() {
    std::lock_guard guard(lock_);
    jobs_.clear();
  }

 private:
  std::mutex lock_;
  std::vector<EmbedJob> jobs_;
};

// Resets the kernels' convolution split to 1 when a batch call ends, however it ends.
struct ConvThreadsDuringBatch {
  ConvThreadsDuringBatch() { tessarine_kernels::set_default_conv_threads(kConvThreadsWhileBatching); }
  ~ConvThreadsDuringBatch() { tessarine_kernels::set_default_conv_threads(1); }
  ConvThreadsDuringBatch(const ConvThreadsDuringBatch&) = delete;
  ConvThreadsDuringBatch& operator=(const ConvThreadsDuringBatch&) = delete;
};

ClipResult embed_one(const SpeakerNetwork& network, const FbankExtractor& fbank, std::span<const float> clip) {
  auto features = compute_fbank(fbank, clip);
  if (!features) return std::unexpected(features.error());
  auto vector = network.forward(features->values, features->frames);
  if (!vector) return std::unexpected(inference_failed(std::move(vector.error())));
  return finish_vector(std::move(*vector));
}

// One job of a worker: a single clip, or clips of one frame count through the network's convolutions together.
void run_embed_job(const SpeakerNetwork& network, const FbankExtractor& fbank, const EmbedJob& job,
                   std::span<const std::vector<float>> clips, WorkerResults& results) {
  if (job.single) {
    results.emplace_back(job.clips[0], embed_one(network, fbank, clips[job.clips[0]]));
    return;
  }
  std::vector<std::pair<std::uint64_t, FbankFeatures>> kept;
  for (std::uint64_t index : job.clips) {
    auto features = compute_fbank(fbank, clips[index]);
    if (!features) {
      results.emplace_back(index, std::unexpected(features.error()));
      continue;
    }
    kept.emplace_back(index, std::move(*features));
  }
  if (kept.empty()) return;
  if (kept.size() == 1) {
    auto vector = network.forward(kept[0].second.values, kept[0].second.frames);
    results.emplace_back(kept[0].first, vector ? finish_vector(std::move(*vector))
                                               : ClipResult(std::unexpected(inference_failed(vector.error()))));
    return;
  }
  const std::uint64_t frames = kept[0].second.frames;
  for (const auto& [index, features] : kept) {
    if (frames == 0 || features.frames != frames || features.values.size() != frames * kMels) {
      // Jobs are made by frame count, so this only guards the tensor below.
      const std::uint64_t mels = features.values.size() / std::max<std::uint64_t>(features.frames, 1);
      results.emplace_back(kept[0].first, std::unexpected(inference_failed(
                                              tessarine_kernels::fbank_shape_error(features.frames, mels, kMels).text())));
      return;
    }
  }
  std::vector<float> tensor(kept.size() * kMels * frames);
  for (std::size_t k = 0; k < kept.size(); ++k) {
    float* clip = tensor.data() + k * kMels * frames;
    const auto& values = kept[k].second.values;
    for (std::uint64_t t = 0; t < frames; ++t) {
      for (std::uint64_t b = 0; b < kMels; ++b) clip[b * frames + t] = values[t * kMels + b];
    }
  }
  auto vectors = network.forward_batch(tensor, kept.size(), frames);
  if (!vectors) {
    for (const auto& [index, features] : kept) results.emplace_back(index, std::unexpected(inference_failed(vectors.error())));
    return;
  }
  for (std::size_t k = 0; k < kept.size(); ++k) {
    if (k >= vectors->size()) break;  // a clip without a vector is reported as dropped
    results.emplace_back(kept[k].first, finish_vector(std::move((*vectors)[k])));
  }
}

}  // namespace

std::uint64_t embed_worker_count(std::optional<std::string> embed_threads, std::uint64_t jobs, std::uint64_t singles,
                                 std::uint64_t processors) {
  std::optional<std::uint64_t> n;
  if (embed_threads) n = tessarine_kernels::parse_conv_threads(*embed_threads);  // the same digits-only rule
  if (!n) {
    const std::uint64_t base = jobs < 2 * singles ? 4 : 3;  // more than half single clips: one more worker
    n = std::min(std::max(base, processors / 3), kMaxDefaultWorkers);
  }
  return std::min({std::max<std::uint64_t>(*n, 1), jobs, processors});
}

NativeEmbedder::NativeEmbedder(std::shared_ptr<const SpeakerNetwork> network, FbankExtractor fbank,
                               std::string model_path, std::uint64_t processors)
    : network_(std::move(network)),
      fbank_(std::move(fbank)),
      model_path_(std::move(model_path)),
      processors_(processors == 0 ? system_processor_count() : processors) {}

std::expected<std::vector<float>, DiarizationError> NativeEmbedder::embed_clip(std::span<const float> clip) const {
  return embed_one(*network_, fbank_, clip);
}

std::expected<std::vector<std::vector<float>>, DiarizationError> NativeEmbedder::embed_batch(
    std::span<const std::vector<float>> clips) const {
  const std::uint64_t n = clips.size();
  if (n < 2) {
    std::vector<std::vector<float>> out;
    for (const auto& clip : clips) {
      auto vector = embed_clip(clip);
      if (!vector) return std::unexpected(vector.error());
      out.push_back(std::move(*vector));
    }
    return out;
  }

  // Jobs: clips grouped by frame count; the group order carries no meaning, results go by clip index.
  std::unordered_map<std::uint64_t, std::vector<std::uint64_t>> groups;
  std::vector<std::uint64_t> keys;
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint64_t key = fbank_frame_count(fbank_.config, clips[i].size());
    auto [it, fresh] = groups.try_emplace(key);
    if (fresh) keys.push_back(key);
    it->second.push_back(i);
  }
  const std::uint64_t tile_bound = network_->max_batch_frames();
  std::vector<EmbedJob> jobs;
  std::uint64_t singles = 0;
  for (std::uint64_t key : keys) {
    const auto& members = groups[key];
    // Longer clips than the network batches go one by one (its tiled single-clip forward).
    if (members.size() == 1 || (tile_bound != 0 && key > tile_bound)) {
      for (auto clip : members) jobs.push_back({true, {clip}});
      singles += members.size();
      continue;
    }
    const std::uint64_t size = key < kLongClipFrames ? kShortBatch : kLongBatch;
    for (std::size_t at = 0; at < members.size(); at += size) {
      jobs.push_back({false, std::vector<std::uint64_t>(members.begin() + at,
                                                        members.begin() + std::min(members.size(), at + size))});
    }
  }
  const char* variable = std::getenv("TESSARINE_EMBED_THREADS");
  const std::uint64_t workers = embed_worker_count(variable ? std::optional<std::string>(variable) : std::nullopt,
                                                   jobs.size(), singles, processors_);

  ConvThreadsDuringBatch conv_threads;
  JobQueue queue(std::move(jobs));
  using Outcome = std::variant<WorkerResults, std::monostate>;  // monostate: ended abnormally or never started
  std::vector<Outcome> outcomes(workers, Outcome{std::monostate{}});
  auto body = [&](std::uint64_t t) noexcept {
    try {
      WorkerResults results;
      while (auto job = queue.take()) run_embed_job(*network_, fbank_, *job, clips, results);
      outcomes[t] = std::move(results);
    } catch (...) {
      queue.clear();  // the others stop at their next take; the call fails anyway
    }
  };
  std::vector<std::thread> started;
  for (std::uint64_t t = 0; t < workers; ++t) {
    try {
      started.emplace_back(body, t);
    } catch (...) {
      queue.clear();
      break;
    }
  }
  for (auto& thread : started) thread.join();

  std::vector<std::optional<ClipResult>> slots(n);
  for (auto& outcome : outcomes) {
    if (std::holds_alternative<std::monostate>(outcome)) return std::unexpected(inference_failed(kWorkerPanicked));
    for (auto& [index, result] : std::get<WorkerResults>(outcome)) slots[index] = std::move(result);
  }
  std::vector<std::vector<float>> vectors;
  vectors.reserve(n);
  for (auto& slot : slots) {
    if (!slot) return std::unexpected(inference_failed(kDroppedClip));
    if (!*slot) return std::unexpected(slot->error());
    vectors.push_back(std::move(**slot));
  }
  return vectors;
}

}  // namespace tessarine
