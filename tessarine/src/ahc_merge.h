// The merging core of the agglomerative clusterers, shared by the plain and the AS-norm variant; they differ only
// in the similarity of two clusters.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "tessarine/parts.h"

namespace tessarine {

// (centroid a, representative a, centroid b, representative b) -> similarity.
using PairSimilarity =
    std::function<float(std::span<const float>, std::uint64_t, std::span<const float>, std::uint64_t)>;

// The first embedding whose length differs from embedding 0's, as DimensionMismatch.
std::optional<ClusterError> check_embedding_dims(std::span<const std::vector<float>> embeddings);

// Merges the best pair until it falls below `threshold` (while more than `max_clusters` remain, when 0 <
// max_clusters < n, regardless); `matrix` holds n x n initial similarities row by row and is used up. Labels are
// ordered by cluster size, largest first, ties by the lowest member.
std::vector<std::uint64_t> ahc_merge(std::span<const std::vector<float>> embeddings, float threshold,
                                     std::uint64_t max_clusters, const PairSimilarity& similarity,
                                     std::vector<float> matrix);

// The automatic threshold from the pair similarities of an n x n matrix.
float auto_threshold(std::span<const float> matrix, std::size_t n);

}  // namespace tessarine
