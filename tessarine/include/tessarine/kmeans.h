// Cosine k-means with k-means++ seeding from a fixed-seed generator, so one input always gives one labelling.
//
//   std::vector<std::uint64_t> labels = kmeans_cluster(embeddings, 3);   // label i belongs to embedding i
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tessarine {

// Labels are centroid numbers below min(k, n), not renumbered; a number may end up without members. Never fails:
// no embeddings give no labels, k = 0 or embeddings of mixed lengths give all zeros.
std::vector<std::uint64_t> kmeans_cluster(std::span<const std::vector<float>> embeddings, std::uint64_t k);

}  // namespace tessarine
