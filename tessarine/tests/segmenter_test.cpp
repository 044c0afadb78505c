// The native segmenter with a stand-in window network: geometry, window counts, both scheduling modes and the
// single-processor batches, failures of workers, the collection checks, re-alignment of permuted windows, and
// the aggregation's own edge cases on hand-made window outputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "powerset.h"
#include "support/segmentation_model.h"
#include "support/temp_dir.h"
#include "tessarine/segmenter.h"

namespace tessarine {
namespace {

constexpr std::uint64_t kWin = 160000;
constexpr std::uint64_t kHop = 32000;
// Frames per 10 s window, so one frame lasts about 17 ms.
constexpr std::uint64_t kFrames = 589;

// Samples whose values are their own positions (exact in f32 below 2^24), so the stand-in knows where a window lies.
std::vector<float> positions(std::size_t n) {
  // The longest input in these tests is 100 x 32000 = 3200000 samples, well under the 2^24 limit.
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(i);
  return out;
}

// Log-probabilities that make `cls` the clear winner.
void put_class(float* row, std::size_t cls) {
  // The row must have room for seven values. The winner gets 0.9 and the other six share 0.1,
  // about 0.0167 each, so the probabilities add up to 1.
  for (std::size_t k = 0; k < 7; ++k) row[k] = std::log(k == cls ? 0.9f : 0.1f / 6);
}

// One forward call as the network saw it: where the batch began, how many windows it held and
// which thread ran it. The scheduling tests work out batch sizes and thread use from these
// records.
struct Call {
  std::uint64_t first_window;
  std::uint64_t windows;
  std::thread::id thread;
};

// A window network whose answer per (window index, frame) is chosen by the test; it records every call.
class StandInNetwork final : public WindowNetwork {
 public:
  using ClassOf = std::function<std::size_t(std::uint64_t window, std::uint64_t frame)>;
  using Hook = std::function<std::optional<std::string>(std::uint64_t first_window)>;  // an error, or throws

  // Without class_of every frame is class 0, silence; without a hook no call fails.
  explicit StandInNetwork(ClassOf class_of = {}, Hook hook = {}, std::uint64_t frames = kFrames)
      : class_of_(std::move(class_of)), hook_(std::move(hook)), frames_(frames) {}

  std::expected<WindowLogits, std::string> forward(std::span<const float> samples, std::uint64_t windows,
                                                   std::uint64_t t) const override {
    // Relies on input made by positions(): a batch whose first sample is 96000 starts at window
    // 96000 / 32000 = 3.
    const auto first = static_cast<std::uint64_t>(samples[0]) / kHop;
    {
      // Workers may call forward at the same time, so the list needs the lock. The guard's scope
      // ends before the hook runs, and a call that then fails or throws has already been recorded.
      std::lock_guard guard(lock_);
      calls_.push_back({first, windows, std::this_thread::get_id()});
    }
    if (hook_) {
      if (auto error = hook_(first)) return std::unexpected(*error);
    }
    WindowLogits out;
    out.frames = frames_;
    // Values are laid out window by window, then frame by frame, with seven classes per frame.
    out.values.resize(windows * frames_ * 7);
    for (std::uint64_t w = 0; w < windows; ++w) {
      // Windows lie back to back in the batch, t samples each, even though they overlap in the
      // recording. Each window's first sample therefore gives its own index.
      const std::uint64_t index = static_cast<std::uint64_t>(samples[w * t]) / kHop;
      for (std::uint64_t f = 0; f < frames_; ++f) put_class(&out.values[(w * frames_ + f) * 7], class_of_ ? class_of_(index, f) : 0);
    }
    return out;
  }

  std::vector<Call> calls() const {
    std::lock_guard guard(lock_);
    return calls_;
  }

 private:
  ClassOf class_of_;
  Hook hook_;
  std::uint64_t frames_;
  // Mutable, like the list below, because forward is const but still has to record its calls.
  mutable std::mutex lock_;
  mutable std::vector<Call> calls_;
};

TEST(NativeSegmenter, LengthAndGeometry) {
  auto network = std::make_shared<StandInNetwork>();
  const NativeSegmenter plain{network, "m.onnx", 1};
  // 1599 samples are 1599 / 16000 = 0.0999375 s, one sample short of the 0.1 s minimum; the next
  // test accepts 1600.
  EXPECT_EQ(plain.segment(positions(1599)).error(),
            (SegmentationError{SegmentationError::AudioTooShort{0.0999375f, 0.1f}}));

  struct Case {
    const char* name;
    float window_s;
    float hop_s;
    std::string detail;
  };
  // The window is checked before the hop, so with both at zero the message is about the window.
  // NaN is reported like a window of zero length. The numbers in the third message are samples, 2
  // s and 1 s at 16 kHz.
  const std::vector<Case> cases = {
      {"window 0 (hop 0 too)", 0.0f, 0.0f, "win must be > 0"},
      {"hop 0", 10.0f, 0.0f, "hop must be > 0"},
      {"hop above window", 1.0f, 2.0f, "hop (32000) must be <= win (16000)"},
      {"NaN window", NAN, 2.0f, "win must be > 0"},
  };
  for (const auto& c : cases) {
    SegmenterConfig config;
    config.window_s = c.window_s;
    config.hop_s = c.hop_s;
    const NativeSegmenter segmenter{network, "m.onnx", 1, config};
    EXPECT_EQ(segmenter.segment(positions(16000)).error(),
              (SegmentationError{SegmentationError::InvalidGeometry{c.detail}}))
        << c.name;
  }
  EXPECT_EQ(plain.max_speakers(), 3u);
  EXPECT_TRUE(plain.handles_overlap());
}

TEST(NativeSegmenter, WindowCountsAndScheduling) {
  struct Case {
    const char* name;
    std::size_t samples;
    std::uint64_t processors;
    std::vector<std::uint64_t> batch_sizes;  // by first window
    bool on_calling_thread;
  };
  // The window count is the sample count divided by the hop, rounded up: 32001 samples give two
  // windows. With several processors the batch size is windows over workers, rounded up, so 100
  // windows on 8 give 13 each, with 100 - 7 x 13 = 9 left for the last.
  const std::vector<Case> cases = {
      {"1600 samples: one padded window", 1600, 8, {1}, true},
      {"32000: one window", 32000, 8, {1}, true},
      {"32001: two windows on two threads", 32001, 8, {1, 1}, false},
      {"one processor: batches of 4 on the caller", 10 * kHop, 1, {4, 4, 2}, true},
      {"two processors, 10 windows: 5 each", 10 * kHop, 2, {5, 5}, false},
      {"100 windows on 8: seven of 13, one of 9", 100 * kHop, 8, {13, 13, 13, 13, 13, 13, 13, 9}, false},
      // 40 windows on 2 threads: 20 each is over 16, so 10 batches of 4 from the queue
      {"queue mode", 40 * kHop, 2, std::vector<std::uint64_t>(10, 4), false},
      // 40 windows on 64 processors: 16 workers at most, so batches of 3 (the last of 1), one per worker
      {"16 workers at most", 40 * kHop, 64, {3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 1}, false},
  };
  for (const auto& c : cases) {
    // A new network for each case, so the recorded calls belong to this case alone.
    auto network = std::make_shared<StandInNetwork>();
    const NativeSegmenter segmenter{network, "m.onnx", c.processors};
    auto turns = segmenter.segment(positions(c.samples));
    ASSERT_TRUE(turns.has_value()) << c.name << ": " << turns.error().display();
    EXPECT_TRUE(turns->empty()) << c.name;
    auto calls = network->calls();
    // Workers record their calls in no fixed order; sorting by first window makes the comparison
    // repeatable.
    std::ranges::sort(calls, {}, &Call::first_window);
    std::vector<std::uint64_t> sizes;
    std::uint64_t next = 0;
    std::set<std::thread::id> threads;
    for (const auto& call : calls) {
      // Each batch must begin where the previous one ended, so no window is skipped or inferred
      // twice.
      EXPECT_EQ(call.first_window, next) << c.name;
      next += call.windows;
      sizes.push_back(call.windows);
      threads.insert(call.thread);
    }
    EXPECT_EQ(sizes, c.batch_sizes) << c.name;
    const bool caller_only = threads.size() == 1 && *threads.begin() == std::this_thread::get_id();
    EXPECT_EQ(caller_only, c.on_calling_thread) << c.name;
  }
}

TEST(NativeSegmenter, FailuresOfTheNetworkAndOfWorkers) {
  struct Case {
    const char* name;
    std::uint64_t windows;
    std::uint64_t processors;
    StandInNetwork::Hook hook;
    SegmentationError expected;
  };
  // The hook fires only when a batch starts exactly at the given window, so the number must be a
  // batch boundary: 4 with batches of 4, 5 with two batches of 5, 20 in the queue.
  auto fail_at = [](std::uint64_t window) -> StandInNetwork::Hook {
    return [window](std::uint64_t first) -> std::optional<std::string> {
      if (first == window) return "bad batch";
      return std::nullopt;
    };
  };
  // Throws either of two unrelated standard exception types. Both must come back as an error
  // value, since an exception escaping a thread's function would end the process.
  auto throw_at = [](std::uint64_t window, bool out_of_memory) -> StandInNetwork::Hook {
    return [=](std::uint64_t first) -> std::optional<std::string> {
      if (first != window) return std::nullopt;
      if (out_of_memory) throw std::bad_alloc();
      throw std::runtime_error("stand-in broke");
    };
  };
  // An error returned by the network is reported with window 0, wherever the batch started: the
  // cases fail at windows 4, 5 and 20. Thrown exceptions carry the batch's first window instead,
  // except in queue mode.
  const SegmentationError bad{SegmentationError::InferenceFailed{0, "bad batch"}};
  auto panicked = [](std::uint64_t window) {
    return SegmentationError{SegmentationError::InferenceFailed{window, "native window worker panicked"}};
  };
  const std::vector<Case> cases = {
      {"network error on the caller", 10, 1, fail_at(4), bad},
      {"network error, one batch per thread", 10, 2, fail_at(5), bad},
      {"network error in queue mode", 40, 2, fail_at(20), bad},
      {"throw on the caller: its batch's first window", 10, 1, throw_at(8, false), panicked(8)},
      {"throw, one batch per thread: t x b", 10, 2, throw_at(5, true), panicked(5)},
      {"throw in queue mode: window 0", 40, 2, throw_at(36, false), panicked(0)},
  };
  for (const auto& c : cases) {
    auto network = std::make_shared<StandInNetwork>(StandInNetwork::ClassOf{}, c.hook);
    const NativeSegmenter segmenter{network, "m.onnx", c.processors};
    auto turns = segmenter.segment(positions(c.windows * kHop));
    ASSERT_FALSE(turns.has_value()) << c.name;
    EXPECT_EQ(turns.error(), c.expected) << c.name << ": " << turns.error().display();
    // The case is picked out by its name, so this string and the one in the table must stay the
    // same.
    if (std::string(c.name) == "network error in queue mode") {
      // the other worker went on: more batches were inferred than the failing worker reached
      EXPECT_GT(network->calls().size(), 1u) << c.name;
    }
  }
}

// Answers whose frames differ by batch, or that hold no frames, or too few values.
class ShapeNetwork final : public WindowNetwork {
 public:
  explicit ShapeNetwork(std::function<WindowLogits(std::uint64_t first, std::uint64_t windows)> make)
      : make_(std::move(make)) {}
  std::expected<WindowLogits, std::string> forward(std::span<const float> samples, std::uint64_t windows,
                                                   std::uint64_t) const override {
    return make_(static_cast<std::uint64_t>(samples[0]) / kHop, windows);
  }

 private:
  std::function<WindowLogits(std::uint64_t, std::uint64_t)> make_;
};

TEST(NativeSegmenter, CollectionChecks) {
  auto logits = [](std::uint64_t windows, std::uint64_t frames, std::uint64_t short_by = 0) {
    // short_by trims values from the end of the batch, so only its last window comes up short.
    return WindowLogits{std::vector<float>(windows * frames * 7 - short_by, 0.0f), frames};
  };
  struct Case {
    const char* name;
    std::function<WindowLogits(std::uint64_t, std::uint64_t)> make;
    std::vector<std::uint64_t> shape;
  };
  // Ten windows on two processors make batches of five starting at windows 0 and 5. Differing
  // frames are reported with the shape of the second batch, missing frames with all ten windows.
  // In the last case the final window keeps 10 x 7 - 3 = 67 values, and that count alone is
  // reported.
  const std::vector<Case> cases = {
      {"frames differ between batches",
       [&](std::uint64_t first, std::uint64_t n) { return logits(n, first == 0 ? 10 : 12); }, {5, 12, 7}},
      {"no frames", [&](std::uint64_t, std::uint64_t n) { return logits(n, 0); }, {10, 0, 7}},
      {"a window short of values", [&](std::uint64_t first, std::uint64_t n) { return logits(n, 10, first == 5 ? 3 : 0); },
       {67}},
  };
  for (const auto& c : cases) {
    const NativeSegmenter segmenter{std::make_shared<ShapeNetwork>(c.make), "m.onnx", 2};
    auto turns = segmenter.segment(positions(10 * kHop));
    ASSERT_FALSE(turns.has_value()) << c.name;
    EXPECT_EQ(turns.error(), (SegmentationError{SegmentationError::InvalidOutputShape{c.shape}})) << c.name;
  }
}

// Two speakers alternating every 3 s over 22 s; each window names them by its own local numbers.
TEST(NativeSegmenter, RealignsWindowsWhoseLocalSpeakersWerePermuted) {
  // local[window][speaker] is the slot a window uses for that speaker; each row is a permutation
  // of 0 to 2. There are eleven rows because 22 s at a 2 s hop give eleven windows. Window 0 keeps
  // the natural order, and the expected speaker numbers follow from it.
  const std::vector<std::array<std::uint8_t, 3>> local = {
      {0, 1, 2}, {1, 0, 2}, {2, 1, 0}, {0, 2, 1}, {1, 2, 0}, {2, 0, 1}, {1, 0, 2}, {0, 2, 1}, {2, 1, 0}, {1, 2, 0},
      {2, 0, 1}};
  auto speaker_at = [](double t) -> int { return t >= 22.0 ? -1 : static_cast<int>(t / 3.0) % 2; };
  auto class_of = [&](std::uint64_t window, std::uint64_t frame) -> std::size_t {
    // The time at the middle of the frame: the window's start plus its share of the 10 s window.
    const double t = window * 2.0 + (frame + 0.5) * 10.0 / kFrames;
    const int who = speaker_at(t);
    // Class 0 is silence and classes 1 to 3 are single slots, hence the added one. In window 1
    // speaker 0 has slot 1 and so becomes class 2.
    return who < 0 ? 0 : local[window][who] + 1u;
  };
  // The counts give different batches for the eleven windows: fours on the caller, then 6 and 5,
  // then five pairs and a single one. The turns must not depend on that split.
  for (std::uint64_t processors : {1u, 2u, 8u}) {
    const NativeSegmenter segmenter{std::make_shared<StandInNetwork>(class_of), "m.onnx", processors};
    auto turns = segmenter.segment(positions(22 * 16000));
    ASSERT_TRUE(turns.has_value()) << turns.error().display();
    // Turns of 3 s fill 22 s with seven whole ones and a last one from 21 s to 22 s.
    ASSERT_EQ(turns->size(), 8u) << "processors " << processors;
    for (std::size_t i = 0; i < turns->size(); ++i) {
      const SpeechTurn& turn = (*turns)[i];
      EXPECT_EQ(turn.local_speaker, i % 2) << i;
      EXPECT_EQ(turn.overlapped, 0) << i;
      // The tolerance of 0.05 s is about three frames, since boundaries can only fall on the frame
      // grid.
      EXPECT_NEAR(turn.start, 3.0 * i, 0.05) << i;
      EXPECT_NEAR(turn.end, std::min(3.0 * (i + 1), 22.0), 0.05) << i;
    }
    // the last window's nominal end lies at 30 s; no turn claims speech after the audio's end
    EXPECT_EQ(turns->back().end, 22.0);
  }
  // Without alignment the same outputs scatter the two speakers over all three slots.
  SegmenterConfig unaligned;
  // Zero switches the re-alignment off, so each window's own slot numbers go straight into the
  // result.
  unaligned.max_local_speakers = 0;
  const NativeSegmenter segmenter{std::make_shared<StandInNetwork>(class_of), "m.onnx", 2, unaligned};
  const std::vector<float> samples = positions(22 * 16000);
  const auto scattered = segmenter.segment(samples);
  ASSERT_TRUE(scattered.has_value());
  std::set<std::uint8_t> slots;
  for (const auto& turn : *scattered) slots.insert(turn.local_speaker);
  EXPECT_EQ(slots.size(), 3u);
}

TEST(NativeSegmenter, TurnsEndWithTheAudio) {
  // Speech everywhere, also in the zero-padded tail: turns stop at the last sample.
  const NativeSegmenter segmenter{std::make_shared<StandInNetwork>([](auto, auto) { return 1u; }), "m.onnx", 1};
  // 40000 samples are 2.5 s and give two windows, the second starting at 2 s. Both run far past
  // the audio, yet their speech must join into a single turn cut at 2.5 s.
  auto turns = segmenter.segment(positions(40000));
  ASSERT_TRUE(turns.has_value());
  ASSERT_EQ(turns->size(), 1u);
  EXPECT_EQ((*turns)[0].start, 0.0);
  EXPECT_EQ((*turns)[0].end, 2.5);
}

// ---- aggregation on hand-made outputs ----

WindowOutput window_of(float start_s, std::vector<std::size_t> classes, float length_s = 10.0f) {
  // The frames divide the window's length evenly, so ten classes over the default 10 s last 1 s
  // each.
  WindowOutput w;
  w.frames = classes.size();
  w.start_s = start_s;
  w.end_s = start_s + length_s;
  w.logits.resize(classes.size() * 7);
  for (std::size_t f = 0; f < classes.size(); ++f) put_class(&w.logits[f * 7], classes[f]);
  return w;
}

TEST(DecodeAndAggregate, EdgeCases) {
  const DecodeParams params;
  // No windows at all is a success with no turns, not an error.
  EXPECT_TRUE(decode_and_aggregate(params, {}).value().empty());

  WindowOutput equal;
  equal.frames = 4;
  equal.end_s = 4;
  equal.logits.assign(28, 0.5f);
  EXPECT_TRUE(decode_and_aggregate(params, std::vector{equal}).value().empty()) << "seven equal logits: no speech";

  WindowOutput wrong = equal;
  // Leaves 27 values where 4 frames need 28; the error reports that flat count because the values
  // no longer fit the frame layout.
  wrong.logits.pop_back();
  EXPECT_EQ(decode_and_aggregate(params, std::vector{wrong}).error(),
            (SegmentationError{SegmentationError::InvalidOutputShape{{27}}}));

  // One window of 10 frames (1 s each): slot 0 alone, then overlapped with slot 1, then nobody.
  auto turns = decode_and_aggregate(params, std::vector{window_of(0, {1, 1, 1, 4, 4, 0, 0, 0, 0, 0})}).value();
  ASSERT_EQ(turns.size(), 3u);
  // Slot 0 speaks without a break from 0 s to 5 s, but its turn is split at 3 s, where the
  // overlapped flag changes. The confidence is copied from the result, so this comparison leaves
  // it out.
  EXPECT_EQ(turns[0], (SpeechTurn{0.0, 3.0, turns[0].confidence, 0, 0}));
  EXPECT_EQ(turns[1], (SpeechTurn{3.0, 5.0, turns[1].confidence, 0, 1}));
  EXPECT_EQ(turns[2], (SpeechTurn{3.0, 5.0, turns[2].confidence, 1, 1}));
  // The confidence is the probability of the winning class. Adding the two pair classes that also
  // contain slot 0 would give about 0.933.
  EXPECT_NEAR(turns[0].confidence, 0.9f, 1e-5f);

  // min_turn_s drops the 2 s runs and keeps the 3 s one
  DecodeParams strict;
  // The limit applies to each turn after the split at overlaps, so slot 0's stretch from 3 s to 5
  // s is dropped although it directly continues a longer one.
  strict.min_turn_s = 2.5f;
  EXPECT_EQ(decode_and_aggregate(strict, std::vector{window_of(0, {1, 1, 1, 4, 4, 0, 0, 0, 0, 0})}).value().size(), 1u);

  // A frame no window covers ends every open run: windows [0, 4) and [6, 10) with speech throughout.
  auto gap = decode_and_aggregate(params, std::vector{window_of(0, {1, 1, 1, 1}, 4), window_of(6, {1, 1, 1, 1}, 4)})
                 .value();
  ASSERT_EQ(gap.size(), 2u);
  EXPECT_EQ(gap[0].end, 4.0);
  EXPECT_EQ(gap[1].start, 6.0);
}

TEST(DecodeAndAggregate, FewActiveRowsKeepTheIdentity) {
  // Window 0: slots 0 and 1 talk. Window 1 overlaps it where only its local 1 talks: no re-alignment, so its
  // speaker stays on slot 1 although window 0 heard slot 0 there.
  auto w0 = window_of(0, {1, 1, 2, 2, 1, 1, 1, 1, 1, 1});
  auto w1 = window_of(5, {2, 2, 2, 2, 2, 0, 0, 0, 0, 0});
  auto turns = decode_and_aggregate(DecodeParams{}, std::vector{w0, w1}).value();
  bool slot1_after_10 = false;
  // Window 0 has slot 1 only from 2 s to 4 s, so a slot 1 turn ending after 9.5 s can come only
  // from window 1 keeping its own numbering.
  for (const auto& t : turns) slot1_after_10 = slot1_after_10 || (t.local_speaker == 1 && t.end > 9.5);
  EXPECT_TRUE(slot1_after_10);
}

TEST(DecodeAndAggregate, Binarize) {
  // Frame marginals: slot 0 {0.9 .. }, and a frame where all three slots pass: only the two largest remain.
  WindowOutput w;
  w.frames = 2;
  w.end_s = 2;
  w.logits.resize(14);
  // Class 1 is slot 0 alone, and the pair classes 4 and 5 add 0.01 each, so slot 0 has a marginal
  // of 0.92 while slots 1 and 2 stay at 0.03.
  const float first[7] = {0.05f, 0.9f, 0.01f, 0.01f, 0.01f, 0.01f, 0.01f};
  const float second[7] = {0.0f, 0.0f, 0.0f, 0.0f, 0.35f, 0.3f, 0.35f};  // marginals 0.65, 0.7, 0.65
  for (int k = 0; k < 7; ++k) {
    w.logits[k] = std::log(first[k]);
    // The zeros in the second row become minus infinity here, so the decoder also has to cope with
    // logits that are not finite.
    w.logits[7 + k] = std::log(second[k]);
  }
  DecodeParams params;
  params.binarize = BinarizeConfig{0.5f, 0.5f, 0.0f, 0.0f};
  auto turns = decode_and_aggregate(params, std::vector{w}).value();
  // Slot 0 passes in both frames but gives two turns, because the second frame is overlapped and
  // the first is not.
  ASSERT_EQ(turns.size(), 3u);
  EXPECT_EQ(turns[0].local_speaker, 0);
  EXPECT_EQ(turns[0].overlapped, 0);
  EXPECT_EQ(turns[0].end, 1.0);
  // second frame: slots 1 (0.7) and the first of the equal 0.65s in slot order, 0
  EXPECT_EQ(turns[1], (SpeechTurn{1.0, 2.0, turns[1].confidence, 0, 1}));
  EXPECT_EQ(turns[2], (SpeechTurn{1.0, 2.0, turns[2].confidence, 1, 1}));
}

TEST(Powerset, SetsAndFrameLookup) {
  struct Case {
    std::vector<std::uint8_t> ids;
    ActiveSet set;
  };
  // A count of 3 with zeroed ids marks a list the powerset cannot express: a repeated id, an id
  // above 2, or three speakers. Valid pairs are stored in ascending order, so {2, 0} becomes {0,
  // 2}.
  const std::vector<Case> cases = {
      {{}, {0, {0, 0}}}, {{2}, {1, {2, 0}}}, {{3}, {3, {0, 0}}}, {{2, 0}, {2, {0, 2}}},
      {{1, 1}, {3, {0, 0}}}, {{0, 3}, {3, {0, 0}}}, {{0, 1, 2}, {3, {0, 0}}},
  };
  for (const auto& c : cases) EXPECT_EQ(active_set_from_ids(c.ids), c.set);
  // A round trip through all seven classes, which holds only if the two mappings are exact
  // inverses.
  for (std::size_t k = 0; k < 7; ++k) EXPECT_EQ(class_index_of(powerset_class_set(k)), k);

  WindowOutput w;
  w.frames = 10;
  w.start_s = 2;
  w.end_s = 12;
  EXPECT_EQ(window_frame_at(w, 1.9f), std::nullopt);
  EXPECT_EQ(window_frame_at(w, 2.0f), 0u);
  // Ten frames over 10 s last 1 s each, so 5.5 s is 3.5 s into the window and falls in frame 3.
  EXPECT_EQ(window_frame_at(w, 5.5f), 3u);
  // The window's end still counts as inside; the computed index of 10 is held to the last frame,
  // 9.
  EXPECT_EQ(window_frame_at(w, 12.0f), 9u);
  EXPECT_EQ(window_frame_at(w, 12.1f), std::nullopt);
  // With no frames there is nothing to look up, even for a time inside the window.
  w.frames = 0;
  EXPECT_EQ(window_frame_at(w, 5.0f), std::nullopt);
}

}  // namespace
}  // namespace tessarine

namespace tessarine {
namespace {

TEST(NativeSegmenterModel, LoadsAGeneratedFileAndRunsTwiceAlike) {
  testing::TempDir dir;
  const auto model = tessarine_kernels::test::make_segmentation_model({.int8 = true, .seed = 5});
  const auto path = dir.write("powerset_int8.onnx", model.bytes);
  auto segmenter = NativeSegmenter::load(path, 2);
  ASSERT_TRUE(segmenter.has_value()) << segmenter.error().display();
  const auto audio = tessarine_kernels::test::test_waveform(12 * 16000, 3);
  auto first = (*segmenter)->segment(audio);
  ASSERT_TRUE(first.has_value()) << first.error().display();
  // The results must be exactly equal, confidences included, although the six windows are shared
  // between two threads.
  EXPECT_EQ((*segmenter)->segment(audio), first);
  // The last window starts at 10 s and reaches past the audio, so this also checks that turns are
  // cut at 12 s with a real network.
  for (const auto& turn : *first) EXPECT_LE(turn.end, 12.0);

  auto missing = NativeSegmenter::load(dir / "none.onnx");
  ASSERT_FALSE(missing.has_value());
  const auto* io = std::get_if<SegmentationError::ModelIo>(&missing.error().value);
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->path, dir / "none.onnx");
}

}  // namespace
}  // namespace tessarine
