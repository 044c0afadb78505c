// The filterbank against a direct double-precision evaluation of its steps, its filter layout, frame counts and
// the configuration rules.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "tessarine/fbank.h"

namespace tessarine {
namespace {

// Compares the filterbank with a slow but plain evaluation of the same steps, then fixes filter
// spans, frame counts, scale behaviour and configuration messages. Tests share one default
// extractor, built on first use and read-only afterwards; value() throws if the default
// configuration is ever rejected. The reference borrows that extractor's filter weights, so
// agreement with it says nothing about the filters themselves, which have a test of their own.
const FbankExtractor& default_extractor() {
  static const FbankExtractor extractor = build_fbank_extractor(FbankConfig{}).value();
  return extractor;
}

// The fixed seed makes a clip repeatable with a given standard library; the normal distribution's
// algorithm may differ between libraries, so tests must not depend on exact sample values.
std::vector<float> noise(std::size_t n, unsigned seed, float scale = 0.3f) {
  std::mt19937 generator(seed);
  std::normal_distribution<float> normal(0.0f, scale);
  std::vector<float> out(n);
  for (auto& v : out) v = normal(generator);
  return out;
}

// The same steps in double precision with a plain DFT.
std::vector<double> reference_fbank(const std::vector<float>& clip) {
  const FbankExtractor& ex = default_extractor();
  // Written out and not read from the configuration, so a changed default makes the comparison
  // fail instead of moving both sides together.
  const std::size_t win = 400, hop = 160, n_fft = 512, mels = 80;
  std::vector<double> x(clip.begin(), clip.end());
  // Zero padding guarantees one whole frame. It also gives an empty clip a first sample to read
  // and keeps the unsigned subtraction in the frame count from wrapping.
  if (x.size() < win) x.resize(win, 0.0);
  std::vector<double> y(x.size());
  y[0] = x[0];
  // Runs over the whole clip before framing and reads the untouched x, so a frame's first sample
  // still depends on the sample just before that frame.
  for (std::size_t i = 1; i < x.size(); ++i) y[i] = x[i] - 0.97 * x[i - 1];
  // Only whole windows count: 4000 samples give 3600 / 160 = 22, plus 1, so 23 frames.
  const std::size_t frames = (y.size() - win) / hop + 1;
  std::vector<double> out(frames * mels);
  for (std::size_t t = 0; t < frames; ++t) {
    // A real signal has a mirrored spectrum, so 257 of the 512 bins are enough.
    std::vector<double> power(n_fft / 2 + 1);
    for (std::size_t k = 0; k < power.size(); ++k) {
      double re = 0, im = 0;
      // Stops at 400 although the transform length is 512: the other 112 inputs are zero padding
      // and add nothing.
      for (std::size_t i = 0; i < win; ++i) {
        const double w = 0.54 - 0.46 * std::cos(2 * std::numbers::pi * i / (win - 1));
        const double v = y[t * hop + i] * w;
        re += v * std::cos(2 * std::numbers::pi * k * i / n_fft);
        im -= v * std::sin(2 * std::numbers::pi * k * i / n_fft);
      }
      power[k] = re * re + im * im;
    }
    for (std::size_t b = 0; b < mels; ++b) {
      double s = 0;
      const auto& f = ex.filters[b];
      for (std::size_t j = 0; j < f.weights.size(); ++j) s += f.weights[j] * power[f.start_bin + j];
      // The floor keeps the logarithm finite when a band holds no energy, as in silence.
      out[t * mels + b] = std::log(std::max(s, 1e-10));
    }
  }
  // Subtracts each band's mean over time. With a single frame the mean is the value itself, which
  // is why one-frame clips come out as all zeros.
  for (std::size_t b = 0; b < mels; ++b) {
    double mean = 0;
    for (std::size_t t = 0; t < frames; ++t) mean += out[t * mels + b];
    mean /= frames;
    for (std::size_t t = 0; t < frames; ++t) out[t * mels + b] -= mean;
  }
  return out;
}

TEST(Fbank, MatchesADirectDoublePrecisionEvaluation) {
  const auto clip = noise(4000, 7);
  auto features = compute_fbank(default_extractor(), clip);
  ASSERT_TRUE(features.has_value());
  const auto expected = reference_fbank(clip);
  // The sizes must agree before the loop indexes both arrays.
  ASSERT_EQ(features->values.size(), expected.size());
  double worst = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) worst = std::max(worst, std::abs(features->values[i] - expected[i]));
  EXPECT_LT(worst, 1e-4);
}

TEST(Fbank, FilterSpansAndWindow) {
  const FbankExtractor& ex = default_extractor();
  ASSERT_EQ(ex.filters.size(), 80u);
  EXPECT_EQ(ex.filters.front().start_bin, 1u);
  const auto& last = ex.filters.back();
  // The last bin is inclusive, hence the minus one. At 16 kHz a bin is 31.25 Hz wide, so the
  // filters reach from bin 1 at 31.25 Hz to bin 243 at 7593.75 Hz.
  EXPECT_EQ(last.start_bin + last.weights.size() - 1, 243u);
  std::size_t widest = 0, narrowest = 1000;
  for (const auto& f : ex.filters) {
    widest = std::max(widest, f.weights.size());
    narrowest = std::min(narrowest, f.weights.size());
  }
  EXPECT_EQ(widest, 16u);
  EXPECT_EQ(narrowest, 1u);
  // Both ends equal 0.54 - 0.46 = 0.08 because the window is symmetric, dividing by 399; a
  // periodic window dividing by 400 would end slightly higher.
  EXPECT_FLOAT_EQ(ex.window.front(), 0.08f);
  EXPECT_FLOAT_EQ(ex.window.back(), 0.08f);
}

TEST(Fbank, FrameCountsAndDegenerateClips) {
  struct Case {
    const char* name;
    std::vector<float> clip;
    std::size_t frames;
    bool all_zero;
  };
  // The frame count steps at 400 + 160: 559 samples still give one frame and 560 give two. One
  // second gives 15600 / 160 = 97, plus 1, so 98. Silence has 17 frames yet is all zero, since
  // every frame holds the same floored value.
  const std::vector<Case> cases = {
      {"empty", {}, 1, true},
      {"399 samples padded", noise(399, 1), 1, true},
      {"400", noise(400, 2), 1, true},
      {"559: still one frame", noise(559, 3), 1, true},
      {"560", noise(560, 4), 2, false},
      {"one second", noise(16000, 5), 98, false},
      {"silence", std::vector<float>(3000, 0.0f), 17, true},
  };
  for (const auto& c : cases) {
    auto f = compute_fbank(default_extractor(), c.clip);
    ASSERT_TRUE(f.has_value()) << c.name;
    EXPECT_EQ(f->frames, c.frames) << c.name;
    // The count computed from a length alone must match what the extraction really yields,
    // including the padded short clips.
    EXPECT_EQ(fbank_frame_count(FbankConfig{}, c.clip.size()), c.frames) << c.name;
    EXPECT_EQ(f->values.size(), c.frames * 80) << c.name;
    bool zero = true;
    for (float v : f->values) zero = zero && v == 0.0f;
    EXPECT_EQ(zero, c.all_zero) << c.name;
  }
}

TEST(Fbank, TailBeyondTheLastFrameAndScaleDoNotMatter) {
  // Frame 98 ends at 97 * 160 + 400 = 15920. Another frame would need 160 more samples, so 159 is
  // the longest tail that is ignored.
  const auto clip = noise(15920 + 159, 9);  // 98 whole frames end at sample 15920
  const auto base = compute_fbank(default_extractor(), std::span<const float>(clip).first(15920)).value();
  // Exact equality is right here: the tail takes part in no frame, so not even rounding may
  // differ.
  EXPECT_EQ(compute_fbank(default_extractor(), clip).value().values, base.values);
  std::vector<float> louder = clip;
  // Four times the amplitude is 16 times the power, which adds log 16, about 2.77, to every
  // unfloored log energy; subtracting the mean removes it again.
  for (auto& v : louder) v *= 4.0f;
  const auto scaled = compute_fbank(default_extractor(), louder).value();
  for (std::size_t i = 0; i < base.values.size(); ++i) {
    EXPECT_NEAR(scaled.values[i], base.values[i], 1e-3f);
  }
}

TEST(Fbank, ConfigurationRulesInOrder) {
  struct Case {
    const char* name;
    FbankConfig config;
    std::string rule;
  };
  // Starts from the default configuration, so a row breaks only what its lambda changes.
  auto with = [](auto change) {
    FbankConfig c;
    change(c);
    return c;
  };
  // The first row breaks two rules at once and expects the sample rate message, which fixes that
  // this check comes before the one on n_fft.
  const std::vector<Case> cases = {
      {"sample rate", with([](FbankConfig& c) { c.sample_rate = 0; c.n_fft = 0; }), "FbankConfig::sample_rate must be > 0"},
      {"n_fft", with([](FbankConfig& c) { c.n_fft = 0; }), "FbankConfig::n_fft must be > 0"},
      {"win_length", with([](FbankConfig& c) { c.win_length = 0; }), "FbankConfig::win_length must be > 0"},
      {"hop_length", with([](FbankConfig& c) { c.hop_length = 0; }), "FbankConfig::hop_length must be > 0"},
      {"window beyond the FFT", with([](FbankConfig& c) { c.win_length = 513; }),
       "FbankConfig::win_length (513) must be <= n_fft (512)"},
      {"n_mels", with([](FbankConfig& c) { c.n_mels = 0; }), "FbankConfig::n_mels must be > 0"},
      {"f_min NaN", with([](FbankConfig& c) { c.f_min = NAN; }), "FbankConfig::f_min must be finite and non-negative"},
      {"f_min negative", with([](FbankConfig& c) { c.f_min = -1; }), "FbankConfig::f_min must be finite and non-negative"},
      {"f_max below f_min", with([](FbankConfig& c) { c.f_max = 10; }),
       "FbankConfig::f_max must be finite and greater than f_min (20)"},
      {"f_max infinite", with([](FbankConfig& c) { c.f_max = INFINITY; }),
       "FbankConfig::f_max must be finite and greater than f_min (20)"},
  };
  for (const auto& c : cases) {
    auto built = build_fbank_extractor(c.config);
    // Must stop the test, because error() may not be read from a result that holds a value.
    ASSERT_FALSE(built.has_value()) << c.name;
    EXPECT_EQ(built.error().display(), "invalid fbank config: " + c.rule) << c.name;
  }
  // The limit itself is allowed: a window of 512 fills the transform, while 513 is refused above.
  EXPECT_TRUE(build_fbank_extractor(with([](FbankConfig& c) { c.win_length = 512; })).has_value());
  // Negative zero compares equal to zero and so counts as non-negative; a check on the sign bit
  // would wrongly reject it.
  EXPECT_TRUE(build_fbank_extractor(with([](FbankConfig& c) { c.f_min = -0.0f; })).has_value());
}

}  // namespace
}  // namespace tessarine
