// The voice effects: which effects a list asks for, their behaviour at the edges, and every effect against
// an independent numpy float32 model (voice_effects_reference.py; the comparison skips itself where numpy is
// missing).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>

#include "infrastructure/audio/audio.h"
#include "infrastructure/audio/real_fft.h"
#include "infrastructure/audio/wav_fixtures.h"
#include "records/synthesis_records.h"

namespace taliven {
namespace {

TEST(PlanVoiceEffects, Cases) {
  struct Case {
    const char* name;
    std::vector<VoiceEffectEntry> effects;
    VoiceEffectPlan expected;
  };
  auto plan = [](bool soft, std::optional<float> timbre, bool whisper, bool drc, int emphasis, bool breath) {
    return VoiceEffectPlan{soft, timbre, whisper, drc, emphasis, breath};
  };
  std::vector<Case> cases = {
      {"nothing", {}, plan(false, {}, false, false, 0, false)},
      {"flags", {{"breath", {}}, {"soft", {}}, {"whisper", "x"}, {"drc", {}}}, plan(true, {}, true, true, 0, true)},
      {"the last timbre wins", {{"timbre", "0.5"}, {"timbre", "-0.5"}}, plan(false, -0.5f, false, false, 0, false)},
      {"a timbre that is no number", {{"timbre", "abc"}}, plan(false, {}, false, false, 0, false)},
      {"a last timbre without value hides earlier ones", {{"timbre", "0.5"}, {"timbre", {}}},
       plan(false, {}, false, false, 0, false)},
      {"timbre clamped, plus sign read", {{"timbre", "+3"}}, plan(false, 1.0f, false, false, 0, false)},
      {"timbre NaN skipped", {{"timbre", "nan"}}, plan(false, {}, false, false, 0, false)},
      {"timbre with spaces skipped", {{"timbre", " 0.5"}}, plan(false, {}, false, false, 0, false)},
      {"last local emphasis from the end",
       {{"emphasis", "local:moderate"}, {"emphasis", "local:strong"}, {"emphasis", "strong"}},
       plan(false, {}, false, false, 3, false)},
      {"emphasis values must match exactly", {{"emphasis", "local:Strong"}, {"emphasis", {}}},
       plan(false, {}, false, false, 0, false)},
      {"other kinds ignored", {{"rate", "1.2"}, {"voice", "x"}, {"emphasis", "local:reduced"}},
       plan(false, {}, false, false, 1, false)},
  };
  for (const auto& c : cases) {
    VoiceEffectPlan got = plan_voice_effects(c.effects);
    EXPECT_EQ(got.soft, c.expected.soft) << c.name;
    EXPECT_EQ(got.timbre, c.expected.timbre) << c.name;
    EXPECT_EQ(got.whisper, c.expected.whisper) << c.name;
    EXPECT_EQ(got.drc, c.expected.drc) << c.name;
    EXPECT_EQ(got.emphasis_level, c.expected.emphasis_level) << c.name;
    EXPECT_EQ(got.breath, c.expected.breath) << c.name;
  }
}

TEST(PlanVoiceEffects, ReadsTextEffectRecordsByKindAndValue) {
  std::vector<TtsTextEffect> effects = {
      {0, 3, TextEffectKind::timbre, "0.5", std::nullopt},   {4, 9, TextEffectKind::timbre, "-0.5", std::nullopt},
      {0, 1, TextEffectKind::emphasis, "local:strong", {}}, {2, 3, TextEffectKind::whisper, std::nullopt, {}},
      {0, 9, TextEffectKind::voice_effect, "soft", {}},
  };
  VoiceEffectPlan plan = plan_voice_effects(effects);
  EXPECT_EQ(plan.timbre, -0.5f);
  EXPECT_EQ(plan.emphasis_level, 3);
  EXPECT_TRUE(plan.whisper);
  EXPECT_FALSE(plan.soft);  // a voice_effect named "soft" is a cloud effect, not the local one
}

// Stereo test signal: a silent lead-in, then tones and a little deterministic noise.
SampleBuffer test_signal(std::size_t frames) {
  SampleBuffer b;
  b.channels = 2;
  std::uint32_t state = 12345;
  for (std::size_t i = 0; i < frames; ++i) {
    double t = static_cast<double>(i) / 48000.0;
    bool lead_in = i < 600;
    state = state * 1103515245u + 12345u;
    double noise = (static_cast<double>(state >> 8) / 16777216.0 - 0.5) * 0.2;
    b.samples.push_back(lead_in ? 0.0f : static_cast<float>(0.6 * std::sin(2 * M_PI * 220 * t) + 0.3 * std::sin(2 * M_PI * 3000 * t)));
    b.samples.push_back(lead_in ? 0.0f : static_cast<float>(0.5 * std::sin(2 * M_PI * 440 * t) + noise));
  }
  return b;
}

float max_abs(const std::vector<float>& v) {
  float m = 0.0f;
  for (float x : v) m = std::max(m, std::fabs(x));
  return m;
}

TEST(VoiceEffects, EmphasisGainsAndHeadroom) {
  // Strong: after timbre and compression the gain is capped so the loudest sample lands on 0.98.
  SampleBuffer strong = test_signal(4800);
  ASSERT_TRUE(apply_voice_effect_plan(strong, VoiceEffectPlan{.emphasis_level = 3}));
  SampleBuffer by_hand = test_signal(4800);
  apply_timbre(by_hand, 0.38f);
  apply_drc(by_hand);
  const float peak = max_abs(by_hand.samples);
  ASSERT_GT(peak * 1.32f, 0.98f);
  for (float& x : by_hand.samples) x = std::clamp(x * (0.98f / peak), -1.0f, 1.0f);
  EXPECT_EQ(strong.samples, by_hand.samples);
  EXPECT_NEAR(max_abs(strong.samples), 0.98f, 1e-6f);

  // Reduced: a gain below 1 is never capped.
  SampleBuffer reduced = test_signal(4800);
  ASSERT_TRUE(apply_voice_effect_plan(reduced, VoiceEffectPlan{.emphasis_level = 1}));
  SampleBuffer dark = test_signal(4800);
  apply_timbre(dark, -0.24f);
  for (float& x : dark.samples) x = std::clamp(x * 0.62f, -1.0f, 1.0f);
  EXPECT_EQ(reduced.samples, dark.samples);
}

TEST(VoiceEffects, EdgeCases) {
  SampleBuffer half_frame{{0.25f}, 2, 48000};
  apply_whisper(half_frame);
  EXPECT_EQ(half_frame.samples, std::vector<float>{0.25f});

  SampleBuffer quiet = test_signal(2000);
  const auto before = quiet.samples;
  apply_timbre(quiet, 1e-8f);
  EXPECT_EQ(quiet.samples, before);

  SampleBuffer three{{0.5f, 0.5f, 0.5f}, 3, 48000};
  EXPECT_STREQ(apply_voice_effect_plan(three, VoiceEffectPlan{.drc = true}).error().code, kCodeAudioInvalid);
  apply_drc(three);
  EXPECT_EQ(three.samples, std::vector<float>(3, 0.5f));

  SampleBuffer silent{std::vector<float>(3000, 0.0f), 1, 48000};
  apply_whisper(silent);
  EXPECT_EQ(silent.samples, std::vector<float>(3000, 0.0f));
}

TEST(ApplyVoiceEffects, RewritesAs16BitAt48kAndAppendsBreath) {
  testing::TempFolder dir;
  testing::Bytes data(44100 * 3, 0);  // one second of 24-bit mono at 44.1 kHz
  for (std::size_t i = 0; i < 44100; ++i) data[3 * i + 2] = static_cast<std::uint8_t>(i % 64);
  auto source = testing::write_bytes(
      dir.path() / "src.wav", testing::riff({{"fmt ", testing::fmt_body(1, 1, 44100, 24)}, {"data", data}}));
  auto plain = dir.path() / "plain.wav";
  ASSERT_TRUE(apply_voice_effects(source, plain, VoiceEffectPlan{}));
  EXPECT_EQ(std::filesystem::file_size(plain), 44u + 48000 * 2);
  auto read_back = read_conversion_source(plain);
  ASSERT_TRUE(read_back);
  EXPECT_EQ(read_back->channels, 1);

  auto breathed = dir.path() / "breath.wav";
  ASSERT_TRUE(apply_voice_effects(source, breathed, VoiceEffectPlan{.breath = true}));
  EXPECT_EQ(std::filesystem::file_size(breathed), 44u + 66720 * 2);
  auto tail = testing::read_pcm16_samples(breathed);
  EXPECT_EQ(std::vector<std::int16_t>(tail.begin() + 48000, tail.begin() + 49920), std::vector<std::int16_t>(1920, 0));
  EXPECT_EQ(tail[49920], 0);  // the breath's envelope starts at zero

  EXPECT_STREQ(apply_voice_effects(dir.path() / "none.wav", plain, VoiceEffectPlan{}).error().code,
               kCodeFilesystemFailed);
}

TEST(RealFft1024, MatchesADirectTransformAndInvertsUnscaled) {
  std::vector<float> x(1024);
  std::uint32_t state = 7;
  for (float& v : x) {
    state = state * 1664525u + 1013904223u;
    v = static_cast<float>(state >> 8) / 16777216.0f - 0.5f;
  }
  audio_detail::RealFft1024 fft;
  std::vector<float> re(513), im(513), back(1024);
  fft.forward(x.data(), re.data(), im.data());
  for (std::size_t k = 0; k < 513; k += 1) {
    double sr = 0, si = 0;
    for (std::size_t n = 0; n < 1024; ++n) {
      double a = -2.0 * M_PI * static_cast<double>(k * n % 1024) / 1024.0;
      sr += x[n] * std::cos(a);
      si += x[n] * std::sin(a);
    }
    ASSERT_NEAR(re[k], sr, 2e-4) << k;
    ASSERT_NEAR(im[k], si, 2e-4) << k;
  }
  fft.inverse(re.data(), im.data(), back.data());
  for (std::size_t n = 0; n < 1024; ++n) ASSERT_NEAR(back[n], 1024.0f * x[n], 2e-3) << n;
}

// ---- against the numpy model ----

const char* kPython = "/usr/bin/python3";

bool numpy_available() {
  std::string command = std::string(kPython) + " -c 'import numpy' >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

void write_f32(const std::filesystem::path& path, const std::vector<float>& v) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(v.data()),
                                               static_cast<std::streamsize>(v.size() * sizeof(float)));
}

std::vector<float> read_f32(const std::filesystem::path& path) {
  auto bytes = testing::read_bytes(path);
  std::vector<float> v(bytes.size() / 4);
  std::memcpy(v.data(), bytes.data(), v.size() * 4);
  return v;
}

TEST(VoiceEffects, AgreeWithTheNumpyModel) {
  if (!numpy_available()) GTEST_SKIP() << "python3 with numpy is not installed";
  struct Case {
    const char* name;
    VoiceEffectPlan plan;
    const char* json;
    float tolerance;  // the model's FFT runs in double and its exp/sin may differ in the last bit
  };
  std::vector<Case> cases = {
      {"soft", {.soft = true}, R"({"soft": true})", 5e-7f},
      {"timbre darker", {.timbre = -0.7f}, R"({"timbre": -0.7})", 5e-7f},
      {"timbre brighter", {.timbre = 0.45f}, R"({"timbre": 0.45})", 5e-7f},
      {"whisper", {.whisper = true}, R"({"whisper": true})", 5e-7f},
      {"drc", {.drc = true}, R"({"drc": true})", 5e-7f},
      {"emphasis reduced", {.emphasis_level = 1}, R"({"emphasis": 1})", 5e-7f},
      {"emphasis moderate", {.emphasis_level = 2}, R"({"emphasis": 2})", 5e-7f},
      {"emphasis strong", {.emphasis_level = 3}, R"({"emphasis": 3})", 5e-7f},
      {"breath", {.breath = true}, R"({"breath": true})", 5e-7f},
      {"all in order",
       {.soft = true, .timbre = 0.3f, .whisper = true, .drc = true, .emphasis_level = 2, .breath = true},
       R"({"soft": true, "timbre": 0.3, "whisper": true, "drc": true, "emphasis": 2, "breath": true})", 5e-7f},
  };
  testing::TempFolder dir;
  const SampleBuffer input = test_signal(4800);
  write_f32(dir.path() / "in.f32", input.samples);
  std::string spec = R"({"rate": 48000, "channels": 2, "input": ")" + (dir.path() / "in.f32").string() +
                     R"(", "cases": [)";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    spec += std::string(i ? "," : "") + R"({"plan": )" + cases[i].json + R"(, "output": ")" +
            (dir.path() / ("out" + std::to_string(i) + ".f32")).string() + "\"}";
  }
  spec += "]}";
  testing::write_text(dir.path() / "cases.json", spec);
  std::string command = std::string(kPython) + " '" + TALIVEN_SOURCE_DIR +
                        "/apps/desktop/tests/infrastructure/audio/voice_effects_reference.py' '" +
                        (dir.path() / "cases.json").string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;

  for (std::size_t i = 0; i < cases.size(); ++i) {
    SampleBuffer ours = input;
    ASSERT_TRUE(apply_voice_effect_plan(ours, cases[i].plan)) << cases[i].name;
    auto model = read_f32(dir.path() / ("out" + std::to_string(i) + ".f32"));
    ASSERT_EQ(ours.samples.size(), model.size()) << cases[i].name;
    float worst = 0.0f;
    for (std::size_t j = 0; j < model.size(); ++j) worst = std::max(worst, std::fabs(ours.samples[j] - model[j]));
    EXPECT_LE(worst, cases[i].tolerance) << cases[i].name;
    EXPECT_GT(max_abs(ours.samples), 0.05f) << cases[i].name;  // the effect left a signal to compare
  }
}

}  // namespace
}  // namespace taliven
