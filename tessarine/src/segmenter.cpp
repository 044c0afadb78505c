// The native segmenter: window geometry, scheduling of window batches on worker threads, collection of their
// outputs and the hand-over to the aggregation. The aggregation itself lives in aggregation.cpp.
#include "tessarine/segmenter.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <mutex>
#include <thread>
#include <variant>

#include "powerset.h"
#include "saturating.h"
#include "tessarine_kernels/processors.h"
#include "text_form.h"

namespace tessarine {
namespace {

// Shorter input than this (0.1 s at 16 kHz) holds no speech turn worth finding.
constexpr std::uint64_t kMinSamples = 1600;
// Threads that get more windows than this each take them in batches of kQueueBatch from a shared queue.
constexpr std::uint64_t kMaxWindowsPerThread = 16;
// 4 windows are 2.5 MB of input per call: many threads stay busy on long recordings.
constexpr std::uint64_t kQueueBatch = 4;
// On one thread windows go through the network this many at a time, so an hour never forms one batch of
// gigabytes; a window's output does not depend on its batch.
constexpr std::uint64_t kCallingThreadBatch = 4;
// Window workers at most, however many processors there are: each holds its batch's input and network buffers
// (about 14 MB for 4 windows), so the count, not the recording, would otherwise set the memory of a long run.
constexpr std::uint64_t kMaxWindowWorkers = 16;
constexpr const char* kWorkerPanicked = "native window worker panicked";
constexpr const char* kDroppedPack = "native window worker dropped a pack";

struct WindowBatch {
  std::uint64_t first_window_index = 0;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> windows;  // (window index, start sample)
};

struct BatchResult {
  std::vector<std::vector<float>> logits;  // one list per window
  std::uint64_t first_window_index = 0;
  std::uint64_t frames = 0;
};

// What a worker thread hands back: its batches, its first error, or the mark that it ended abnormally.
struct Panicked {};
using WorkerOutcome = std::variant<std::vector<BatchResult>, SegmentationError, Panicked>;

SegmentationError inference_failed(std::uint64_t window_idx, std::string detail) {
  return SegmentationError{SegmentationError::InferenceFailed{window_idx, std::move(detail)}};
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_mul_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

// `buffer` is the worker's own, reused from batch to batch so an hour does not map and fault in gigabytes.
std::expected<BatchResult, SegmentationError> infer_window(const WindowNetwork& network, std::span<const float> samples,
                                                          const WindowBatch& batch, std::uint64_t win,
                                                          std::vector<float>& buffer) {
  const std::uint64_t n = batch.windows.size();
  buffer.resize(saturating_mul(n, win));
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint64_t start = batch.windows[i].second;
    const std::uint64_t end = std::max(start, std::min<std::uint64_t>(samples.size(), start + win));
    float* slice = buffer.data() + i * win;
    std::copy(samples.begin() + std::min<std::uint64_t>(start, samples.size()), samples.begin() + end, slice);
    std::fill(slice + (end - start), slice + win, 0.0f);  // past the last sample the window reads zeros
  }
  auto out = network.forward(buffer, n, win);
  if (!out) return std::unexpected(inference_failed(0, std::move(out.error())));
  BatchResult result;
  result.first_window_index = batch.first_window_index;
  result.frames = out->frames;
  const std::uint64_t per = out->frames * kPowersetClasses;
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint64_t from = std::min<std::uint64_t>(i * per, out->values.size());
    const std::uint64_t to = std::min<std::uint64_t>(from + per, out->values.size());
    result.logits.emplace_back(out->values.begin() + from, out->values.begin() + to);
  }
  return result;
}

// One batch on its own, in the form a worker hands back.
std::expected<std::vector<BatchResult>, SegmentationError> infer_one(const WindowNetwork& network,
                                                                     std::span<const float> samples,
                                                                     const WindowBatch& batch, std::uint64_t win,
                                                                     std::vector<float>& buffer) {
  auto result = infer_window(network, samples, batch, win, buffer);
  if (!result) return std::unexpected(result.error());
  std::vector<BatchResult> one;
  one.push_back(std::move(*result));
  return one;
}

class BatchQueue {
 public:
  explicit BatchQueue(std::deque<WindowBatch> batches) : batches_(std::move(batches)) {}
  std::optional<WindowBatch> take() {
    std::lock_guard guard(lock_);
    if (batches_.empty()) return std::nullopt;
    WindowBatch front = std::move(batches_.front());
    batches_.pop_front();
    return front;
  }
  void clear() {
    std::lock_guard guard(lock_);
    batches_.clear();
  }

 private:
  std::mutex lock_;
  std::deque<WindowBatch> batches_;
};

std::expected<std::vector<BatchResult>, SegmentationError> run_window_worker(BatchQueue& queue,
                                                                             const WindowNetwork& network,
                                                                             std::span<const float> samples,
                                                                             std::uint64_t win) {
  std::vector<BatchResult> results;
  std::vector<float> buffer;
  while (auto batch = queue.take()) {
    auto result = infer_window(network, samples, *batch, win, buffer);
    if (!result) return std::unexpected(result.error());
    results.push_back(std::move(*result));
  }
  return results;
}

// Runs a worker body, turning anything that escapes it (std::bad_alloc included) into the abnormal-end mark.
template <typename Body>
WorkerOutcome guarded(Body&& body) noexcept {
  try {
    auto result = body();
    if (!result) return WorkerOutcome{std::move(result.error())};
    return WorkerOutcome{std::move(*result)};
  } catch (...) {
    return WorkerOutcome{Panicked{}};
  }
}

std::vector<WindowBatch> cut_batches(std::uint64_t n, std::uint64_t size, std::uint64_t hop) {
  std::vector<WindowBatch> batches;
  for (std::uint64_t first = 0; first < n; first += size) {
    WindowBatch batch;
    batch.first_window_index = first;
    for (std::uint64_t w = first; w < std::min(n, first + size); ++w) batch.windows.emplace_back(w, w * hop);
    batches.push_back(std::move(batch));
  }
  return batches;
}

}  // namespace

std::uint64_t system_processor_count() {
  const std::uint64_t count = tessarine_kernels::usable_processor_count();
  return count == 0 ? 1 : count;
}

std::string window_config_error(std::uint64_t win, std::uint64_t hop) {
  if (win == 0) return "win must be > 0";
  if (hop == 0) return "hop must be > 0";
  if (hop > win) return "hop (" + text_form::decimal(hop) + ") must be <= win (" + text_form::decimal(win) + ")";
  return "";
}

NativeSegmenter::NativeSegmenter(std::shared_ptr<const WindowNetwork> network, std::string model_path,
                                 std::uint64_t processors, SegmenterConfig config)
    : network_(std::move(network)),
      model_path_(std::move(model_path)),
      processors_(processors == 0 ? 1 : processors),
      config_(std::move(config)) {}

std::expected<std::vector<SpeechTurn>, SegmentationError> NativeSegmenter::segment(
    std::span<const float> samples) const {
  const float rate = static_cast<float>(config_.sample_rate);
  if (samples.size() < kMinSamples) {
    return std::unexpected(SegmentationError{SegmentationError::AudioTooShort{
        static_cast<float>(samples.size()) / rate, static_cast<float>(kMinSamples) / rate}});
  }
  const std::uint64_t win = saturating_index(config_.window_s * rate);
  const std::uint64_t hop = saturating_index(config_.hop_s * rate);
  if (auto broken = window_config_error(win, hop); !broken.empty()) {
    return std::unexpected(SegmentationError{SegmentationError::InvalidGeometry{std::move(broken)}});
  }
  const std::uint64_t n = (samples.size() + hop - 1) / hop;  // every start below the sample count
  const std::uint64_t threads = std::min({n, processors_, kMaxWindowWorkers});

  std::vector<WorkerOutcome> outcomes;
  std::vector<std::uint64_t> panic_window;  // window_idx reported when worker t ends abnormally
  if (threads < 2) {
    std::vector<BatchResult> results;
    std::vector<float> buffer;
    for (const WindowBatch& batch : cut_batches(n, kCallingThreadBatch, hop)) {
      WorkerOutcome outcome = guarded([&] { return infer_one(*network_, samples, batch, win, buffer); });
      if (!std::holds_alternative<std::vector<BatchResult>>(outcome)) {
        outcomes.push_back(std::move(outcome));
        panic_window.push_back(batch.first_window_index);
        break;
      }
      for (auto& r : std::get<std::vector<BatchResult>>(outcome)) results.push_back(std::move(r));
    }
    if (outcomes.empty()) {
      outcomes.emplace_back(std::move(results));
      panic_window.push_back(0);
    }
  } else {
    const std::uint64_t per = (n + threads - 1) / threads;
    const std::uint64_t b = per <= kMaxWindowsPerThread ? per : kQueueBatch;
    std::vector<WindowBatch> batches = cut_batches(n, b, hop);
    const bool queue_mode = batches.size() > threads;
    const std::uint64_t workers = queue_mode ? threads : batches.size();
    BatchQueue queue(queue_mode ? std::deque<WindowBatch>(std::make_move_iterator(batches.begin()),
                                                          std::make_move_iterator(batches.end()))
                                : std::deque<WindowBatch>{});
    outcomes.assign(workers, WorkerOutcome{Panicked{}});
    for (std::uint64_t t = 0; t < workers; ++t) panic_window.push_back(queue_mode ? 0 : saturating_mul(t, b));
    std::vector<std::thread> started;
    for (std::uint64_t t = 0; t < workers; ++t) {
      try {
        if (queue_mode) {
          started.emplace_back([&, t] {
            outcomes[t] = guarded([&] { return run_window_worker(queue, *network_, samples, win); });
          });
        } else {
          started.emplace_back([&, t] {
            std::vector<float> buffer;
            outcomes[t] = guarded([&] { return infer_one(*network_, samples, batches[t], win, buffer); });
          });
        }
      } catch (...) {
        // A worker that cannot start counts as one that ended abnormally; the others need not finish the queue.
        queue.clear();
        break;
      }
    }
    for (auto& thread : started) thread.join();
    // Workers never started keep the abnormal-end mark they were given.
  }

  // Collection, in start order.
  std::vector<std::optional<std::vector<float>>> slots(n);
  std::optional<std::uint64_t> frames;
  for (std::size_t t = 0; t < outcomes.size(); ++t) {
    if (std::holds_alternative<Panicked>(outcomes[t])) {
      return std::unexpected(inference_failed(panic_window[t], kWorkerPanicked));
    }
    if (auto* error = std::get_if<SegmentationError>(&outcomes[t])) return std::unexpected(std::move(*error));
    for (BatchResult& batch : std::get<std::vector<BatchResult>>(outcomes[t])) {
      if (frames && *frames != batch.frames) {
        return std::unexpected(SegmentationError{
            SegmentationError::InvalidOutputShape{{batch.logits.size(), batch.frames, kPowersetClasses}}});
      }
      frames = batch.frames;
      for (std::size_t k = 0; k < batch.logits.size(); ++k) {
        const std::uint64_t slot = batch.first_window_index + k;
        if (slot < n) slots[slot] = std::move(batch.logits[k]);
      }
    }
  }
  for (std::uint64_t i = 0; i < n; ++i) {
    if (!slots[i]) return std::unexpected(inference_failed(i, kDroppedPack));
  }
  if (!frames || *frames == 0) {
    return std::unexpected(SegmentationError{SegmentationError::InvalidOutputShape{{n, 0, kPowersetClasses}}});
  }
  std::vector<WindowOutput> windows(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    if (slots[i]->size() != *frames * kPowersetClasses) {
      return std::unexpected(SegmentationError{SegmentationError::InvalidOutputShape{{slots[i]->size()}}});
    }
    const std::uint64_t start = i * hop;
    windows[i] = WindowOutput{std::move(*slots[i]), *frames, static_cast<float>(start) / rate,
                              static_cast<float>(start + win) / rate};
  }
  slots.clear();
  auto turns = decode_and_aggregate({config_.max_local_speakers, config_.binarize, config_.min_turn_s}, windows);
  if (!turns) return turns;

  // The zero-padded last window reaches up to a window past the audio: no turn may claim speech after its end.
  const double duration = static_cast<double>(samples.size()) / static_cast<double>(config_.sample_rate);
  std::vector<SpeechTurn> kept;
  kept.reserve(turns->size());
  for (SpeechTurn& turn : *turns) {
    if (turn.start >= duration) continue;
    turn.end = std::min(turn.end, duration);
    kept.push_back(turn);
  }
  return kept;
}

}  // namespace tessarine
