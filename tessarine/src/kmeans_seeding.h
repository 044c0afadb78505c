// The k-means seeding pieces, visible to the package's tests: the fixed-seed generator and the k-means++ choice of
// starting embeddings. kmeans_cluster in tessarine/kmeans.h is the public door.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tessarine {

// xorshift64*; every k-means run starts from the same state.
class KmeansRandom {
 public:
  std::uint64_t next();
  // The next draw as a fraction in [0, 1) from its top 53 bits.
  double next_unit();

 private:
  std::uint64_t state_ = 42;  // fixed seed: the same embeddings always give the same labels
};

// Positions of the embeddings chosen as starting centroids, in choice order: at most `count` (>= 1) of them, fewer
// when every embedding already sits on a chosen one. Needs at least one embedding, all of one length.
std::vector<std::size_t> kmeans_seed_indices(std::span<const std::vector<float>> embeddings, std::size_t count);

}  // namespace tessarine
