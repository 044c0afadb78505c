// Stand-in parts that answer from a conversation's reference turns, for measuring the pipeline around them:
// a window network for the real NativeSegmenter that emits the reference's powerset classes (local numbers
// permuted per window, probabilities softened by seeded noise), and an embedder that answers the unit vector of
// the reference speaker covering most of a clip, plus noise. Both find where a window or clip lies in the input by
// its samples: every stretch the pipeline hands on is an exact copy of the input, and the input's faint noise
// makes every stretch of a few samples unique.
//
//   auto locator = std::make_shared<SampleLocator>(conversation.samples);
//   NativeSegmenter seg{std::make_shared<ReferenceWindowNetwork>(locator, conversation.reference, 5), "stand-in"};
//   ReferenceEmbedder emb{locator, conversation.reference, 6};
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tessarine/kmeans.h"
#include "tessarine/parts.h"
#include "tessarine/segmenter.h"
#include "tessarine_kernels/segmentation.h"

namespace tessarine::testing {

// Seeded numbers from one 64-bit state (splitmix64), the same on every platform.
class SeededNoise {
 public:
  explicit SeededNoise(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }  // [0, 1)
  double gauss() {
    const double u = std::max(uniform(), 1e-300), v = uniform();
    return std::sqrt(-2.0 * std::log(u)) * std::cos(2.0 * M_PI * v);
  }

 private:
  std::uint64_t state_;
};

inline std::uint64_t mix_seed(std::uint64_t seed, std::uint64_t value) {
  return SeededNoise(seed * 0x100000001B3ull ^ value).next();
}

// Finds the input position of a copied stretch by a run of kKey samples compared bit for bit.
class SampleLocator {
 public:
  static constexpr std::size_t kKey = 8;

  explicit SampleLocator(std::vector<float> input) : input_(std::move(input)) {
    if (input_.size() < kKey) return;
    keys_.reserve(input_.size() - kKey + 1);
    for (std::size_t p = 0; p + kKey <= input_.size(); ++p)
      keys_.push_back({key_of(std::span(input_).subspan(p, kKey)), static_cast<std::uint32_t>(p)});
    std::sort(keys_.begin(), keys_.end());
  }

  // The input position of stretch[0], when some kKey samples of the stretch occur in the input at the matching
  // distance. Zeroed parts (silenced overlaps, padding) are passed over.
  std::optional<std::int64_t> locate(std::span<const float> stretch) const {
    for (std::size_t i = 0; i + kKey <= stretch.size(); ++i) {
      const auto window = stretch.subspan(i, kKey);
      const std::uint64_t key = key_of(window);
      auto it = std::lower_bound(keys_.begin(), keys_.end(), std::pair<std::uint64_t, std::uint32_t>{key, 0});
      for (; it != keys_.end() && it->first == key; ++it) {
        if (it->second < i) continue;
        if (std::memcmp(input_.data() + it->second, window.data(), kKey * sizeof(float)) == 0)
          return static_cast<std::int64_t>(it->second) - static_cast<std::int64_t>(i);
      }
    }
    return std::nullopt;
  }
  std::size_t size() const { return input_.size(); }

 private:
  static std::uint64_t key_of(std::span<const float> w) {
    std::uint64_t h = 1469598103934665603ull;
    for (float v : w) h = (h ^ std::bit_cast<std::uint32_t>(v)) * 1099511628211ull;
    return h;
  }
  std::vector<float> input_;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> keys_;
};

// Seconds each reference speaker speaks inside [from, to).
inline std::map<std::uint32_t, double> reference_cover(std::span<const LabelledTurn> reference, double from, double to) {
  std::map<std::uint32_t, double> cover;
  for (const LabelledTurn& t : reference) {
    const double s = std::min(to, std::max(from, t.start)), e = std::max(from, std::min(to, t.end));
    if (e > s) cover[t.speaker] += e - s;
  }
  return cover;
}

class ReferenceWindowNetwork final : public WindowNetwork {
 public:
  // `softness`: spread of the seeded noise added to every class's log-score (the true class leads by `margin`).
  ReferenceWindowNetwork(std::shared_ptr<const SampleLocator> locator, std::vector<LabelledTurn> reference,
                         std::uint64_t seed, double margin = 4.0, double softness = 1.0, std::uint32_t rate = 16000)
      : locator_(std::move(locator)), reference_(std::move(reference)), seed_(seed), margin_(margin),
        softness_(softness), rate_(rate) {}

  std::expected<WindowLogits, std::string> forward(std::span<const float> samples, std::uint64_t windows,
                                                   std::uint64_t window_samples) const override {
    WindowLogits out;
    out.frames = tessarine_kernels::segmentation_frames(window_samples);
    out.values.reserve(windows * out.frames * 7);
    for (std::uint64_t w = 0; w < windows; ++w) {
      const auto window = samples.subspan(w * window_samples, window_samples);
      const std::optional<std::int64_t> at = locator_->locate(window);
      if (!at) return std::unexpected("stand-in: window " + std::to_string(w) + " is not a stretch of the input");
      append_window(out, static_cast<std::uint64_t>(*at), window_samples);
    }
    return out;
  }

 private:
  void append_window(WindowLogits& out, std::uint64_t start, std::uint64_t window_samples) const {
    const double from = static_cast<double>(start) / rate_, span_s = static_cast<double>(window_samples) / rate_;
    // The three busiest speakers of the window get local numbers, in a seeded order of the window's own.
    std::vector<std::pair<double, std::uint32_t>> busy;
    for (auto [speaker, seconds] : reference_cover(reference_, from, from + span_s)) busy.push_back({-seconds, speaker});
    std::sort(busy.begin(), busy.end());
    if (busy.size() > 3) busy.resize(3);
    SeededNoise noise(mix_seed(seed_, start));
    std::array<std::uint8_t, 3> local = {0, 1, 2};
    for (std::size_t i = 2; i > 0; --i) std::swap(local[i], local[noise.next() % (i + 1)]);
    std::map<std::uint32_t, std::uint8_t> local_of;
    for (std::size_t i = 0; i < busy.size(); ++i) local_of[busy[i].second] = local[i];

    const double step = span_s / static_cast<double>(out.frames);
    for (std::uint64_t f = 0; f < out.frames; ++f) {
      const double t = from + (static_cast<double>(f) + 0.5) * step;
      std::vector<std::uint8_t> active;
      for (const LabelledTurn& turn : reference_) {
        auto it = local_of.find(turn.speaker);
        if (it != local_of.end() && turn.start <= t && t < turn.end && active.size() < 2) active.push_back(it->second);
      }
      std::sort(active.begin(), active.end());
      const int cls = powerset_class(active);
      std::array<double, 7> score{};
      for (int k = 0; k < 7; ++k) score[k] = softness_ * noise.gauss() + (k == cls ? margin_ : 0.0);
      const double m = *std::max_element(score.begin(), score.end());
      double sum = 0;
      for (double s : score) sum += std::exp(s - m);
      for (double s : score) out.values.push_back(static_cast<float>(s - m - std::log(sum)));
    }
  }
  static int powerset_class(const std::vector<std::uint8_t>& ids) {
    if (ids.empty()) return 0;
    if (ids.size() == 1) return ids[0] + 1;
    if (ids[0] == 0) return ids[1] == 1 ? 4 : 5;
    return 6;
  }

  std::shared_ptr<const SampleLocator> locator_;
  std::vector<LabelledTurn> reference_;
  std::uint64_t seed_;
  double margin_, softness_;
  std::uint32_t rate_;
};

class ReferenceEmbedder final : public Embedder {
 public:
  ReferenceEmbedder(std::shared_ptr<const SampleLocator> locator, std::vector<LabelledTurn> reference,
                    std::uint64_t seed, double noise = 0.05, std::uint64_t dim = 32, std::uint32_t rate = 16000)
      : locator_(std::move(locator)), reference_(std::move(reference)), seed_(seed), noise_(noise), dim_(dim),
        rate_(rate) {}

  std::uint64_t dim() const override { return dim_; }
  std::expected<std::vector<float>, DiarizationError> embed(std::span<const float> clip) const override {
    const std::optional<std::int64_t> at = locator_->locate(clip);
    if (!at) return std::unexpected(DiarizationError{DiarizationError::InferenceFailed{"stand-in: clip not in the input"}});
    const double from = static_cast<double>(*at) / rate_, to = from + static_cast<double>(clip.size()) / rate_;
    std::optional<std::uint32_t> speaker;
    double best = 0;
    for (auto [s, seconds] : reference_cover(reference_, from, to)) {
      if (seconds > best) best = seconds, speaker = s;
    }
    SeededNoise noise(mix_seed(seed_, static_cast<std::uint64_t>(*at) * 31 + clip.size()));
    std::vector<float> v(dim_);
    for (float& x : v) x = static_cast<float>(noise_ * noise.gauss());
    if (speaker) v[*speaker % dim_] += 1.0f;
    return v;
  }
  std::expected<std::vector<std::vector<float>>, DiarizationError> embed_batch(
      std::span<const std::vector<float>> clips) const override {
    std::vector<std::vector<float>> out;
    for (const auto& clip : clips) {
      auto v = embed(clip);
      if (!v) return std::unexpected(v.error());
      out.push_back(std::move(*v));
    }
    return out;
  }

 private:
  std::shared_ptr<const SampleLocator> locator_;
  std::vector<LabelledTurn> reference_;
  std::uint64_t seed_;
  double noise_;
  std::uint64_t dim_;
  std::uint32_t rate_;
};

// Cosine k-means for a known speaker count, as a pipeline part.
class KMeansClusterer final : public Clusterer {
 public:
  explicit KMeansClusterer(std::uint64_t k) : k_(k) {}
  std::expected<std::vector<std::uint64_t>, ClusterError> cluster(
      std::span<const std::vector<float>> embeddings) const override {
    return kmeans_cluster(embeddings, k_);
  }
  std::uint64_t max_speakers() const override { return k_; }

 private:
  std::uint64_t k_;
};

}  // namespace tessarine::testing
