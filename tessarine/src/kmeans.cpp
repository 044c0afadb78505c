// k-means under the cosine distance: seeding, assignment and update. The cosine here reads f64 centroids, so it is
// a sibling of the shared f32 helper rather than a use of it.
#include <algorithm>
#include <cmath>
#include <limits>

#include "tessarine/kmeans.h"
#include "kmeans_seeding.h"

namespace tessarine {
namespace {

// Iterations of assignment and update before giving up on convergence.
constexpr int kMaxIterations = 50;
// Squared norms below this make the cosine 0.
constexpr float kMinSquaredNorm = 1e-8f;
// Multiplier of the xorshift64* output step.
constexpr std::uint64_t kXorshiftMultiplier = 0x2545F4914F6CDD1DULL;

using Centroid = std::vector<double>;

float cosine_to_centroid(const std::vector<float>& x, const Centroid& c) {
  if (x.size() != c.size()) return 0.0f;
  float dot = 0.0f;
  float cc = 0.0f;
  float xx = 0.0f;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const float ci = static_cast<float>(c[i]);
    dot += x[i] * ci;
    cc += ci * ci;
    xx += x[i] * x[i];
  }
  if (!std::isfinite(xx) || !std::isfinite(cc) || xx < kMinSquaredNorm || cc < kMinSquaredNorm) return 0.0f;
  const float r = dot / (std::sqrt(cc) * std::sqrt(xx));
  return std::isfinite(r) ? r : 0.0f;
}

double distance(const std::vector<float>& x, const Centroid& c) {
  const float d = std::max(1.0f - cosine_to_centroid(x, c), 0.0f);
  return static_cast<double>(d);
}

Centroid widen(const std::vector<float>& x) { return Centroid(x.begin(), x.end()); }

std::uint64_t nearest_centroid(const std::vector<float>& x, const std::vector<Centroid>& centroids) {
  double best = std::numeric_limits<double>::infinity();
  std::uint64_t label = 0;
  for (std::size_t c = 0; c < centroids.size(); ++c) {
    const double d = distance(x, centroids[c]);
    if (d < best) {
      best = d;
      label = c;
    }
  }
  return label;
}

std::vector<Centroid> mean_centroids(std::span<const std::vector<float>> embeddings,
                                     const std::vector<std::uint64_t>& labels, std::size_t count, std::size_t dim) {
  std::vector<Centroid> sums(count, Centroid(dim, 0.0));
  std::vector<std::size_t> members(count, 0);
  for (std::size_t i = 0; i < embeddings.size(); ++i) {
    Centroid& sum = sums[labels[i]];
    for (std::size_t d = 0; d < dim; ++d) sum[d] += static_cast<double>(embeddings[i][d]);
    ++members[labels[i]];
  }
  for (std::size_t c = 0; c < count; ++c) {
    if (members[c] == 0) continue;  // stays the zero vector: distance 1 from everything
    for (double& value : sums[c]) value /= static_cast<double>(members[c]);
  }
  return sums;
}

}  // namespace

std::uint64_t KmeansRandom::next() {
  state_ ^= state_ >> 12;
  state_ ^= state_ << 25;
  state_ ^= state_ >> 27;
  return state_ * kXorshiftMultiplier;
}

double KmeansRandom::next_unit() {
  // 2^-53: the top 53 bits of a draw fill a double's mantissa exactly.
  constexpr double kTwoToMinus53 = 1.0 / 9007199254740992.0;
  return static_cast<double>(next() >> 11) * kTwoToMinus53;
}

std::vector<std::size_t> kmeans_seed_indices(std::span<const std::vector<float>> embeddings, std::size_t count) {
  const std::size_t n = embeddings.size();
  KmeansRandom random;
  // floor(n * r / 2^64): the high half of the 128-bit product.
  const auto first = static_cast<std::size_t>((static_cast<unsigned __int128>(n) * random.next()) >> 64);
  std::vector<std::size_t> chosen_indices{first};

  std::vector<double> dist(n, std::numeric_limits<double>::infinity());
  while (chosen_indices.size() < count) {
    const Centroid newest = widen(embeddings[chosen_indices.back()]);
    double total = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const double d = distance(embeddings[i], newest);
      if (d < dist[i]) dist[i] = d;
      total += dist[i];
    }
    if (!(total > 0.0) || !std::isfinite(total)) break;  // every point already sits on a centroid
    const double target = random.next_unit() * total;
    std::size_t chosen = 0;  // when rounding keeps every running sum below the target
    double running = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      running += dist[i];
      if (running >= target) {
        chosen = i;
        break;
      }
    }
    chosen_indices.push_back(chosen);
  }
  return chosen_indices;
}

std::vector<std::uint64_t> kmeans_cluster(std::span<const std::vector<float>> embeddings, std::uint64_t k) {
  const std::size_t n = embeddings.size();
  if (n == 0) return {};
  const std::size_t dim = embeddings[0].size();
  const bool mixed = std::any_of(embeddings.begin(), embeddings.end(), [&](const auto& e) { return e.size() != dim; });
  if (k == 0 || mixed) return std::vector<std::uint64_t>(n, 0);

  const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(k, n));
  std::vector<Centroid> centroids;
  for (std::size_t index : kmeans_seed_indices(embeddings, count)) centroids.push_back(widen(embeddings[index]));
  std::vector<std::uint64_t> labels(n, 0);
  for (int iteration = 0; iteration < kMaxIterations; ++iteration) {
    bool changed = false;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint64_t label = nearest_centroid(embeddings[i], centroids);
      if (label != labels[i]) changed = true;
      labels[i] = label;
    }
    if (!changed) break;
    centroids = mean_centroids(embeddings, labels, count, dim);
  }
  return labels;
}

}  // namespace tessarine
