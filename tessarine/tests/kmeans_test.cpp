// Cosine k-means: the generator, the k-means++ seeding, the degenerate inputs and fixed inputs with their labels.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "kmeans_seeding.h"
#include "tessarine/kmeans.h"

namespace tessarine {
namespace {

using Embeddings = std::vector<std::vector<float>>;
using Labels = std::vector<std::uint64_t>;

// n embeddings in n different directions of the first quadrant.
Embeddings fan(std::size_t n) {
  Embeddings out;
  // The constant first coordinate keeps each vector non-zero and gives each i its own slope.
  for (std::size_t i = 0; i < n; ++i) out.push_back({1.0f, static_cast<float>(i)});
  return out;
}

TEST(KmeansRandom, FirstDrawFromTheFixedSeed) {
  KmeansRandom random;
  EXPECT_EQ(random.next(), 0x56CE4AB7719BA3A0ULL);
  // A new generator is needed, because the draw above has already advanced the first one.
  KmeansRandom again;
  // The shift keeps the top 53 bits, as many as a double holds exactly, and dividing by 2^53 puts
  // the result in [0, 1).
  EXPECT_EQ(again.next_unit(), static_cast<double>(0x56CE4AB7719BA3A0ULL >> 11) / 9007199254740992.0);
}

TEST(KmeansSeeding, FirstCentroidIndexByCount) {
  struct Case {
    std::size_t n;
    std::size_t first;
  };
  // The fixed first draw is about 0.339 of the full range, and the indices match that fraction
  // times n, rounded down: 2 gives 0.68 and index 0, 3 gives 1.02 and index 1, 10 gives 3.39 and
  // index 3.
  const std::vector<Case> cases = {{1, 0}, {2, 0}, {3, 1}, {4, 1}, {5, 1}, {6, 2}, {10, 3}};
  for (const auto& c : cases) {
    const auto indices = kmeans_seed_indices(fan(c.n), 1);
    ASSERT_EQ(indices.size(), 1u);
    EXPECT_EQ(indices[0], c.first) << "n=" << c.n;
  }
}

TEST(KmeansSeeding, ChosenEmbeddingsInOrder) {
  struct Case {
    const char* name;
    Embeddings embeddings;
    std::size_t count;
    std::vector<std::size_t> indices;
  };
  // The first index in each row follows from the count alone, as in the table above; later ones
  // depend on the distances too. The order matters, since labels are numbered by it. An identical
  // pair yields a single seed although two were asked for.
  const std::vector<Case> cases = {
      {"two directions", {{1, 0}, {0.9f, 0.1f}, {0, 1}, {0.1f, 0.9f}}, 2, {1, 3}},
      {"three groups",
       {{1, 0, 0}, {0.9f, 0.1f, 0}, {0, 1, 0}, {0.1f, 0.95f, 0}, {0, 0, 1}, {0.05f, 0, 0.9f}, {0.8f, 0.2f, 0.1f}},
       3,
       {2, 5, 6}},
      {"four of six", {{1, 0}, {0.7f, 0.7f}, {0, 1}, {-0.7f, 0.7f}, {-1, 0}, {0, -1}}, 4, {2, 5, 4, 3}},
      // every embedding shares a direction with a chosen one: the seeding stops short
      {"two directions asked for three", {{1, 2}, {2, 4}, {-1, 0}, {-3, 0}}, 3, {1, 3}},
      {"identical pair", {{0.5f, 0.5f}, {0.5f, 0.5f}}, 2, {0}},
  };
  for (const auto& c : cases) EXPECT_EQ(kmeans_seed_indices(c.embeddings, c.count), c.indices) << c.name;
}

TEST(KmeansCluster, FixedInputsAndTheirLabels) {
  struct Case {
    const char* name;
    Embeddings embeddings;
    std::uint64_t k;
    Labels labels;
  };
  // Labels follow the seeding order, not the input order: "three groups" seeds embeddings 2, 5 and
  // 6, which get labels 0, 1 and 2. With k = 0 or mixed lengths there is no clustering and every
  // embedding gets label 0. These labels therefore change if the generator, the seeding or the way
  // ties are settled changes.
  const std::vector<Case> cases = {
      {"no embeddings", {}, 3, {}},
      {"k = 0", {{1, 0}, {0, 1}}, 0, {0, 0}},
      {"mixed lengths", {{1, 0}, {0, 1, 0}, {-1, 0}}, 2, {0, 0, 0}},
      {"one embedding, k = 3", {{0.3f, -0.2f}}, 3, {0}},
      {"two identical, k = 2", {{0.5f, 0.5f}, {0.5f, 0.5f}}, 2, {0, 0}},
      {"two directions", {{1, 0}, {0.9f, 0.1f}, {0, 1}, {0.1f, 0.9f}}, 2, {0, 0, 1, 1}},
      {"length does not matter", {{2, 0}, {0.1f, 0}, {0, 3}, {0, 0.01f}}, 2, {0, 0, 1, 1}},
      {"opposite directions", {{1, 0}, {-1, 0}, {1, 0.1f}, {-1, -0.1f}}, 2, {1, 0, 1, 0}},
      {"three groups",
       {{1, 0, 0}, {0.9f, 0.1f, 0}, {0, 1, 0}, {0.1f, 0.95f, 0}, {0, 0, 1}, {0.05f, 0, 0.9f}, {0.8f, 0.2f, 0.1f}},
       3,
       {2, 2, 0, 0, 1, 1, 2}},
      {"four of six", {{1, 0}, {0.7f, 0.7f}, {0, 1}, {-0.7f, 0.7f}, {-1, 0}, {0, -1}}, 4, {0, 0, 0, 3, 2, 1}},
      {"k = 7 on three is k = 3", {{1, 0}, {0, 1}, {-1, 0}}, 7, {2, 0, 1}},
      {"seeding stopped short, label 2 unused", {{1, 2}, {2, 4}, {-1, 0}, {-3, 0}}, 3, {0, 0, 1, 1}},
      // centroid 1 loses its members, becomes the zero vector (distance 1), and then takes the embedding
      // [1.2, -0.2], whose cosine with both other centroids is below 0
      {"emptied centroid takes what points away from the rest",
       {{-1.0f, 8.5f}, {0.1f, 0.9f}, {-1.3f, -2.1f}, {0.9f, -1.4f}, {0.4f, 11.7f}, {-3.8f, -0.9f}, {-1.2f, -7.6f},
        {1.2f, -0.2f}},
       3,
       {2, 2, 0, 1, 2, 0, 0, 1}},
  };
  for (const auto& c : cases) EXPECT_EQ(kmeans_cluster(c.embeddings, c.k), c.labels) << c.name;
}

// Five embeddings allow at most five clusters, so k is tried just above the count and far above
// it. Equal labels also show that the surplus does not disturb the random draws.
TEST(KmeansCluster, KAboveCountBehavesAsCount) {
  const Embeddings embeddings = {{1, 0}, {0.2f, 1}, {-1, 0.1f}, {0, -1}, {0.7f, 0.7f}};
  const Labels at_count = kmeans_cluster(embeddings, 5);
  EXPECT_EQ(kmeans_cluster(embeddings, 6), at_count);
  EXPECT_EQ(kmeans_cluster(embeddings, 1000), at_count);
}

}  // namespace
}  // namespace tessarine
