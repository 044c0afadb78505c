// The native embedder with a stand-in speaker network: batch results equal single-clip results at any thread
// count, the jobs made by frame count, the worker count rules, and failures of the network and of workers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <random>
#include <stdexcept>
#include <vector>

#include "support/resnet34_model.h"
#include "support/temp_dir.h"
#include "tessarine/embedder.h"
#include "tessarine_kernels/intra.h"

namespace tessarine {
namespace {

using Clips = std::vector<std::vector<float>>;

// A vector that depends on every feature value, the same whether the features come one clip at a time or in a
// batch tensor. It records the calls and can fail or throw on a clip whose first feature value is chosen.
class StandInSpeakerNetwork final : public SpeakerNetwork {
 public:
  enum class Misbehave { None, Fail, Throw, ShortVector };
  // A tile bound of 0 sets no limit on batching, as the job counts below show.
  explicit StandInSpeakerNetwork(Misbehave misbehave = Misbehave::None, std::uint64_t tile_bound = 0)
      : misbehave_(misbehave), tile_bound_(tile_bound) {}

  // Features arrive frame by frame, 80 values each, so value b of frame t is at t * 80 + b.
  std::expected<std::vector<float>, std::string> forward(std::span<const float> features,
                                                         std::uint64_t frames) const override {
    record(1);
    return vector_of([&](std::uint64_t t, std::uint64_t b) { return features[t * 80 + b]; }, frames);
  }
  // The tensor is laid out clip, then feature, then frame, the transpose of what forward receives.
  // The lambda hides the difference, so both routes add the same numbers in the same order and
  // agree to the last bit. One failing clip fails the whole batch.
  std::expected<std::vector<std::vector<float>>, std::string> forward_batch(std::span<const float> tensor,
                                                                             std::uint64_t clips,
                                                                             std::uint64_t frames) const override {
    record(clips);
    std::vector<std::vector<float>> out;
    for (std::uint64_t k = 0; k < clips; ++k) {
      const float* clip = tensor.data() + k * 80 * frames;
      auto v = vector_of([&](std::uint64_t t, std::uint64_t b) { return clip[b * frames + t]; }, frames);
      if (!v) return std::unexpected(v.error());
      out.push_back(std::move(*v));
    }
    return out;
  }
  std::uint64_t max_batch_frames() const override { return tile_bound_; }

  // Workers call the network in no fixed order, so the sizes are sorted to be comparable with an
  // expected list. The copy is taken under the lock.
  std::vector<std::uint64_t> call_sizes() const {
    std::lock_guard guard(lock_);
    auto sizes = calls_;
    std::ranges::sort(sizes);
    return sizes;
  }

 private:
  template <typename At>
  std::expected<std::vector<float>, std::string> vector_of(At at, std::uint64_t frames) const {
    std::vector<float> v(256, 0.0f);
    for (std::uint64_t t = 0; t < frames; ++t) {
      // Each value is added to a slot and with a weight that depend on its position: frame 2,
      // feature 10 goes to slot 32 with weight 3. Swapped axes or a wrong stride therefore change
      // the result.
      for (std::uint64_t b = 0; b < 80; ++b) v[(b * 3 + t) % 256] += at(t, b) * static_cast<float>(1 + (t % 7));
    }
    // Overwriting the last slot with the frame count keeps the vector from being all zero, so it
    // can be scaled to unit length.
    v[255] = static_cast<float>(frames);
    // Misbehaviour is triggered by the frame count alone: 18 frames, which a clip of 3,200 samples
    // yields.
    if (frames == 18 && misbehave_ == Misbehave::Fail) return std::unexpected(std::string("network broke"));
    if (frames == 18 && misbehave_ == Misbehave::Throw) throw std::runtime_error("stand-in threw");
    if (frames == 18 && misbehave_ == Misbehave::ShortVector) v.pop_back();
    return v;
  }
  void record(std::uint64_t clips) const {
    std::lock_guard guard(lock_);
    calls_.push_back(clips);
  }

  Misbehave misbehave_;
  std::uint64_t tile_bound_;
  // Mutable because the forward calls are const, and locked because several workers share one
  // network.
  mutable std::mutex lock_;
  mutable std::vector<std::uint64_t> calls_;
};

// A given length and seed reproduce the same clip, so a failure can be repeated. Length 0 gives an
// empty clip.
std::vector<float> noise(std::size_t n, unsigned seed) {
  std::mt19937 generator(seed);
  std::normal_distribution<float> normal(0.0f, 0.2f);
  std::vector<float> out(n);
  for (auto& v : out) v = normal(generator);
  return out;
}

NativeEmbedder make(std::shared_ptr<const SpeakerNetwork> network, std::uint64_t processors) {
  return NativeEmbedder{std::move(network), build_fbank_extractor(FbankConfig{}).value(), "m.onnx", processors};
}

TEST(NativeEmbedder, BatchEqualsSingleClipsAtAnyThreadCount) {
  Clips clips;
  unsigned seed = 1;
  // Covers two lengths that share a frame count, one just past the boundary, a pair of equal
  // length, a very short clip and an empty one. The nine equal clips added next do not fit into
  // one group of eight.
  for (std::size_t length : {3200, 3279, 3280, 16000, 16000, 400, 0, 48000}) clips.push_back(noise(length, seed++));
  for (int i = 0; i < 9; ++i) clips.push_back(noise(8000, seed++));
  auto network = std::make_shared<StandInSpeakerNetwork>();
  const NativeEmbedder reference = make(network, 1);
  Clips expected;
  for (const auto& clip : clips) expected.push_back(reference.embed_clip(clip).value());
  for (std::uint64_t processors : {1u, 2u, 8u}) {
    auto batch = make(network, processors).embed_batch(clips);
    ASSERT_TRUE(batch.has_value()) << processors;
    // Equality is exact and by position, so results must return in input order however the clips
    // were grouped and whichever worker ran them.
    EXPECT_EQ(*batch, expected) << processors << " processors";
  }
  for (const auto& v : expected) {
    float norm = 0;
    for (float x : v) norm += x * x;
    EXPECT_NEAR(norm, 1.0f, 1e-5f);
  }
  // After the batches, the kernels' default thread count must read 1 here, so embedding leaves no
  // changed setting behind for the caller.
  EXPECT_EQ(tessarine_kernels::default_conv_threads(), 1u);
}

TEST(NativeEmbedder, JobsByFrameCount) {
  struct Case {
    const char* name;
    std::vector<std::size_t> lengths;
    std::uint64_t tile_bound;
    std::vector<std::uint64_t> calls;  // clips per network call, sorted
  };
  // Clips are batched only with others of the same frame count, up to 8 per call for short ones
  // and 4 for long ones, where 800 frames already count as long. The frame counts fit 1 + (samples
  // - 400) / 160 rounded down: 3,279 gives 18, 3,280 gives 19 and 128,240 gives 800. With a tile
  // bound of 10, clips of 18 frames are too long to be batched.
  const std::vector<Case> cases = {
      {"nine short clips: 8 + 1", std::vector<std::size_t>(9, 3200), 0, {1, 8}},
      {"nine 10 s clips: 4 + 4 + 1", std::vector<std::size_t>(9, 160000), 0, {1, 4, 4}},
      {"nine of 800 frames: 4 + 4 + 1", std::vector<std::size_t>(9, 128240), 0, {1, 4, 4}},
      {"3,200 and 3,279 share 18 frames; 3,280 has 19", {3200, 3279, 3280}, 0, {1, 2}},
      {"beyond the tile bound: one by one", {3200, 3200, 3200}, 10, {1, 1, 1}},
  };
  for (const auto& c : cases) {
    Clips clips;
    for (std::size_t i = 0; i < c.lengths.size(); ++i) clips.push_back(noise(c.lengths[i], static_cast<unsigned>(i)));
    auto network = std::make_shared<StandInSpeakerNetwork>(StandInSpeakerNetwork::Misbehave::None, c.tile_bound);
    auto result = make(network, 4).embed_batch(clips);
    ASSERT_TRUE(result.has_value()) << c.name;
    EXPECT_EQ(result->size(), clips.size()) << c.name;
    EXPECT_EQ(network->call_sizes(), c.calls) << c.name;
  }
}

TEST(NativeEmbedder, NoClipsAndOneClip) {
  auto network = std::make_shared<StandInSpeakerNetwork>();
  const NativeEmbedder embedder = make(network, 8);
  EXPECT_TRUE(embedder.embed_batch({}).value().empty());
  // An empty batch must succeed without reaching the network at all.
  EXPECT_TRUE(network->call_sizes().empty());
  const Clips one = {noise(5000, 3)};
  EXPECT_EQ(embedder.embed_batch(one).value(), Clips{embedder.embed_clip(one[0]).value()});
  EXPECT_EQ(embedder.dim(), 256u);
}

TEST(NativeEmbedder, Failures) {
  using M = StandInSpeakerNetwork::Misbehave;
  struct Case {
    const char* name;
    M misbehave;
    std::uint64_t processors;
    DiarizationError::Variant expected;
  };
  // The network's own message is passed on, with one thread as with several. DimMismatch holds the
  // expected and the received length. An exception has to become an error value, since one that
  // escaped a thread would end the process.
  const std::vector<Case> cases = {
      {"network error", M::Fail, 4, DiarizationError::InferenceFailed{"network broke"}},
      {"network error on one thread", M::Fail, 1, DiarizationError::InferenceFailed{"network broke"}},
      {"a vector of 255 values", M::ShortVector, 4, DiarizationError::DimMismatch{256, 255}},
      {"a network that throws", M::Throw, 4, DiarizationError::InferenceFailed{"native embed worker panicked"}},
  };
  for (const auto& c : cases) {
    // 3,200 samples give 18 frames, the misbehaving count; the other clips are fine
    const Clips clips = {noise(8000, 1), noise(3200, 2), noise(3200, 3), noise(16000, 4)};
    auto result = make(std::make_shared<StandInSpeakerNetwork>(c.misbehave), c.processors).embed_batch(clips);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), DiarizationError{c.expected}) << c.name << ": " << result.error().display();
    // The thread setting must also be 1 after a failed batch, including when the network threw.
    EXPECT_EQ(tessarine_kernels::default_conv_threads(), 1u) << c.name;
  }
}

TEST(EmbedWorkerCount, Rules) {
  struct Case {
    const char* name;
    std::optional<std::string> variable;
    std::uint64_t jobs, singles, processors, expected;
  };
  // The variable counts only as digits with an optional leading plus; other text, even an empty
  // string, falls back to the default, which is 3 for ten jobs on 8 processors. An accepted number
  // is raised to at least 1 and capped by the processors, so 64 becomes 8. A single job gets one
  // worker.
  const std::vector<Case> cases = {
      {"+2", "+2", 10, 0, 8, 2},
      {"2", "2", 10, 0, 8, 2},
      {"0 counts as 1", "0", 10, 0, 8, 1},
      {"leading space: default", " 2", 10, 0, 8, 3},
      {"minus: default", "-2", 10, 0, 8, 3},
      {"trailing letter: default", "2a", 10, 0, 8, 3},
      {"lone plus: default", "+", 10, 0, 8, 3},
      {"empty: default", "", 10, 0, 8, 3},
      {"64 on 8 processors", "64", 100, 0, 8, 8},
      {"24 processors, 20 jobs, 15 single", std::nullopt, 20, 15, 24, 8},
      {"2 processors, one job", std::nullopt, 1, 0, 2, 1},
      {"unset, 2 processors, many jobs", std::nullopt, 10, 0, 2, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(embed_worker_count(c.variable, c.jobs, c.singles, c.processors), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace tessarine

namespace tessarine {
namespace {

TEST(NativeEmbedderModel, GeneratedFileBatchEqualsSingleClips) {
  testing::TempDir dir;
  // The fixed seed makes the generated int8 network the same on each run.
  const auto model = tessarine_kernels::test::make_resnet34_model({.int8 = true, .seed = 4});
  const auto path = dir.write("resnet34_int8.onnx", model.bytes);
  auto embedder = build_native_embedder(path, 4);
  ASSERT_TRUE(embedder.has_value()) << embedder.error().display();
  Clips clips;
  // Adding the position to the seed gives the two clips of 8000 samples different content, so
  // results returned in swapped order would be noticed.
  for (std::size_t length : {8000, 8000, 12000}) clips.push_back(noise(length, static_cast<unsigned>(length + clips.size())));
  auto batch = (*embedder)->embed_batch(clips);
  ASSERT_TRUE(batch.has_value()) << batch.error().display();
  for (std::size_t i = 0; i < clips.size(); ++i) {
    auto single = (*embedder)->embed_clip(clips[i]).value();
    ASSERT_EQ(single.size(), 256u);
    for (std::size_t d = 0; d < 256; ++d) EXPECT_NEAR((*batch)[i][d], single[d], 1e-5f) << i << "/" << d;
  }
  auto missing = build_native_embedder(dir / "none.onnx");
  ASSERT_FALSE(missing.has_value());
  // A model file that does not exist must come back as an error value of the ModelIo kind.
  EXPECT_TRUE(std::holds_alternative<DiarizationError::ModelIo>(missing.error().value));
}

}  // namespace
}  // namespace tessarine
