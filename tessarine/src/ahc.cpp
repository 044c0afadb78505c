// Agglomerative clustering on cosine similarity: the merging core, the automatic threshold, the plain clusterer
// and the small-cluster folding wrapper. The AS-norm scores live in asnorm.cpp.
#include <algorithm>
#include <limits>
#include <map>

#include "ahc_merge.h"
#include "tessarine/clustering.h"
#include "total_order.h"

namespace tessarine {
namespace {

constexpr float kMinusInfinity = -std::numeric_limits<float>::infinity();
// Auto threshold bounds and its value when there are too few pairs to look for a gap.
constexpr float kAutoThresholdLow = 0.2f;
constexpr float kAutoThresholdHigh = 0.7f;
constexpr float kAutoThresholdFewPairs = 0.5f;

// Entries are never removed, only set inactive, so indices stay valid in the matrix.
// `representative` is the number of an embedding, not of a cluster, and lets the similarity look
// up data kept per embedding.
struct Cluster {
  std::vector<float> centroid;
  std::uint64_t size = 1;
  std::uint64_t representative = 0;
  bool active = true;
};

float cosine_pair_similarity(std::span<const float> a, std::uint64_t, std::span<const float> b, std::uint64_t) {
  return cosine_similarity(a, b);
}

}  // namespace

std::optional<ClusterError> check_embedding_dims(std::span<const std::vector<float>> embeddings) {
  for (std::size_t i = 1; i < embeddings.size(); ++i) {
    if (embeddings[i].size() != embeddings[0].size()) {
      return ClusterError{ClusterError::DimensionMismatch{embeddings[0].size(), embeddings[i].size(), i}};
    }
  }
  return std::nullopt;
}

// Each round scans the active pairs, merges the best one into its lower index and rates the merged
// centroid against the rest. `matrix` must be on the same scale as `similarity`, because later
// rounds compare old entries with freshly computed ones.
std::vector<std::uint64_t> ahc_merge(std::span<const std::vector<float>> embeddings, float threshold,
                                     std::uint64_t max_clusters, const PairSimilarity& similarity,
                                     std::vector<float> matrix) {
  const std::size_t n = embeddings.size();
  std::vector<Cluster> clusters(n);
  std::vector<std::size_t> owner(n);
  for (std::size_t i = 0; i < n; ++i) {
    clusters[i].centroid = embeddings[i];
    clusters[i].representative = i;
    owner[i] = i;
  }
  const bool ceiling = max_clusters > 0 && max_clusters < n;
  std::size_t active = n;
  auto at = [&](std::size_t r, std::size_t c) -> float& { return matrix[r * n + c]; };

  for (;;) {
    float best = kMinusInfinity;
    std::size_t best_a = 0;
    std::size_t best_b = 0;
    for (std::size_t a = 0; a < n; ++a) {
      if (!clusters[a].active) continue;
      for (std::size_t b = a + 1; b < n; ++b) {
        if (!clusters[b].active) continue;
        // Strictly greater makes the first of equal pairs win, and a NaN similarity is never
        // picked.
        if (at(a, b) > best) {
          best = at(a, b);
          best_a = a;
          best_b = b;
        }
      }
    }
    // Reached when one cluster is left or no remaining pair has a usable similarity.
    if (!(best > kMinusInfinity)) break;
    const bool forced = ceiling && active > max_clusters;
    // A pair exactly at the threshold still merges. With threshold 0.5, `max_clusters` 2 and four
    // clusters whose best pair is at 0.3, merging goes on at least until two are left.
    if (!forced && threshold > best) break;

    Cluster& a = clusters[best_a];
    Cluster& b = clusters[best_b];
    const float size_a = static_cast<float>(a.size);
    const float size_b = static_cast<float>(b.size);
    const float weight_b = size_b / (size_a + size_b);
    const float weight_a = size_a / (size_a + size_b);
    for (std::size_t i = 0; i < a.centroid.size(); ++i) {
      const float from_b = i < b.centroid.size() ? b.centroid[i] : 0.0f;
      a.centroid[i] = from_b * weight_b + a.centroid[i] * weight_a;
    }
    l2_normalize(a.centroid);
    // Has to precede the size update, which would make `a` the larger one every time. The larger
    // side's representative survives; equal sizes keep that of `a`.
    if (a.size < b.size) a.representative = b.representative;
    a.size += b.size;
    b.active = false;
    --active;
    for (std::size_t i = 0; i < n; ++i) {
      at(best_b, i) = kMinusInfinity;
      at(i, best_b) = kMinusInfinity;
    }
    // The new similarities come from the merged cluster, so its centroid and representative must
    // be final by here. Both halves are written to keep the matrix symmetric.
    for (std::size_t p = 0; p < n; ++p) {
      if (p == best_a || !clusters[p].active) continue;
      const float s = similarity(a.centroid, a.representative, clusters[p].centroid, clusters[p].representative);
      at(best_a, p) = s;
      at(p, best_a) = s;
    }
    for (auto& o : owner) {
      if (o == best_b) o = best_a;
    }
  }

  // Survivors by size, largest first; among equals the one whose first member comes first.
  std::vector<std::size_t> first_member(n, n);
  for (std::size_t i = 0; i < n; ++i) first_member[owner[i]] = std::min(first_member[owner[i]], i);
  std::vector<std::size_t> survivors;
  for (std::size_t c = 0; c < n; ++c) {
    if (clusters[c].active) survivors.push_back(c);
  }
  // No two survivors share a first member, so the order is fully determined and an unstable sort
  // is enough.
  std::ranges::sort(survivors, [&](std::size_t x, std::size_t y) {
    if (clusters[x].size != clusters[y].size) return clusters[x].size > clusters[y].size;
    return first_member[x] < first_member[y];
  });
  // Owners {0, 1, 1, 1} give cluster 1 the label 0 and cluster 0 the label 1, so the labels come
  // out as {1, 0, 0, 0}.
  std::vector<std::uint64_t> label_of(n, 0);
  for (std::size_t position = 0; position < survivors.size(); ++position) label_of[survivors[position]] = position;
  std::vector<std::uint64_t> labels(n);
  for (std::size_t i = 0; i < n; ++i) labels[i] = label_of[owner[i]];
  return labels;
}

// Looks for the widest gap in the lower half of the sorted pair similarities and returns the value
// just above it. For 0.1, 0.15, 0.6, 0.65, 0.7 and 0.8 the gap before 0.6 wins, so the threshold
// is 0.6.
float auto_threshold(std::span<const float> matrix, std::size_t n) {
  std::vector<float> values;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) values.push_back(matrix[i * n + j]);
  }
  const std::size_t count = values.size();
  if (count < 2) return kAutoThresholdFewPairs;
  std::ranges::sort(values, [](float a, float b) { return total_less(a, b); });
  // Two or three pairs skip the search and use the second smallest value, as does a lower half
  // without any gap.
  std::size_t t = 1;
  if (count >= 4) {
    const std::size_t last = std::max<std::size_t>(count / 2 - 1, 1);
    float widest = 0.0f;
    for (std::size_t k = 1; k <= last; ++k) {
      const float gap = values[k] - values[k - 1];
      if (gap > widest) {
        widest = gap;
        t = k;
      }
    }
  }
  // A value of 0.05 is raised to 0.2 and one of 0.9 lowered to 0.7.
  return std::min(std::max(values[t], kAutoThresholdLow), kAutoThresholdHigh);
}

std::expected<std::vector<std::uint64_t>, ClusterError> AhcClusterer::cluster(
    std::span<const std::vector<float>> embeddings) const {
  if (embeddings.empty()) return std::unexpected(ClusterError{ClusterError::TooFewEmbeddings{0, 1}});
  if (embeddings.size() == 1) return std::vector<std::uint64_t>{0};
  if (auto mismatch = check_embedding_dims(embeddings)) return std::unexpected(*mismatch);
  const std::size_t n = embeddings.size();
  std::vector<float> matrix(n * n, 0.0f);
  for (std::size_t i = 0; i < n; ++i) {
    matrix[i * n + i] = 1.0f;
    for (std::size_t j = i + 1; j < n; ++j) {
      const float c = cosine_similarity(embeddings[i], embeddings[j]);
      matrix[i * n + j] = c;
      matrix[j * n + i] = c;
    }
  }
  // Any mode other than 1 derives the threshold from the data. This must happen before the matrix
  // is moved away in the next line.
  const float chosen = mode == 1 ? threshold : auto_threshold(matrix, n);
  return ahc_merge(embeddings, chosen, max_clusters, cosine_pair_similarity, std::move(matrix));
}

// Keeps clusters of at least `min_size`, builds centroids from their members alone and moves the
// other embeddings to the most similar one. Kept labels are renumbered without holes: {0, 0, 0, 1,
// 2, 2} with minimum 2 keeps 0 and 2, label 2 becomes 1, and the single member of 1 joins
// whichever is closer.
std::vector<std::uint64_t> fold_small_clusters(std::span<const std::vector<float>> embeddings,
                                               std::span<const std::uint64_t> labels, std::uint64_t min_size) {
  std::vector<std::uint64_t> out(labels.begin(), labels.end());
  // Each label present has at least one member, so a minimum of 0 or 1 excludes nothing.
  if (min_size < 2 || labels.empty()) return out;
  std::map<std::uint64_t, std::uint64_t> members;
  for (auto label : labels) ++members[label];
  std::vector<std::uint64_t> kept;
  for (const auto& [label, count] : members) {
    if (count >= min_size) kept.push_back(label);
  }
  // Something must be kept, or the leftovers would have no cluster to join.
  if (kept.empty()) {
    auto largest = members.begin();  // the map's order makes the smallest label win ties
    for (auto it = members.begin(); it != members.end(); ++it) {
      if (it->second > largest->second) largest = it;
    }
    kept.push_back(largest->first);
  }
  if (kept.size() == members.size()) return out;

  const std::size_t dim = embeddings.empty() ? 0 : embeddings[0].size();
  std::vector<std::vector<float>> centroids(kept.size(), std::vector<float>(dim, 0.0f));
  std::vector<std::uint64_t> sizes(kept.size(), 0);
  // The binary search relies on `kept` being sorted, which filling it from the ordered map
  // ensures.
  auto kept_position = [&](std::uint64_t label) -> std::optional<std::size_t> {
    auto it = std::ranges::lower_bound(kept, label);
    if (it == kept.end() || *it != label) return std::nullopt;
    return static_cast<std::size_t>(it - kept.begin());
  };
  for (std::size_t i = 0; i < labels.size() && i < embeddings.size(); ++i) {
    auto position = kept_position(labels[i]);
    if (!position) continue;
    const std::size_t shared = std::min(dim, embeddings[i].size());
    for (std::size_t d = 0; d < shared; ++d) centroids[*position][d] += embeddings[i][d];
    ++sizes[*position];
  }
  for (std::size_t c = 0; c < centroids.size(); ++c) {
    if (sizes[c] > 0) {
      for (auto& v : centroids[c]) v /= static_cast<float>(sizes[c]);
    }
    l2_normalize(centroids[c]);
  }
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (auto position = kept_position(labels[i])) {
      out[i] = *position;
      continue;
    }
    std::span<const float> embedding = i < embeddings.size() ? std::span<const float>(embeddings[i]) : std::span<const float>{};
    float best = kMinusInfinity;
    std::size_t nearest = 0;
    for (std::size_t c = 0; c < centroids.size(); ++c) {
      const float s = cosine_similarity(embedding, centroids[c]);
      if (s > best) {
        best = s;
        nearest = c;
      }
    }
    out[i] = nearest;
  }
  return out;
}

std::expected<std::vector<std::uint64_t>, ClusterError> MinClusterSizeAdapter::cluster(
    std::span<const std::vector<float>> embeddings) const {
  auto labels = inner->cluster(embeddings);
  if (!labels) return labels;
  return fold_small_clusters(embeddings, *labels, min_size);
}

// The weights reach only the inner clusterer; folding counts members regardless of weight.
std::expected<std::vector<std::uint64_t>, ClusterError> MinClusterSizeAdapter::cluster_weighted(
    std::span<const std::vector<float>> embeddings, std::span<const double> weights) const {
  auto labels = inner->cluster_weighted(embeddings, weights);
  if (!labels) return labels;
  return fold_small_clusters(embeddings, *labels, min_size);
}

}  // namespace tessarine
