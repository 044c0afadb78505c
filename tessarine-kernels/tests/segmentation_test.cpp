// The segmentation network end to end on generated files: input checks and load failures with their
// exact texts, the f32 twin against the double reference, the int8 file against its twin, and
// determinism across calls, batches and threads, on every instruction-set path this processor runs.
#include <gtest/gtest.h>

#include <cmath>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/isa_cap.h"
#include "support/onnx_writer.h"
#include "support/segmentation_model.h"
#include "tessarine_kernels/segmentation.h"

namespace tk = tessarine_kernels;
using namespace tessarine_kernels::test;

namespace {

// One generated file per fixture, loaded once for the whole suite.
class SegmentationFiles : public ::testing::Test {
 protected:
  // Both files come from seed 5, so they can be compared with each other as well as with the
  // reference. The order matters: the directory must exist before the files are written, and the
  // files before they are loaded. SegmentationPath inherits this function, so GoogleTest runs it
  // again for that suite and the shared pointers are assigned afresh.
  static void SetUpTestSuite() {
    twin_ = new GeneratedModel(make_segmentation_model({.int8 = false, .seed = 5}));
    int8_ = new GeneratedModel(make_segmentation_model({.int8 = true, .seed = 5}));
    dir_ = new TempDir;
    write_file(dir_->path() / "twin.onnx", twin_->bytes);
    write_file(dir_->path() / "int8.onnx", int8_->bytes);
    twin_model_ = new tk::PowersetModel(*tk::load_powerset_model(dir_->path() / "twin.onnx"));
    int8_model_ = new tk::PowersetModel(*tk::load_powerset_model(dir_->path() / "int8.onnx"));
  }
  // The models go first and the directory they were loaded from goes last.
  static void TearDownTestSuite() {
    delete twin_model_;
    delete int8_model_;
    delete twin_;
    delete int8_;
    delete dir_;
  }
  // These are static because the suite set-up and tear-down run without a fixture object; the
  // tests borrow the pointers and must not delete them.
  static inline GeneratedModel* twin_ = nullptr;
  static inline GeneratedModel* int8_ = nullptr;
  static inline TempDir* dir_ = nullptr;
  static inline tk::PowersetModel* twin_model_ = nullptr;
  static inline tk::PowersetModel* int8_model_ = nullptr;
};

// Lays n windows of t samples end to end, so window i starts at i * t. Window i depends only on i
// and t, which lets a smaller batch be cut from a larger one.
std::vector<float> windows(std::size_t n, std::size_t t) {
  std::vector<float> out;
  for (std::size_t i = 0; i < n; ++i) {
    const std::vector<float> w = test_waveform(t, static_cast<std::uint32_t>(i + 1));
    out.insert(out.end(), w.begin(), w.end());
  }
  return out;
}

// The suite's files loaded again under each path's cap (loading prepares what that path reads).
class SegmentationPath : public SegmentationFiles, public ::testing::WithParamInterface<tk::IsaLevel> {
 protected:
  // GoogleTest calls this after the fixture is constructed, so cap_ is already in force when the
  // two files are loaded.
  void SetUp() override {
    twin_here_ = std::make_unique<tk::PowersetModel>(*tk::load_powerset_model(dir_->path() / "twin.onnx"));
    int8_here_ = std::make_unique<tk::PowersetModel>(*tk::load_powerset_model(dir_->path() / "int8.onnx"));
  }
  // Declared before the models so that it outlives them: members are destroyed in reverse order,
  // and the cap is lifted only once both models are gone.
  ScopedIsaCap cap_{GetParam()};
  std::unique_ptr<tk::PowersetModel> twin_here_;
  std::unique_ptr<tk::PowersetModel> int8_here_;
};

// Each TEST_P of the fixture runs once for each level in the list, with the level's name in the
// test name.
INSTANTIATE_TEST_SUITE_P(Paths, SegmentationPath, ::testing::ValuesIn(available_isa_levels()),
                         isa_level_name<::testing::TestParamInfo<tk::IsaLevel>>);

TEST_F(SegmentationFiles, InputChecksGiveTheirTexts) {
  struct Case {
    std::size_t n, t, len;
    const char* text;
  };
  // The lengths sit on the edges: 1250 is one below the minimum, and 2 * 1251 - 1 = 2501 is one
  // sample short of two windows. With n=0 or t=0 the length does equal n * t, yet the shape text
  // is expected. The t=0 case also fixes the order of the checks, since zero samples would be too
  // short as well.
  const Case cases[] = {
      {1, 1250, 1250, "waveform too short for SincNet: T=1250 (need >= 1251)"},
      {2, 1251, 2 * 1251 - 1, "waveform batch must be N×1×T (got n=2, t=1251, len=2501)"},
      {0, 1251, 0, "waveform batch must be N×1×T (got n=0, t=1251, len=0)"},
      {1, 0, 0, "waveform batch must be N×1×T (got n=1, t=0, len=0)"},
      {2, 100, 200, "waveform too short for SincNet: T=100 (need >= 1251)"},
  };
  for (const Case& c : cases) {
    // The buffer takes its size from len rather than n * t, so a case can pass a length that
    // disagrees with its shape.
    const std::vector<float> samples(c.len, 0.1f);
    auto out = tk::segmentation_forward(*twin_model_, samples, c.n, c.t);
    ASSERT_FALSE(out.has_value()) << c.text;
    EXPECT_EQ(out.error().text(), c.text);
  }
}

// Counts do not scale with length: ten times 16000 samples gives 589 frames, not 560. The shortest
// accepted window gives exactly one.
TEST_F(SegmentationFiles, FrameCountsFollowTheFront) {
  EXPECT_EQ(tk::segmentation_frames(1251), 1u);
  EXPECT_EQ(tk::segmentation_frames(16000), 56u);
  EXPECT_EQ(tk::segmentation_frames(160000), 589u);
}

TEST(SegmentationLoad, BrokenFilesFailWithTheFirstProblem) {
  struct Case {
    SegmentationFixture fixture;
    const char* text;
  };
  // A missing weight is reported with the empty shape, just like one stored without dimensions.
  // That is why the last case reads "has shape [], expected []": the scale is a scalar, and its
  // absence is the failure.
  const Case cases[] = {
      // The linear layers load last: every earlier part was read without complaint.
      {{.omit = {"linear.1.bias"}}, "weight linear.1.bias missing or has shape [], expected [128]"},
      {{.omit = {"linear.1.bias", "sincnet.norm1d.2.bias"}},
       "weight sincnet.norm1d.2.bias missing or has shape [], expected [60]"},
      // The LSTM layers load before the front.
      {{.omit = {"sincnet.norm1d.0.weight", "onnx::LSTM_913"}},
       "weight onnx::LSTM_913 missing or has shape [], expected [2, 512, 256]"},
      {{.dims_override = {{"onnx::LSTM_785", {2, 512, 64}}}},
       "weight onnx::LSTM_785 missing or has shape [2, 512, 64], expected [2, 512, 128]"},
      {{.dims_override = {{"ortshared_1_1_1_1_token_110", {}}}},
       "weight ortshared_1_1_1_1_token_110 missing or has shape [], expected [1]"},
      {{.dims_override = {{"ortshared_1_1_7_0_token_109", {8}}}},
       "weight ortshared_1_1_7_0_token_109 missing or has shape [8], expected [7]"},
      {{.omit = {"onnx::MatMul_917"}}, "weight onnx::MatMul_917 missing or has shape [], expected [128, 7]"},
      {{.int8 = true, .omit = {"onnx::MatMul_916_scale"}},
       "weight onnx::MatMul_916_scale missing or has shape [], expected []"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    write_file(dir.path() / "broken.onnx", make_segmentation_model(c.fixture).bytes);
    auto model = tk::load_powerset_model(dir.path() / "broken.onnx");
    ASSERT_FALSE(model.has_value()) << c.text;
    EXPECT_EQ(model.error().text(), c.text);
  }
  // For an absent file and for unreadable content only the error kind is checked, so the wording
  // of those two errors is not fixed here.
  auto missing = tk::load_powerset_model(dir.path() / "absent.onnx");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, tk::KernelErrorKind::Io);
  write_file(dir.path() / "garbage.onnx", std::string("\x3a\xff\xff\xff", 4));
  auto garbage = tk::load_powerset_model(dir.path() / "garbage.onnx");
  ASSERT_FALSE(garbage.has_value());
  EXPECT_EQ(garbage.error().kind, tk::KernelErrorKind::Format);
}

// Every output within 1e-4 of the reference, relative to the largest magnitude of its block.
void expect_matches_reference(const std::vector<float>& out, const std::vector<double>& ref, std::size_t offset,
                              const char* what) {
  // The reference covers one window while out holds the whole batch, hence the offset. The
  // tolerance scales with the peak: a peak of 8 allows a difference of 0.0008, for small values in
  // the block too.
  double peak = 0.0;
  for (double v : ref) peak = std::max(peak, std::fabs(v));
  double worst = 0.0;
  for (std::size_t i = 0; i < ref.size(); ++i) worst = std::max(worst, std::fabs(out[offset + i] - ref[i]));
  EXPECT_LE(worst, 1e-4 * peak) << what << ": worst difference " << worst << " against peak " << peak;
}

// Two windows of t samples, alone and as a batch of two, against the double reference of `twin`.
void expect_twin_matches_reference(const tk::PowersetModel& model, const GeneratedModel& twin, std::size_t t) {
  const std::vector<float> samples = windows(2, t);
  std::vector<std::vector<double>> ref;
  // Each window gets its own reference run, so the batch of two also shows that neighbouring
  // windows do not affect each other.
  for (std::size_t i = 0; i < 2; ++i) ref.push_back(reference_segmentation(twin.weights, samples.data() + i * t, t));
  const std::size_t frames = ref[0].size() / tk::kPowersetClasses;
  for (const std::size_t n : {std::size_t{1}, std::size_t{2}}) {
    auto out = tk::segmentation_forward(model, std::span(samples).first(n * t), n, t);
    // The checks on success and size come before any indexing into the output. A failed ASSERT
    // leaves only this helper, and the calling test carries on.
    ASSERT_TRUE(out.has_value()) << out.error().text();
    ASSERT_EQ(out->frames, frames);
    ASSERT_EQ(out->log_probs.size(), n * frames * tk::kPowersetClasses);
    for (std::size_t i = 0; i < n; ++i) {
      const std::string what = "T=" + std::to_string(t) + " N=" + std::to_string(n) + " window " + std::to_string(i);
      // Window i starts after i whole blocks: at t=16000 with 56 frames of 7 classes, window 1
      // begins at 392.
      expect_matches_reference(out->log_probs, ref[i], i * frames * tk::kPowersetClasses, what.c_str());
    }
  }
  // The expected frame count above is taken from the reference itself, so this fixed number
  // catches an error that both sides share.
  if (t == 160000) {
    EXPECT_EQ(frames, 589u);
  }
}

TEST_F(SegmentationFiles, TwinMatchesTheDoubleReference) {
  expect_twin_matches_reference(*twin_model_, *twin_, 160000);
}

TEST_P(SegmentationPath, TwinMatchesTheDoubleReference) {
  // 1251 is the shortest accepted window and leaves a single frame, so each path also meets a
  // sequence of length one.
  for (const std::size_t t : {std::size_t{1251}, std::size_t{16000}}) expect_twin_matches_reference(*twin_here_, *twin_, t);
}

TEST_F(SegmentationFiles, Int8FileAgreesWithItsTwinOnProbabilities) {
  const std::size_t t = 160000;
  const std::vector<float> samples = windows(2, t);
  auto q = tk::segmentation_forward(*int8_model_, samples, 2, t);
  auto f = tk::segmentation_forward(*twin_model_, samples, 2, t);
  ASSERT_TRUE(q && f);
  // Cosine similarity over all probabilities of both windows. The exponential comes first so that
  // very unlikely classes, whose logarithms can differ widely, carry little weight. The bound is
  // tight: (0.9, 0.1) against (0.8, 0.2) gives 0.74 / sqrt(0.82 * 0.68), about 0.991, and would
  // fail.
  double dot = 0.0, qq = 0.0, ff = 0.0;
  for (std::size_t i = 0; i < q->log_probs.size(); ++i) {
    const double a = std::exp(q->log_probs[i]), b = std::exp(f->log_probs[i]);
    dot += a * b, qq += a * a, ff += b * b;
  }
  EXPECT_GT(dot / std::sqrt(qq * ff), 0.999);
  // Without these checks the comparison could pass with both models running as plain floats.
  EXPECT_TRUE(int8_model_->lstm[0].has_int8());
  EXPECT_TRUE(int8_model_->classifier.has_int8());
  EXPECT_FALSE(twin_model_->lstm[0].has_int8());
}

TEST_F(SegmentationFiles, RowsAreLogDistributions) {
  const std::vector<float> samples = windows(1, 16000);
  for (const tk::PowersetModel* model : {twin_model_, int8_model_}) {
    auto out = tk::segmentation_forward(*model, samples, 1, 16000);
    ASSERT_TRUE(out.has_value());
    for (std::size_t r = 0; r < out->frames; ++r) {
      double sum = 0.0;
      // Starts at minus infinity because log probabilities are at most zero; a start at 0 would
      // hide the real maximum.
      float largest = -INFINITY;
      for (std::size_t c = 0; c < tk::kPowersetClasses; ++c) {
        sum += std::exp(out->log_probs[r * 7 + c]);
        largest = std::max(largest, out->log_probs[r * 7 + c]);
      }
      EXPECT_NEAR(sum, 1.0, 1e-5);
      EXPECT_LE(largest, 0.0f);
    }
  }
}

TEST_P(SegmentationPath, RepeatedBatchedAndThreadedCallsAgree) {
  const std::size_t t = 16000;
  const std::vector<float> batch = windows(6, t);
  for (const tk::PowersetModel* model : {twin_here_.get(), int8_here_.get()}) {
    const char* what = model == twin_here_.get() ? "f32" : "int8";
    auto first = tk::segmentation_forward(*model, batch, 6, t);
    auto again = tk::segmentation_forward(*model, batch, 6, t);
    ASSERT_TRUE(first && again);
    EXPECT_EQ(first->log_probs, again->log_probs) << what;

    // Every window alone, and inside batches of 2 to 5, gives the bits of its place in the batch of 6.
    const std::size_t block = first->log_probs.size() / 6;
    for (std::size_t n = 1; n <= 5; ++n) {
      // Batches of one size do not overlap, and a remainder is left out: n=4 compares windows 0 to
      // 3 only, while n=1, 2 and 3 cover all six.
      for (std::size_t from = 0; from + n <= 6; from += n) {
        auto part = tk::segmentation_forward(*model, std::span(batch).subspan(from * t, n * t), n, t);
        ASSERT_TRUE(part.has_value());
        for (std::size_t i = 0; i < n * block; ++i) {
          // Equality is exact, with no tolerance. For n=2 and from=2, i = block is the first value
          // of window 3 in the full batch.
          ASSERT_EQ(part->log_probs[i], first->log_probs[from * block + i])
              << what << ": window " << from + i / block << " in a batch of " << n;
        }
      }
    }

    // Sized before the threads start, and each thread writes only its own element, so no lock is
    // needed.
    std::vector<std::vector<float>> results(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < results.size(); ++i) {
      // The index is captured by value because the loop changes it while threads run; the rest is
      // captured by reference and stays alive until the joins.
      threads.emplace_back([&, i] {
        auto out = tk::segmentation_forward(*model, batch, 6, t);
        // A failed call leaves its element empty, which then fails the comparison after the joins.
        if (out) results[i] = std::move(out->log_probs);
      });
    }
    for (auto& th : threads) th.join();
    for (const auto& r : results) EXPECT_EQ(r, first->log_probs) << what;
  }
}

// The plain-loop path sends its front's products to the matrix library; calls from several threads at once,
// the first ones on a model among them, must give the bits of one call alone, every time.
TEST_F(SegmentationFiles, PortablePathOnSeveralThreadsGivesOneResultEveryRound) {
  // Set before the loads below, since loading prepares the data for the path in force.
  ScopedIsaCap cap(tk::IsaLevel::Portable);
  const std::size_t t = 16000, n = 2;
  const std::vector<float> batch = windows(n, t);
  for (const char* file : {"twin.onnx", "int8.onnx"}) {
    // Loaded anew for each file and not called before the threads start, so their calls are the
    // first this model sees.
    const tk::PowersetModel model = *tk::load_powerset_model(dir_->path() / file);
    constexpr std::size_t kThreads = 8, kRounds = 4;
    std::vector<std::vector<std::vector<float>>> results(kThreads);
    // The count must equal the number of threads that arrive; with fewer arrivals they would all
    // wait forever.
    std::latch start(kThreads);  // the first calls on the model meet
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        for (std::size_t round = 0; round < kRounds; ++round) {
          auto out = tk::segmentation_forward(model, batch, n, t);
          // A failed call still stores an empty entry, so the round numbers stay aligned and the
          // comparison reports it.
          results[i].push_back(out ? std::move(out->log_probs) : std::vector<float>{});
        }
      });
    }
    for (auto& th : threads) th.join();
    // The single call runs after the joins; made earlier, it would take the place of the
    // concurrent first calls.
    auto alone = tk::segmentation_forward(model, batch, n, t);
    ASSERT_TRUE(alone.has_value()) << file;
    for (std::size_t i = 0; i < kThreads; ++i) {
      for (std::size_t round = 0; round < kRounds; ++round) {
        ASSERT_EQ(results[i][round], alone->log_probs) << file << ": thread " << i << ", round " << round;
      }
    }
  }
}

TEST(SegmentationLogSoftmax, NanRowsStayNanAndMaximumSkipsNan) {
  // Two rows of seven, the second with one NaN. Softmax divides by the row's sum, so that NaN must
  // reach all seven outputs of its row, while the first row must still sum to 1.
  std::vector<float> rows = {1, 2, 3, 4, 5, 6, 7, NAN, 0, 0, 0, 0, 0, 0};
  tk::log_softmax_rows(rows);
  double sum = 0.0;
  for (int c = 0; c < 7; ++c) sum += std::exp(rows[c]);
  EXPECT_NEAR(sum, 1.0, 1e-6);
  for (int c = 7; c < 14; ++c) EXPECT_TRUE(std::isnan(rows[c]));
}

}  // namespace
