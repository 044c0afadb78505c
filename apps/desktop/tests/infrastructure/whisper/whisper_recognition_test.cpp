// Recognition: the input steps (downmix, resampling, silence gate), the thread counts, the GPU switch, the
// segment mapping, and real whisper.cpp on crafted synthetic models.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include <cmath>
#include <cstdlib>
#include <fstream>

#include "application/temp_folder.h"
#include "infrastructure/audio/wav_fixtures.h"
#include "infrastructure/whisper/whisper.h"
#include "infrastructure/whisper/whisper_fixtures.h"

namespace taliven {
namespace {

using testing::TempFolder;

// The formula of whole-buffer linear interpolation, written out directly.
std::vector<float> reference_input(const std::vector<std::int16_t>& samples, std::uint16_t channels,
                                   std::uint32_t rate) {
  // Integer division drops a trailing partial frame: 3 samples in 2 channels give 1 frame, and the
  // third sample is never read.
  const std::size_t frames = samples.size() / channels;
  std::vector<float> mono(frames);
  for (std::size_t f = 0; f < frames; ++f) {
    float sum = 0.0f;
    // Each sample is scaled before it is added, and the sum stays in float. The test compares
    // results for exact equality, so another order or a wider type here could differ in the last
    // bit and fail it.
    for (std::size_t c = 0; c < channels; ++c) sum += static_cast<float>(samples[f * channels + c]) * (1.0f / 32768.0f);
    mono[f] = sum / static_cast<float>(channels);
  }
  // At 16 kHz the mono samples are already the answer, so the interpolation below does not run.
  if (rate == 16000) return mono;
  // The count rounds down. 22051 frames at 22050 Hz come to 16000.7 and give 16000; one frame at
  // 44100 Hz comes to 0.36 and gives none.
  const std::size_t out_count = frames * 16000 / rate;
  const double step = rate / 16000.0;
  std::vector<float> out;
  for (std::size_t j = 0; j < out_count; ++j) {
    // The position is worked out afresh from j instead of by adding step each time, so no rounding
    // error builds up over a long input. At 44100 Hz the step is 2.75625, so output 1 lies between
    // frames 2 and 3.
    const double pos = j * step;
    const std::size_t i0 = static_cast<std::size_t>(std::floor(pos));
    // The right neighbour stops at the last frame. With a single frame at 8 kHz there are two
    // outputs; the second is at position 0.5, where both neighbours are frame 0, so it repeats
    // that frame.
    const std::size_t i1 = std::min(i0 + 1, frames == 0 ? 0 : frames - 1);
    const float s0 = i0 < frames ? mono[i0] : 0.0f;
    const float s1 = i1 < frames ? mono[i1] : 0.0f;
    const float frac = static_cast<float>(pos - static_cast<double>(i0));
    // A weighted mean of the two neighbours: for position 2.75625 frac is 0.75625, so frame 3
    // counts for about 76% and frame 2 for about 24%. As with the downmix, the form of the
    // expression matters because the comparison is exact.
    out.push_back(s1 * frac + (1.0f - frac) * s0);
  }
  return out;
}

// Despite the name the values do not climb steadily: they step by 7919 and wrap at 60000, so
// neighbours differ strongly and a wrong index shows. They stay within -30000 to 29999, which fits
// 16 bits: index 0 gives -30000, index 7 gives 25433, and index 8 wraps to -26648.
std::vector<std::int16_t> ramp(std::size_t count) {
  std::vector<std::int16_t> v(count);
  for (std::size_t i = 0; i < count; ++i) v[i] = static_cast<std::int16_t>((i * 7919) % 60000 - 30000);
  return v;
}

TEST(WhisperInput, LengthsAndValuesFollowTheInterpolation) {
  struct Case {
    const char* name;
    // This counts samples over all channels, not frames: 88200 stereo samples are 44100 frames,
    // one second, hence 16000 outputs.
    std::size_t samples;
    std::uint16_t channels;
    std::uint32_t rate;
    std::size_t expected_count;
  };
  const Case cases[] = {
      {"44,100 stereo frames at 44100 Hz", 88200, 2, 44100, 16000},
      {"one frame and a stray sample", 3, 2, 44100, 0},
      {"mono at 16 kHz passes through", 1600, 1, 16000, 1600},
      {"48 kHz stereo, 0.5 s", 48000, 2, 48000, 8000},
      {"upsampling 8 kHz", 800, 1, 8000, 1600},
      {"22050 Hz mono, odd length", 22051, 1, 22050, 16000},
      {"six channels at 11025 Hz", 6 * 1103, 6, 11025, 1600},
      {"a single frame upsampled", 1, 1, 8000, 2},
      {"nothing", 0, 1, 44100, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto samples = ramp(c.samples);
    const auto whole = whisper_input_samples(samples, c.channels, c.rate);
    EXPECT_EQ(whole.size(), c.expected_count);
    // Exact equality of floats, with no tolerance: the code under test has to do the same float
    // arithmetic as reference_input, not merely come close.
    EXPECT_EQ(whole, reference_input(samples, c.channels, c.rate));
    // Fed in uneven blocks (frames split across them), the result is the same.
    WhisperInputBuilder builder(c.channels, c.rate, samples.size());
    // 37 is a multiple of neither 2 nor 6, so a stereo block ends after 18 frames and one lone
    // sample, and a six-channel block after 6 frames and one sample. The builder has to carry the
    // rest over to the next feed. For empty input the loop feeds nothing and take() must still
    // give an empty result.
    for (std::size_t at = 0; at < samples.size(); at += 37) {
      builder.feed(std::span(samples).subspan(at, std::min<std::size_t>(37, samples.size() - at)));
    }
    EXPECT_EQ(builder.take(), whole);
  }
}

// Dividing by 32768, a power of two, is exact in float for every 16-bit value, so exact comparison
// is right here. The range is lopsided: -32768 becomes -1.0, while 32767 stays just below 1.0.
TEST(WhisperInput, MonoAt16kIsTheSampleOver32768) {
  const std::vector<std::int16_t> samples = {-32768, -1, 0, 1, 16384, 32767};
  const auto out = whisper_input_samples(samples, 1, 16000);
  ASSERT_EQ(out.size(), samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) EXPECT_EQ(out[i], samples[i] / 32768.0f);
}

TEST(WhisperInput, SilenceGateAtOneThousandth) {
  EXPECT_TRUE(whisper_input_is_silent({}));
  EXPECT_TRUE(whisper_input_is_silent(std::vector<float>(16000, 0.0f)));
  // The rms of a constant signal is that constant, so this pair brackets the limit of 0.001
  // closely: 0.00099 is silent and 0.0011 is not.
  EXPECT_TRUE(whisper_input_is_silent(std::vector<float>(16000, 0.00099f)));
  EXPECT_FALSE(whisper_input_is_silent(std::vector<float>(16000, 0.0011f)));
  // One loud sample tells an rms gate from one on the mean level: the mean here is only 0.2 /
  // 16000 = 0.0000125, which would count as silence.
  std::vector<float> one_spike(16000, 0.0f);
  one_spike[5] = 0.2f;  // rms 0.2 / sqrt(16000) = 0.00158
  EXPECT_FALSE(whisper_input_is_silent(one_spike));
}

TEST(WhisperThreads, CountsForCpuAndGpu) {
  struct Case {
    std::uint64_t processors;
    bool used_cpu;
    int expected;
  };
  // On the CPU the table asks for half the processors, rounded up, between 1 and 4: 3 gives 2 and
  // 64 gives 4. With the GPU it is at most 2, and 1 on a single processor. A count of 0 gives 2 on
  // both roads. 5,000,000,000 does not fit in 32 bits and also gives 2; a count simply cut to 32
  // bits would still be huge and would give 4.
  const Case cases[] = {
      {8, true, 4}, {8, false, 2}, {2, true, 1}, {2, false, 2}, {1, true, 1}, {1, false, 1},
      {3, true, 2}, {64, true, 4}, {0, true, 2}, {0, false, 2}, {5'000'000'000ull, true, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(whisper_thread_count(c.processors, c.used_cpu), c.expected)
        << c.processors << " processors, cpu " << c.used_cpu;
  }
  // The real count depends on the machine, so only its lower bound can be checked.
  EXPECT_GE(whisper_usable_processors(), 1u);
}

TEST(WhisperGpuSwitch, OnlyExactlyOneKeepsTheGpuOut) {
  EXPECT_FALSE(whisper_gpu_allowed("1"));
  for (const char* value : {"0", " 1", "1 ", "01", "true", "yes", ""}) EXPECT_TRUE(whisper_gpu_allowed(value)) << value;
  // A null pointer is what getenv gives for an unset variable, and it leaves the GPU allowed.
  EXPECT_TRUE(whisper_gpu_allowed(nullptr));
}

TEST(WhisperSegments, MappingTable) {
  struct Case {
    const char* name;
    // The raw fields are the text, the no-speech probability, and the start and end in units of 10
    // ms. The expected ones are the text, the confidence, and the start and duration in ms: 100 to
    // 250 becomes start 1000 and duration 1500.
    WhisperRawSegment raw;
    bool kept;
    RecognizedSegment expected;
  };
  // The confidence is one minus the no-speech probability, worked out in float and then widened;
  // 1.0 - 0.1 in double is a slightly different number. A probability of 0.8 already drops the
  // segment, and one below zero counts as zero. Times are clamped before the duration is taken: a
  // start of -5 becomes 0, so an end of 20 gives 200 ms and not 250, and an end before the start
  // gives 0.
  const Case cases[] = {
      {"plain", {" hello ", 0.1f, 100, 250}, true, {"hello", static_cast<double>(1.0f - 0.1f), 1000, 1500}},
      {"blank text", {"   \t ", 0.0f, 0, 10}, false, {}},
      {"empty text", {"", 0.0f, 0, 10}, false, {}},
      {"no speech 0.8", {"x", 0.8f, 0, 10}, false, {}},
      {"no speech 0.79", {"x", 0.79f, 0, 10}, true, {"x", static_cast<double>(1.0f - 0.79f), 0, 100}},
      {"end before start", {"x", 0.0f, 50, 20}, true, {"x", 1.0, 500, 0}},
      {"negative start", {"x", 0.0f, -5, 20}, true, {"x", 1.0, 0, 200}},
      {"broken UTF-8", {"a\xC3(b\xFF", 0.0f, 0, 1}, true, {"a\xEF\xBF\xBD(b\xEF\xBF\xBD", 1.0, 0, 10}},
      {"no-break space trimmed", {"\xC2\xA0word\xE3\x80\x80", 0.0f, 0, 1}, true, {"word", 1.0, 0, 10}},
      {"saturating times", {"x", 0.0f, 0, INT64_MAX / 2}, true, {"x", 1.0, 0, INT64_MAX}},
      {"probability below zero", {"x", -0.5f, 0, 1}, true, {"x", 1.0, 0, 10}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto mapped = map_whisper_segments(std::span(&c.raw, 1));
    // A dropped segment is no error: the mapping succeeds and its list is empty.
    ASSERT_TRUE(mapped);
    if (!c.kept) {
      EXPECT_TRUE(mapped->empty());
      continue;
    }
    ASSERT_EQ(mapped->size(), 1u);
    EXPECT_EQ((*mapped)[0], c.expected);
  }
  // A segment without text ends the mapping: the ones before it are dropped too.
  const WhisperRawSegment with_gap[] = {{"kept", 0.0f, 0, 1}, {nullptr, 0.0f, 1, 2}};
  // A null text differs from the empty text in the table: the empty one is skipped, the null one
  // fails the whole call.
  auto failed = map_whisper_segments(with_gap);
  ASSERT_FALSE(failed);
  EXPECT_STREQ(failed.error().code, "whisper_output_invalid");
}

// ---- real whisper.cpp ----

class WhisperModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The CPU, as on a machine without a GPU: only the GPU tests (whisper_gpu_test.cpp) name the software device.
    unsetenv(kWhisperForceCpuVariable);
  }
  // The environment belongs to the whole process, and some tests here set the switch and leave it
  // set. Without this a later test in the same process would be forced onto the CPU.
  void TearDown() override { unsetenv(kWhisperForceCpuVariable); }

  // Crafts a model, makes a catalogue that matches its bytes, installs the file and loads it. A
  // fatal assertion cannot be used in a function that returns a value, so a failed load is
  // recorded and an empty model returned; callers check the context before they use it. Each call
  // replaces catalogue_.
  LoadedWhisperModel load(const testing::WhisperTestModelOptions& options, const char* id = "base-en-q5") {
    const auto bytes = testing::make_whisper_test_model(options);
    // The position picks the catalogue entry: first base-en-q5, second small-multilingual-q5. The
    // id must agree with options.multilingual, since the bytes go under the entry that the id
    // names.
    const std::array<std::string, 3> files = {std::string(id) == "base-en-q5" ? bytes : "",
                                              std::string(id) == "small-multilingual-q5" ? bytes : "", ""};
    catalogue_ = testing::whisper_test_catalogue(files);
    auto path = testing::install_whisper_test_model(folder_.path(), catalogue_, id, bytes);
    auto model = load_whisper_model(catalogue_, path);
    EXPECT_TRUE(model) << (model ? "" : model.error().code);
    return model ? *model : LoadedWhisperModel{};
  }

  // The file name is fixed, so a second call within one test writes to the same path as the first.
  std::filesystem::path speech(const char* text) {
    auto path = folder_.path() / "speech.wav";
    EXPECT_TRUE(testing::speak_wav(path, text));
    return path;
  }

  TempFolder folder_;
  // Has to describe the bytes that are installed, because loading checks the file against it. It
  // is filled by load() or by the tests that build their own catalogue.
  SttCatalogue catalogue_;
};

TEST_F(WhisperModelTest, CraftedModelGivesItsSegmentForSpeech) {
  auto model = load({.segment_end_ms = 2000});
  ASSERT_TRUE(model.context);
  auto wav = speech("Recognition test of a short phrase.");
  auto segments = run_whisper_recognition(model, wav, "en-US");
  ASSERT_TRUE(segments) << segments.error().code;
  ASSERT_EQ(segments->size(), 1u);
  // The crafted model answers with these words whatever was spoken, so this proves the path from
  // file to segment and not the quality of recognition. The duration is the 2000 ms given as
  // segment_end_ms.
  EXPECT_EQ((*segments)[0], (RecognizedSegment{"w1000 w2000 w3000", 1.0, 0, 2000}));
}

TEST_F(WhisperModelTest, SegmentTimesComeFromTheClosingTimestamp) {
  auto model = load({.segment_end_ms = 500});
  std::vector<std::int16_t> tone(20000);  // 1.25 s at 16 kHz: no resampling on the way
  // A peak of 8000 is about 0.24 of full scale, far above the silence limit, so the tone does
  // reach whisper.cpp.
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<std::int16_t>(8000 * std::sin(i * 0.05));
  auto wav = folder_.path() / "tone.wav";
  testing::write_bytes(wav, testing::wav_pcm16(1, 16000, tone));
  auto segments = run_whisper_recognition(model, wav, "en");
  ASSERT_TRUE(segments) << segments.error().code;
  ASSERT_EQ(segments->size(), 1u);
  EXPECT_EQ((*segments)[0].start_ms, 0);
  // 500 ms although the audio lasts 1250 ms: the end comes from the model's timestamp, not from
  // the length of the input.
  EXPECT_EQ((*segments)[0].duration_ms, 500);
}

TEST_F(WhisperModelTest, KeptStateAnswersEachInputAsAFreshStateWould) {
  auto model = load({.segment_end_ms = 500});
  const auto tone = [](std::size_t samples, double step) {
    std::vector<std::int16_t> pcm(samples);
    for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<std::int16_t>(8000 * std::sin(i * step));
    return whisper_input_samples(pcm, 1, 16000);
  };
  const std::vector<float> short_tone = tone(20000, 0.05), silence(32000, 0.0f), long_tone = tone(48000, 0.11);
  // One after another on one state: nothing of an earlier input (its segments, its times, its text as
  // context) may reach a later answer.
  WhisperRecognizer kept(model, "en-US");
  // The short tone comes again at the end, after a longer input and silence, so anything left over
  // from those would show against the fresh answer.
  for (const auto* input : {&short_tone, &long_tone, &silence, &short_tone}) {
    auto fresh = run_whisper_samples(model, *input, "en-US");
    auto reused = kept.recognize(*input);
    ASSERT_TRUE(fresh && reused);
    EXPECT_EQ(*reused, *fresh);
  }
  // The constructor reports nothing about an unknown locale; the refusal comes from recognize.
  auto refused = WhisperRecognizer(model, "xx").recognize(short_tone);
  ASSERT_FALSE(refused);
  EXPECT_STREQ(refused.error().code, "whisper_locale_not_supported");
}

TEST_F(WhisperModelTest, WatchReportsEachWindowAndStopsAtTheNext) {
  auto model = load({.segment_end_ms = 500});
  const auto tone = [](std::size_t seconds) {
    std::vector<std::int16_t> pcm(seconds * 16000);
    for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<std::int16_t>(8000 * std::sin(i * 0.05));
    return whisper_input_samples(pcm, 1, 16000);
  };
  WhisperRecognizer recognizer(model, "en-US");
  // 70 s: three 30 s windows for whisper.cpp. The first report comes before any window, the next after the
  // first; a stop asked for there ends the call before the second window is encoded.
  RecognitionWatch watch;
  watch.stop = std::make_shared<std::atomic<bool>>(false);
  std::vector<int> seen;
  watch.on_progress = [&](int percent) {
    seen.push_back(percent);
    // The report of 0 must not ask for the stop, or the call could end before the first window is
    // done.
    if (percent > 0) watch.stop->store(true);
  };
  auto stopped = recognizer.recognize(tone(70), &watch);
  ASSERT_FALSE(stopped);
  EXPECT_STREQ(stopped.error().code, kCodeWhisperRecognitionStopped);
  // Exactly two reports: a third would mean that another window ran after the stop was asked for.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], 0);
  EXPECT_GT(seen[1], 0);
  EXPECT_LT(seen[1], 100);
  // The kept state serves the next input as before, and a watch that never stops changes no answer.
  const auto short_tone = tone(2);
  // The same watch is used again, so its flag must be cleared first. The callback goes as well,
  // because it would set the flag again at the first report above 0.
  watch.stop->store(false);
  watch.on_progress = nullptr;
  auto watched = recognizer.recognize(short_tone, &watch);
  auto fresh = run_whisper_samples(model, short_tone, "en-US");
  ASSERT_TRUE(watched && fresh);
  EXPECT_EQ(*watched, *fresh);
}

TEST_F(WhisperModelTest, MultilingualModelAndItsLanguages) {
  auto model = load({.multilingual = true}, "small-multilingual-q5");
  auto wav = speech("Hallo");
  auto german = run_whisper_recognition(model, wav, "de-DE");
  ASSERT_TRUE(german) << german.error().code;
  EXPECT_FALSE(german->empty());
  // The table's 100th code has no token in a 99-language vocabulary; unknown codes have none either.
  for (const char* locale : {"yue", "xx", "english", "auto"}) {
    auto refused = run_whisper_recognition(model, wav, locale);
    ASSERT_FALSE(refused) << locale;
    EXPECT_STREQ(refused.error().code, "whisper_locale_not_supported");
    EXPECT_STREQ(refused.error().message_key, "error.nativeUnavailable");
    EXPECT_FALSE(refused.error().retryable);
  }
}

TEST_F(WhisperModelTest, SilenceNeverReachesWhisper) {
  // No context at all: a call into whisper.cpp would crash.
  LoadedWhisperModel none;
  std::vector<std::int16_t> zeros(48000 * 2, 0);
  auto wav = folder_.path() / "zeros.wav";
  testing::write_bytes(wav, testing::wav_pcm16(2, 48000, zeros));
  auto segments = run_whisper_recognition(none, wav, "en-US");
  // Silence is a successful recognition with no segments, not an error.
  ASSERT_TRUE(segments);
  EXPECT_TRUE(segments->empty());
}

TEST_F(WhisperModelTest, AudioRefusals) {
  struct Case {
    const char* name;
    testing::Bytes bytes;
    const char* code;
  };
  using testing::fmt_body;
  using testing::riff;
  const testing::Bytes samples(64, 1);
  // Two codes are told apart: invalid, where the bytes do not form a WAV file with data, and
  // unsupported, where they do but the samples are not 16-bit PCM. The arguments of fmt_body are
  // the format tag (1 for PCM, 3 for float), channels, rate and bits. Zero channels or a zero rate
  // are refused too; both are divisors in the downmix and resampling.
  const Case cases[] = {
      {"text file", {'h', 'e', 'l', 'l', 'o'}, "whisper_audio_invalid"},
      {"no data chunk", riff({{"fmt ", fmt_body(1, 1, 16000, 16)}}), "whisper_audio_invalid"},
      {"24-bit", riff({{"fmt ", fmt_body(1, 1, 16000, 24)}, {"data", samples}}), "whisper_audio_unsupported"},
      {"32-bit integer", riff({{"fmt ", fmt_body(1, 1, 16000, 32)}, {"data", samples}}), "whisper_audio_unsupported"},
      {"8-bit", riff({{"fmt ", fmt_body(1, 1, 16000, 8)}, {"data", samples}}), "whisper_audio_unsupported"},
      {"float", riff({{"fmt ", fmt_body(3, 1, 16000, 32)}, {"data", samples}}), "whisper_audio_unsupported"},
      {"no channels", riff({{"fmt ", fmt_body(1, 0, 16000, 16)}, {"data", samples}}), "whisper_audio_unsupported"},
      {"rate 0", riff({{"fmt ", fmt_body(1, 1, 0, 16)}, {"data", samples}}), "whisper_audio_unsupported"},
  };
  // No model is needed, as every refusal has to come before whisper.cpp is called.
  LoadedWhisperModel none;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = folder_.path() / "in.wav";
    testing::write_bytes(path, c.bytes);
    auto result = run_whisper_recognition(none, path, "en");
    ASSERT_FALSE(result);
    EXPECT_STREQ(result.error().code, c.code);
  }
  // A missing file gives the same code as unreadable content, so callers cannot tell the two apart
  // by it.
  auto missing = run_whisper_recognition(none, folder_.path() / "missing.wav", "en");
  ASSERT_FALSE(missing);
  EXPECT_STREQ(missing.error().code, "whisper_audio_invalid");
}

TEST_F(WhisperModelTest, ForceCpuSwitch) {
  setenv(kWhisperForceCpuVariable, "1", 1);
  EXPECT_TRUE(load({}).used_cpu);
  // Any other value tries the GPU; without a usable Vulkan device the context lands on the CPU.
  setenv(kWhisperForceCpuVariable, " 1", 1);
  auto model = load({});
  ASSERT_TRUE(model.context);
  // Whether a device is here depends on the machine, so the expected value is asked for and not
  // fixed.
  EXPECT_EQ(model.used_cpu, !whisper_gpu_backend_available());
}

TEST_F(WhisperModelTest, VulkanDeviceGivesAGpuContext) {
  whisper_load_backends();
  if (!whisper_gpu_backend_available()) {
    GTEST_SKIP() << "no Vulkan backend with a device in this build (TALIVEN_WHISPER_VULKAN off, or no device)";
  }
  auto gpu = load({.segment_end_ms = 2000});
  ASSERT_TRUE(gpu.context);
  EXPECT_FALSE(gpu.used_cpu);
  // The switch acts when a model is loaded: the context made above stays on the GPU, and only the
  // next load is kept off it.
  setenv(kWhisperForceCpuVariable, "1", 1);
  auto cpu = load({.segment_end_ms = 2000});
  ASSERT_TRUE(cpu.context);
  EXPECT_TRUE(cpu.used_cpu);

  // The crafted model's segment is the same on both paths.
  auto wav = speech("Recognition test of a short phrase.");
  auto on_gpu = run_whisper_recognition(gpu, wav, "en-US");
  auto on_cpu = run_whisper_recognition(cpu, wav, "en-US");
  ASSERT_TRUE(on_gpu) << on_gpu.error().code;
  ASSERT_TRUE(on_cpu) << on_cpu.error().code;
  ASSERT_EQ(on_gpu->size(), 1u);
  ASSERT_EQ(on_cpu->size(), 1u);
  EXPECT_EQ((*on_gpu)[0].start_ms, 0);
  EXPECT_EQ((*on_gpu)[0].duration_ms, 2000);
  EXPECT_EQ((*on_gpu)[0].start_ms, (*on_cpu)[0].start_ms);
  EXPECT_EQ((*on_gpu)[0].duration_ms, (*on_cpu)[0].duration_ms);
}

// ggml's Vulkan backend passes over a software device unless one is named, so a machine whose only Vulkan
// driver is lavapipe has the module but no device: the context must say it is on the CPU (whisper.cpp would
// otherwise make a "GPU" context that runs on the CPU), and neither the module nor a driver is mapped into the
// recognising process (the probe child asked instead). A child process: backends are loaded once per process.
TEST(WhisperGpuFallback, SoftwareDeviceAloneGivesACpuContext) {
  if (!std::filesystem::exists(std::filesystem::path(TALIVEN_BINARY_PATH).parent_path() / "libggml-vulkan.so")) {
    GTEST_SKIP() << "built without the Vulkan backend (TALIVEN_WHISPER_VULKAN off)";
  }
  // In this style the child starts the test program anew and runs this test from its beginning,
  // instead of going on from a fork of a process that may already have loaded backends. The lines
  // up to EXPECT_EXIT therefore run in both parent and child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempFolder folder;
  const auto model = testing::make_whisper_test_model({});
  const auto catalogue = testing::whisper_test_catalogue({model, "", ""});
  const auto path = testing::install_whisper_test_model(folder.path(), catalogue, "base-en-q5", model);
  EXPECT_EXIT(
      {
        ::unsetenv("GGML_VK_VISIBLE_DEVICES");
        ::unsetenv(kWhisperForceCpuVariable);
        // The loader then sees lavapipe only, or no driver at all where it is not installed.
        ::setenv("VK_ICD_FILENAMES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json", 1);
        ::setenv("VK_DRIVER_FILES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json", 1);
        const bool unseen = probe_whisper_vulkan_devices().empty();
        auto loaded = load_whisper_model(catalogue, path);
        const bool on_cpu = loaded && loaded->context && loaded->used_cpu && !whisper_gpu_backend_available();
        bool mapped = false;  // the backend module, the loader or a driver
        std::ifstream maps("/proc/self/maps");
        for (std::string line; std::getline(maps, line);) {
          // Once true it stays true, so one matching line anywhere in the map is enough.
          mapped = mapped || line.find("libggml-vulkan") != std::string::npos ||
                   line.find("libvulkan") != std::string::npos;
        }
        std::error_code ec;
        std::filesystem::remove_all(folder.path(), ec);  // the child's own copy; it exits without cleaning up
        std::_Exit(unseen && on_cpu && !mapped ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(WhisperModelTest, LoadRefusals) {
  const auto good = testing::make_whisper_test_model({});
  auto broken = testing::make_whisper_test_model({.bad_magic = true});
  // The catalogue is made from the broken bytes, so the integrity check passes and the refusal
  // comes from whisper.cpp itself.
  catalogue_ = testing::whisper_test_catalogue({broken, "", ""});
  auto path = testing::install_whisper_test_model(folder_.path(), catalogue_, "base-en-q5", broken);
  auto refused = load_whisper_model(catalogue_, path);
  ASSERT_FALSE(refused);
  EXPECT_STREQ(refused.error().code, "whisper_model_load_failed");
  EXPECT_STREQ(refused.error().message_key, "error.nativeUnavailable");

  // A path whose last component is no catalogue name, even with the right bytes.
  auto other = folder_.path() / "ggml-base.en-q5_1.bin.copy";
  testing::write_binary(other, broken);
  auto unnamed = load_whisper_model(catalogue_, other);
  ASSERT_FALSE(unnamed);
  EXPECT_EQ(unnamed.error(), validation_error("stt_model"));

  // The file is verified again before loading.
  testing::write_binary(path, good.substr(0, broken.size()));
  // The good model's bytes now stand under a catalogue entry made for the broken ones. They are
  // cut to no more than the catalogued length, so it is the content that gives them away and not
  // extra bytes.
  auto changed = load_whisper_model(catalogue_, path);
  ASSERT_FALSE(changed);
  EXPECT_STREQ(changed.error().code, "whisper_model_integrity_failed");
}

TEST_F(WhisperModelTest, ResolveEngineIds) {
  const auto bytes = testing::make_whisper_test_model({});
  catalogue_ = testing::whisper_test_catalogue({bytes, "", ""});
  auto path = testing::install_whisper_test_model(folder_.path(), catalogue_, "base-en-q5", bytes);
  struct Case {
    const char* engine;
    const char* code;
    const char* field;
  };
  // The engine must be the exact prefix "whisper.cpp:", case included, followed by a catalogue id.
  // The field names the half that was refused: stt_engine for a wrong prefix or a missing colon,
  // stt_model for an unknown id. A known id without a file on disk gets a code of its own.
  const Case cases[] = {
      {"whisper.cpp:base-en-q5", nullptr, nullptr},
      {"whisper.cpp:", "validation_failed", "stt_model"},
      {"Whisper.cpp:base-en-q5", "validation_failed", "stt_engine"},
      {"whisper.cpp", "validation_failed", "stt_engine"},
      {"whisper.cpp:tiny", "validation_failed", "stt_model"},
      {"whisper.cpp:small-multilingual-q5", "whisper_model_not_installed", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.engine);
    auto resolved = resolve_whisper_model(catalogue_, folder_.path(), c.engine);
    if (c.code == nullptr) {
      ASSERT_TRUE(resolved);
      EXPECT_EQ(resolved->path, path);
      EXPECT_EQ(resolved->entry->id, "base-en-q5");
      continue;
    }
    ASSERT_FALSE(resolved);
    EXPECT_STREQ(resolved.error().code, c.code);
    if (c.field != nullptr) {
      EXPECT_EQ(resolved.error().safe_details->at("field"), c.field);
    }
  }
}

TEST_F(WhisperModelTest, ResolveAndLoadAnswersAsResolveThenLoad) {
  const auto good = testing::make_whisper_test_model({});
  const auto broken = testing::make_whisper_test_model({.bad_magic = true});
  std::string changed = good;
  // Flips the lowest bit of the middle byte: the size and the start of the file stay as they were,
  // so only a check of the whole content finds it.
  changed[changed.size() / 2] ^= 1;
  struct Case {
    const char* name;
    // Never null, since each row dereferences it; only installed may be null.
    const std::string* catalogued;  // the bytes the catalogue entry proves
    const std::string* installed;   // the bytes on disk; none: no file
    const char* engine;
    const char* code;  // none: a loaded model
  };
  const Case cases[] = {
      {"good", &good, &good, "whisper.cpp:base-en-q5", nullptr},
      {"engine prefix", &good, &good, "Whisper.cpp:base-en-q5", "validation_failed"},
      {"unknown model", &good, &good, "whisper.cpp:tiny", "validation_failed"},
      {"not installed", &good, nullptr, "whisper.cpp:base-en-q5", "whisper_model_not_installed"},
      {"one changed byte", &good, &changed, "whisper.cpp:base-en-q5", "whisper_model_integrity_failed"},
      {"proved but refused by whisper.cpp", &broken, &broken, "whisper.cpp:base-en-q5", "whisper_model_load_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each row, so the row without a file cannot find one installed by a row
    // before it.
    TempFolder root;
    catalogue_ = testing::whisper_test_catalogue({*c.catalogued, "", ""});
    if (c.installed != nullptr) testing::install_whisper_test_model(root.path(), catalogue_, "base-en-q5", *c.installed);
    auto both = resolve_and_load_whisper_model(catalogue_, root.path(), c.engine);
    // The answer of the two steps one after the other.
    Result<LoadedWhisperModel> sequential = fail(validation_error("unused"));
    // The placeholder is overwritten on both branches. Loading is tried only when the name was
    // resolved, so the first step that fails gives the error.
    if (auto resolved = resolve_whisper_model(catalogue_, root.path(), c.engine); !resolved) {
      sequential = fail(resolved.error());
    } else {
      sequential = load_whisper_model(catalogue_, resolved->path);
    }
    if (c.code == nullptr) {
      ASSERT_TRUE(both) << both.error().code;
      EXPECT_NE(both->context, nullptr);
      ASSERT_TRUE(sequential);
      // Two successful loads make separate contexts, so there is nothing to compare beyond both
      // having succeeded.
      continue;
    }
    ASSERT_FALSE(both);
    EXPECT_STREQ(both.error().code, c.code);
    ASSERT_FALSE(sequential);
    // Compares the whole errors and not just their codes, so the combined call must also agree
    // with the two steps in the other details.
    EXPECT_EQ(both.error(), sequential.error());
  }
}

}  // namespace
}  // namespace taliven
