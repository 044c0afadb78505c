// The package's built-in clusterers: centroid-linkage agglomerative clustering on cosine similarity, a wrapper that
// folds too small clusters into their nearest neighbour, and the AS-norm variant scored against a cohort of
// background speakers read from an NPY matrix.
//
//   AhcClusterer ahc{1, 0.45f, 20};                                   // fixed threshold, at most 20 speakers
//   auto labels = ahc.cluster(embeddings);                            // one label per embedding, 0 the largest
//   MinClusterSizeAdapter folded{std::make_unique<AhcClusterer>(ahc), 2};
//   auto cohort = read_npy_matrix("cohort.npy");                      // unit rows, or AsNormError
//   AsNormAhcClusterer asnorm{std::move(*cohort), 20, 100, 0.3f};
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "tessarine/parts.h"

namespace tessarine {

// ---- agglomerative clustering ----

class AhcClusterer final : public Clusterer {
 public:
  // Mode 1 merges down to `threshold`; any other mode picks the threshold from the data. While more than
  // `max_clusters` clusters remain (0: no ceiling) merging goes on below the threshold.
  AhcClusterer(std::uint32_t mode, float threshold, std::uint64_t max_clusters)
      : mode(mode), threshold(threshold), max_clusters(max_clusters) {}

  std::expected<std::vector<std::uint64_t>, ClusterError> cluster(
      std::span<const std::vector<float>> embeddings) const override;
  std::uint64_t max_speakers() const override { return max_clusters; }

  std::uint32_t mode;
  float threshold;
  std::uint64_t max_clusters;
};

// Wraps a clusterer; clusters with fewer than `min_size` members join the kept cluster whose centroid is closest.
class MinClusterSizeAdapter final : public Clusterer {
 public:
  MinClusterSizeAdapter(std::unique_ptr<Clusterer> inner, std::uint64_t min_size)
      : inner(std::move(inner)), min_size(min_size) {}

  std::expected<std::vector<std::uint64_t>, ClusterError> cluster(
      std::span<const std::vector<float>> embeddings) const override;
  std::expected<std::vector<std::uint64_t>, ClusterError> cluster_weighted(
      std::span<const std::vector<float>> embeddings, std::span<const double> weights) const override;
  std::uint64_t max_speakers() const override { return inner->max_speakers(); }
  bool wants_raw_embeddings() const override { return inner->wants_raw_embeddings(); }

  std::unique_ptr<Clusterer> inner;
  std::uint64_t min_size;
};

// Labels renumbered after folding the clusters below `min_size` members (labels as they are below 2).
std::vector<std::uint64_t> fold_small_clusters(std::span<const std::vector<float>> embeddings,
                                               std::span<const std::uint64_t> labels, std::uint64_t min_size);

// ---- AS-norm clustering and its cohort ----

class AsNormError {
 public:
  struct Io {
    std::string path;
    std::string detail;
    bool operator==(const Io&) const = default;
  };
  struct RaggedRows {
    std::uint64_t expected = 0;
    std::uint64_t row = 0;
    std::uint64_t actual = 0;
    bool operator==(const RaggedRows&) const = default;
  };
  using Variant = std::variant<Io, RaggedRows>;

  AsNormError(Variant value) : value(std::move(value)) {}
  std::string display() const;
  bool operator==(const AsNormError&) const = default;
  Variant value;
};

// The rows of a 2-D NPY matrix (<f4, <f8 or <i8, at most 8 MiB), each scaled to unit length.
std::expected<std::vector<std::vector<float>>, AsNormError> read_npy_matrix(const std::filesystem::path& path);

class AsNormAhcClusterer final : public Clusterer {
 public:
  AsNormAhcClusterer(std::vector<std::vector<float>> cohort_rows, std::uint64_t max_clusters, std::uint64_t top_n,
                     float threshold)
      : cohort_rows(std::move(cohort_rows)), max_clusters(max_clusters), top_n(top_n), threshold(threshold) {}

  std::expected<std::vector<std::uint64_t>, ClusterError> cluster(
      std::span<const std::vector<float>> embeddings) const override;
  std::uint64_t max_speakers() const override { return max_clusters; }

  std::vector<std::vector<float>> cohort_rows;  // unit length, one length
  std::uint64_t max_clusters;
  std::uint64_t top_n;  // best cohort similarities per embedding; 0 counts as 1
  float threshold;
};

}  // namespace tessarine
