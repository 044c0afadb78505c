// The system synthesizer on Linux with the real espeak-ng: its voices, its 48 kHz streams (whole, and in steps
// against the same samples resampled whole, and against soxr's high-quality recipe), the mapping of rate and
// volume, and its one lock under concurrent use; the resampler's passband and images on pure tones; and the WAV
// stream every form hands up.
#include <gtest/gtest.h>
#include <soxr.h>

#include <algorithm>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <numbers>
#include <thread>

#include "infrastructure/audio/wav_fixtures.h"
#include "platform/native_speech/native_speech.h"
#include "platform/native_speech/resampler.h"
#include "support/platform/native_speech/scripted_native_speech.h"

namespace taliven {
namespace {

using testing::le16_at;
using testing::le32_at;

// Seconds of audio in a 48 kHz mono 16-bit stream of the 44-byte form.
double seconds_of(const std::vector<std::uint8_t>& wav) { return wav.size() < 44 ? 0.0 : (wav.size() - 44) / 2.0 / 48000.0; }

std::int16_t loudest(const std::vector<std::uint8_t>& wav) {
  std::int16_t peak = 0;
  for (std::size_t i = 44; i + 1 < wav.size(); i += 2) {
    auto s = static_cast<std::int16_t>(le16_at(wav, i));
    peak = std::max<std::int16_t>(peak, static_cast<std::int16_t>(s < 0 ? -(s + 1) : s));
  }
  return peak;
}

const NativeVoice* find_voice(const std::vector<NativeVoice>& voices, std::string_view id) {
  for (const auto& v : voices) {
    if (v.id == id) return &v;
  }
  return nullptr;
}

Result<std::vector<std::uint8_t>> speak(NativeSpeech& speech, const NativeVoice& voice, std::string_view text,
                                        NativeSpeechOptions options = {}) {
  auto synth = speech.create_synthesizer();
  if (!synth) return fail(synth.error());
  if (auto ok = (*synth)->set_voice(voice); !ok) return fail(ok.error());
  if (auto ok = (*synth)->set_options(options); !ok) return fail(ok.error());
  return (*synth)->synthesize_text_to_stream(text);
}

TEST(NativeWavBytes, HeaderDescribesMono16BitPcm) {
  const std::vector<std::int16_t> samples = {1, -2, 300};
  const auto wav = native_wav_bytes(samples, 48000);
  ASSERT_EQ(wav.size(), 44u + 6u);
  EXPECT_EQ(std::memcmp(wav.data(), "RIFF", 4), 0);
  EXPECT_EQ(le32_at(wav, 4), wav.size() - 8);
  EXPECT_EQ(std::memcmp(wav.data() + 8, "WAVEfmt ", 8), 0);
  struct Field {
    std::size_t offset;
    std::uint32_t expected;
    bool wide;
  };
  for (const Field& f : {Field{16, 16, true}, Field{20, 1, false}, Field{22, 1, false}, Field{24, 48000, true},
                         Field{28, 96000, true}, Field{32, 2, false}, Field{34, 16, false}, Field{40, 6, true}}) {
    EXPECT_EQ(f.wide ? le32_at(wav, f.offset) : le16_at(wav, f.offset), f.expected) << "offset " << f.offset;
  }
  EXPECT_EQ(std::memcmp(wav.data() + 36, "data", 4), 0);
  EXPECT_EQ(static_cast<std::int16_t>(le16_at(wav, 46)), -2);
}

class EspeakSpeechTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto listed = speech->all_voices();
    ASSERT_TRUE(listed.has_value());
    voices = *listed;
    const NativeVoice* en = find_voice(voices, "gmw/en-US");
    ASSERT_NE(en, nullptr) << "espeak-ng's American English voice is missing";
    english = *en;
  }
  std::shared_ptr<NativeSpeech> speech = make_espeak_native_speech();
  std::vector<NativeVoice> voices;
  NativeVoice english;
};

TEST_F(EspeakSpeechTest, VoicesCarrySystemStyleLanguageTagsAndNoMbrolaVoices) {
  EXPECT_GT(voices.size(), 50u);
  struct Case {
    const char* id;
    const char* language;
  };
  for (const Case& c : {Case{"gmw/en-US", "en-US"}, Case{"gmw/en-GB-x-rp", "en-GB-x-rp"}, Case{"gmw/de", "de"},
                        Case{"sit/cmn", "cmn"}}) {
    const NativeVoice* v = find_voice(voices, c.id);
    ASSERT_NE(v, nullptr) << c.id;
    EXPECT_EQ(v->language, c.language) << c.id;
    EXPECT_FALSE(v->display_name.empty());
    EXPECT_EQ(v->display_name.find('_'), std::string::npos) << v->display_name;
  }
  for (const auto& v : voices) EXPECT_FALSE(v.id.starts_with("mb/")) << v.id;
}

TEST(EspeakSystemLanguage, ReadsLangAsEspeakLanguage) {
  struct Case {
    const char* lang;
    const char* language;
  };
  for (const Case& c : {Case{"en_US.UTF-8", "en-us"}, Case{"de_DE", "de-de"}, Case{"pt_BR.utf8@euro", "pt-br"},
                        Case{"ms", "ms"}, Case{"C.UTF-8", "en"}, Case{"C", "en"}, Case{"POSIX", "en"}, Case{"", "en"},
                        Case{"../x", "en"}}) {
    EXPECT_EQ(espeak_system_language(c.lang), c.language) << c.lang;
  }
}

// The voice of the system language leads; the others keep espeak-ng's order whatever the language.
TEST_F(EspeakSpeechTest, VoiceOfTheSystemLanguageComesFirst) {
  const char* saved = std::getenv("LANG");
  const std::string kept = saved == nullptr ? "" : saved;
  struct Case {
    const char* lang;  // null: unset
    const char* first;
  };
  const Case cases[] = {{"de_DE.UTF-8", "gmw/de"}, {"en_US.UTF-8", "gmw/en-US"}, {nullptr, "gmw/en"}};
  std::vector<std::vector<std::string>> others;
  for (const Case& c : cases) {
    if (c.lang == nullptr) unsetenv("LANG");
    else setenv("LANG", c.lang, 1);
    auto listed = speech->all_voices();
    ASSERT_TRUE(listed.has_value());
    ASSERT_EQ(listed->size(), voices.size());
    EXPECT_EQ(listed->front().id, c.first) << (c.lang ? c.lang : "unset");
    std::vector<std::string> rest;
    for (const auto& v : *listed) {
      if (std::none_of(std::begin(cases), std::end(cases), [&](const Case& k) { return v.id == k.first; })) {
        rest.push_back(v.id);
      }
    }
    others.push_back(rest);
  }
  EXPECT_EQ(others[0], others[1]);
  EXPECT_EQ(others[1], others[2]);
  if (saved == nullptr) unsetenv("LANG");
  else setenv("LANG", kept.c_str(), 1);
}

TEST_F(EspeakSpeechTest, SpeaksTextAs48kHzMonoStreamOfPlausibleLength) {
  auto wav = speak(*speech, english, "The quick brown fox jumps over the lazy dog.");
  ASSERT_TRUE(wav.has_value()) << wav.error();
  EXPECT_EQ(le32_at(*wav, 24), 48000u);
  EXPECT_EQ(le16_at(*wav, 22), 1u);
  EXPECT_EQ(le16_at(*wav, 34), 16u);
  EXPECT_EQ(le32_at(*wav, 40), wav->size() - 44);
  // Nine words at about 175 words a minute, with the closing pause.
  EXPECT_GT(seconds_of(*wav), 1.5);
  EXPECT_LT(seconds_of(*wav), 5.0);
  EXPECT_GT(loudest(*wav), 3000);
}

TEST_F(EspeakSpeechTest, RateShortensAndVolumeZeroSilences) {
  const char* text = "One two three four five six seven eight.";
  auto normal = speak(*speech, english, text);
  auto fast = speak(*speech, english, text, {.speaking_rate = 2.0, .audio_pitch = 1.0, .audio_volume = 1.0});
  auto silent = speak(*speech, english, text, {.speaking_rate = 1.0, .audio_pitch = 1.0, .audio_volume = 0.0});
  ASSERT_TRUE(normal && fast && silent);
  EXPECT_LT(seconds_of(*fast), seconds_of(*normal) * 0.7);
  EXPECT_LE(loudest(*silent), 2);  // the resampler may leave a last bit of rounding
  // The synthesizer keeps its own options: a later default synthesizer speaks at normal speed again.
  auto again = speak(*speech, english, text);
  ASSERT_TRUE(again.has_value());
  EXPECT_NEAR(seconds_of(*again), seconds_of(*normal), seconds_of(*normal) * 0.1);
}

TEST_F(EspeakSpeechTest, ConcurrentCallsKeepTheirStreamsApart) {
  NativeVoice german = *find_voice(voices, "gmw/de");
  auto en_alone = speak(*speech, english, "Good morning.");
  auto de_alone = speak(*speech, german, "Guten Morgen.");
  ASSERT_TRUE(en_alone && de_alone);
  const std::vector<std::uint8_t> none;
  std::vector<std::uint8_t> en_threaded, de_threaded;
  {
    std::jthread a([&] {
      for (int i = 0; i < 3; ++i) en_threaded = speak(*speech, english, "Good morning.").value_or(none);
    });
    std::jthread b([&] {
      for (int i = 0; i < 3; ++i) de_threaded = speak(*speech, german, "Guten Morgen.").value_or(none);
    });
  }
  // espeak-ng's output varies by a few percent from call to call; audio of one call landing in another's
  // stream would change the lengths far more.
  EXPECT_NEAR(seconds_of(en_threaded), seconds_of(*en_alone), seconds_of(*en_alone) * 0.1);
  EXPECT_NEAR(seconds_of(de_threaded), seconds_of(*de_alone), seconds_of(*de_alone) * 0.1);
}

// The pieces espeak-ng hands over for one text, as the split steps' speak gives them. espeak-ng's audio of the
// same text differs a little from call to call, so the comparisons below convert one recording.
struct SpokenPieces {
  std::vector<std::vector<std::int16_t>> pieces;
  int sample_rate = 0;
};
SpokenPieces record_pieces(NativeSynthesizer& synth, std::string_view text) {
  SpokenPieces out;
  const EngineSamples take = [&](std::span<const std::int16_t> samples, int rate) -> Status {
    out.pieces.emplace_back(samples.begin(), samples.end());
    out.sample_rate = rate;
    return {};
  };
  EXPECT_TRUE(synth.speak(text, take));
  return out;
}

// The split steps' stream of recorded pieces: the header, then every piece's converted bytes, the sizes patched.
std::vector<std::uint8_t> convert_in_steps(NativeSynthesizer& synth, const SpokenPieces& spoken) {
  std::vector<std::uint8_t> stream = synth.stream_header();
  std::vector<std::uint8_t> bytes;
  for (const auto& piece : spoken.pieces) {
    EXPECT_TRUE(synth.convert(piece, spoken.sample_rate, false, bytes));
    stream.insert(stream.end(), bytes.begin(), bytes.end());
  }
  EXPECT_TRUE(synth.convert({}, spoken.sample_rate, true, bytes));
  stream.insert(stream.end(), bytes.begin(), bytes.end());
  const std::uint32_t data = static_cast<std::uint32_t>(stream.size() - 44);
  for (int i = 0; i < 4; ++i) {
    stream[4 + i] = static_cast<std::uint8_t>((data + 36) >> (8 * i));
    stream[40 + i] = static_cast<std::uint8_t>(data >> (8 * i));
  }
  return stream;
}

TEST_F(EspeakSpeechTest, StepsGiveOneStreamAndTheResamplerStartsAfreshForEveryText) {
  auto first = speech->create_synthesizer();
  auto fresh = speech->create_synthesizer();
  ASSERT_TRUE(first && fresh);
  ASSERT_TRUE((*first)->splits());
  ASSERT_TRUE((*first)->set_voice(english));
  const std::string text = "Seven silver swans swam across the lake.";
  const SpokenPieces spoken = record_pieces(**first, text);
  const SpokenPieces other = record_pieces(**first, "A different text in between.");
  EXPECT_GT(spoken.pieces.size(), 10u);  // handed over while spoken, not gathered whole
  EXPECT_GT(spoken.sample_rate, 0);
  EXPECT_NE(spoken.sample_rate, 48000);  // so the resampler runs

  const auto once = convert_in_steps(**first, spoken);
  const auto between = convert_in_steps(**first, other);
  const auto again = convert_in_steps(**first, spoken);  // the same resampler, readied by the last piece
  const auto anew = convert_in_steps(**fresh, spoken);
  EXPECT_EQ(le32_at(once, 24), 48000u);
  EXPECT_EQ(le32_at(once, 40), once.size() - 44);
  std::size_t samples = 0;
  for (const auto& piece : spoken.pieces) samples += piece.size();
  EXPECT_NEAR(seconds_of(once), samples / static_cast<double>(spoken.sample_rate), 0.01);
  // No dither: the same samples give the same bytes.
  EXPECT_EQ(again, once);
  EXPECT_EQ(anew, once);
  EXPECT_NE(between, once);
  // The whole form speaks again: the same length to within espeak-ng's own variation.
  const auto whole = (*first)->synthesize_text_to_stream(text);
  ASSERT_TRUE(whole);
  EXPECT_EQ(le32_at(*whole, 40), whole->size() - 44);
  EXPECT_NEAR(seconds_of(*whole), seconds_of(once), 0.1);
}

std::vector<std::int16_t> gathered(const SpokenPieces& spoken) {
  std::vector<std::int16_t> samples;
  for (const auto& piece : spoken.pieces) samples.insert(samples.end(), piece.begin(), piece.end());
  return samples;
}

// The samples resampled whole by the upsampler in one push.
std::vector<std::int16_t> upsampled_whole(std::span<const std::int16_t> samples, int rate) {
  Upsampler up;
  EXPECT_TRUE(up.start(rate));
  std::vector<std::uint8_t> bytes;
  up.push(samples, bytes);
  up.finish(bytes);
  std::vector<std::int16_t> out(bytes.size() / 2);
  std::memcpy(out.data(), bytes.data(), 2 * out.size());
  return out;
}

// soxr's high-quality recipe (20-bit precision, passband to 0.95 of the input's Nyquist frequency, float output),
// in blocks of 16,384: an outside reference of what the samples sound like at 48 kHz.
std::vector<float> soxr_reference(std::span<const std::int16_t> samples, int rate) {
  soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_FLOAT32_I);
  soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  soxr_error_t error = nullptr;
  soxr_t soxr = soxr_create(rate, 48000, 1, &error, &io, &quality, nullptr);
  EXPECT_EQ(error, nullptr);
  std::vector<float> out;
  std::vector<float> block(40000);
  for (std::size_t at = 0;;) {
    const bool flushing = at >= samples.size();
    const std::size_t count = flushing ? 0 : std::min<std::size_t>(16384, samples.size() - at);
    std::size_t used = 0, made = 0;
    const std::int16_t* in = flushing ? nullptr : samples.data() + at;
    EXPECT_EQ(soxr_process(soxr, in, count, &used, block.data(), block.size(), &made), nullptr);
    out.insert(out.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(made));
    at += used;
    if (flushing && made == 0) break;
  }
  soxr_delete(soxr);
  for (float& v : out) v *= 32768.f;
  return out;
}

TEST_F(EspeakSpeechTest, PiecesGiveWhatTheWholeTextResampledWholeGivesAndSoundLikeSoxrsHighQuality) {
  std::string text;
  for (int i = 0; i < 12; ++i) {
    text += "The quick brown fox, number " + std::to_string(i) + ", jumps over the lazy dog. ";
  }
  auto synth = speech->create_synthesizer();
  ASSERT_TRUE(synth);
  ASSERT_TRUE((*synth)->set_voice(english));
  const SpokenPieces spoken = record_pieces(**synth, text);
  const auto in_steps = convert_in_steps(**synth, spoken);
  const std::vector<std::int16_t> samples = gathered(spoken);
  const auto reference = native_wav_bytes(upsampled_whole(samples, spoken.sample_rate), 48000);
  EXPECT_GT(seconds_of(reference), 20.0);
  EXPECT_EQ(in_steps, reference) << in_steps.size() << " against " << reference.size();

  // The difference from soxr's recipe is what lies above the passband (espeak-ng's 10-11 kHz, about 40 dB under
  // its speech) and rounding: far under the speech, and a fault in the filter (a wrong phase, a dropped or
  // doubled block) would be as loud as the speech.
  const std::vector<float> outside = soxr_reference(samples, spoken.sample_rate);
  const std::size_t n = (in_steps.size() - 44) / 2;
  ASSERT_NEAR(static_cast<double>(n), static_cast<double>(outside.size()), 2.0);
  double signal = 0, difference = 0;
  for (std::size_t i = 0; i < std::min(n, outside.size()); ++i) {
    const double ours = static_cast<std::int16_t>(le16_at(in_steps, 44 + 2 * i));
    signal += static_cast<double>(outside[i]) * outside[i];
    difference += (ours - outside[i]) * (ours - outside[i]);
  }
  EXPECT_LT(10 * std::log10(difference / signal), -45.0);
}

// Amplitude of the frequency f (Hz) in 48 kHz samples, full scale 1: a Blackman-Harris window over the middle
// half, so that a strong tone leaks nothing measurable onto a weak image.
double amplitude_at(const std::vector<std::int16_t>& x, double f) {
  const std::size_t a = x.size() / 4, b = 3 * x.size() / 4;
  const double n = static_cast<double>(b - a);
  double re = 0, im = 0, weight = 0;
  for (std::size_t i = a; i < b; ++i) {
    const double u = 2 * std::numbers::pi * static_cast<double>(i - a) / n;
    const double w = 0.35875 - 0.48829 * std::cos(u) + 0.14128 * std::cos(2 * u) - 0.01168 * std::cos(3 * u);
    const double phase = 2 * std::numbers::pi * f * static_cast<double>(i) / 48000.0;
    re += w * x[i] * std::cos(phase);
    im += w * x[i] * std::sin(phase);
    weight += w;
  }
  return 2 * std::hypot(re, im) / weight / 32768.0;
}

TEST(Upsampler, KeepsThePassbandAndRejectsImagesOfPureTones) {
  struct Case {
    int rate;
    double hz;
    double gain_low_db, gain_high_db;  // the tone's level through the filter
    double image_db;                   // at most, the image at rate - hz
  };
  const Case cases[] = {
      {22050, 100, -0.02, 0.02, -92},  {22050, 1000, -0.02, 0.02, -92}, {22050, 4000, -0.02, 0.02, -92},
      {22050, 9000, -0.02, 0.02, -92}, {22050, 10000, -1.5, -0.7, -20}, {16000, 1000, -0.02, 0.02, -92},
      {16000, 6000, -0.02, 0.02, -85}, {44100, 15000, -0.02, 0.02, -92},
  };
  for (const Case& c : cases) {
    std::vector<std::int16_t> tone(static_cast<std::size_t>(c.rate / 2));  // half a second at half scale
    for (std::size_t i = 0; i < tone.size(); ++i) {
      tone[i] = static_cast<std::int16_t>(std::lrint(16384 * std::sin(2 * std::numbers::pi * c.hz * i / c.rate)));
    }
    const std::vector<std::int16_t> out = upsampled_whole(tone, c.rate);
    EXPECT_EQ(out.size(), (tone.size() * 48000 + c.rate - 1) / c.rate) << c.rate;
    const double gain = 20 * std::log10(amplitude_at(out, c.hz) / 0.5);
    EXPECT_GE(gain, c.gain_low_db) << c.rate << " Hz input, " << c.hz << " Hz";
    EXPECT_LE(gain, c.gain_high_db) << c.rate << " Hz input, " << c.hz << " Hz";
    EXPECT_LE(20 * std::log10(amplitude_at(out, c.rate - c.hz) / 0.5), c.image_db) << c.rate << ", " << c.hz << " Hz";
  }
}

TEST(Upsampler, TakesOnlyRatesBelow48kHzWithAFewThousandPhases) {
  Upsampler up;
  for (int rate : {8000, 11025, 16000, 22050, 24000, 32000, 44100}) EXPECT_TRUE(up.start(rate));
  for (int rate : {0, -22050, 48000, 96000, 22051}) EXPECT_FALSE(up.start(rate)) << rate;
}

TEST(Upsampler, PiecesOfAnySizeGiveTheWholeSignalsSamples) {
  std::vector<std::int16_t> signal(30000);
  std::uint32_t state = 12345;
  for (auto& s : signal) {
    state = state * 1664525u + 1013904223u;
    s = static_cast<std::int16_t>(state >> 16);  // full-scale noise: clipping and rounding included
  }
  const std::vector<std::int16_t> whole = upsampled_whole(signal, 22050);
  for (std::size_t piece : {1u, 7u, 333u, 16384u, 29999u}) {
    Upsampler up;
    ASSERT_TRUE(up.start(22050));
    std::vector<std::uint8_t> bytes, part;
    for (std::size_t at = 0; at < signal.size(); at += piece) {
      part.clear();
      up.push(std::span(signal).subspan(at, std::min(piece, signal.size() - at)), part);
      bytes.insert(bytes.end(), part.begin(), part.end());
    }
    part.clear();
    up.finish(part);
    bytes.insert(bytes.end(), part.begin(), part.end());
    ASSERT_EQ(bytes.size(), 2 * whole.size()) << piece;
    EXPECT_EQ(std::memcmp(bytes.data(), whole.data(), bytes.size()), 0) << piece;
  }
}

TEST(Upsampler, EveryFormTheProcessorHasGivesThePortableFormsBits) {
  // Full-scale noise with runs at either end of the range, where a sum nearest its bounds and the clamping show.
  std::vector<std::int16_t> signal(20000);
  std::uint32_t state = 777;
  for (std::size_t i = 0; i < signal.size(); ++i) {
    state = state * 1664525u + 1013904223u;
    const bool run = (i / 64) % 5 == 0;
    const std::int16_t extreme = (i / 2) % 2 != 0 ? 32767 : -32768;
    signal[i] = run ? extreme : static_cast<std::int16_t>(state >> 16);
  }
  for (int rate : {8000, 22050, 44100}) {
    Upsampler portable(UpsamplerForm::portable);
    ASSERT_TRUE(portable.start(rate));
    std::vector<std::uint8_t> expected;
    portable.push(signal, expected);
    portable.finish(expected);
    for (UpsamplerForm form :
         {UpsamplerForm::sse2, UpsamplerForm::avx2, UpsamplerForm::avx512, UpsamplerForm::widest}) {
      if (!Upsampler::form_available(form)) continue;
      Upsampler up(form);
      ASSERT_TRUE(up.start(rate));
      std::vector<std::uint8_t> bytes;
      up.push(signal, bytes);
      up.finish(bytes);
      EXPECT_EQ(bytes, expected) << rate << " Hz, form " << static_cast<int>(form);
    }
  }
}

TEST_F(EspeakSpeechTest, TextWithANulCharacterIsSpokenWhole) {
  using namespace std::string_literals;
  auto joined = speak(*speech, english, "Hello\0world, and every word after it."s);
  auto spaced = speak(*speech, english, "Hello world, and every word after it.");
  auto first = speak(*speech, english, "Hello");
  ASSERT_TRUE(joined && spaced && first);
  EXPECT_NEAR(seconds_of(*joined), seconds_of(*spaced), seconds_of(*spaced) * 0.1);
  EXPECT_GT(seconds_of(*joined), seconds_of(*first) * 2);
}

TEST_F(EspeakSpeechTest, UnknownVoiceFailsAsSpeechFailure) {
  NativeVoice missing = english;
  missing.id = "no/such-voice";
  auto wav = speak(*speech, missing, "Hello.");
  ASSERT_FALSE(wav.has_value());
  EXPECT_EQ(wav.error(), native_speech_error());
  EXPECT_TRUE(wav.error().retryable);
}

TEST(ScriptedNativeSpeech, AnswersQueuedChunksThenDefaultStreams) {
  ScriptedNativeSpeech speech({{"v1", "Voice One", "en-US", NativeVoiceGender::female}});
  ScriptedWav wav;
  wav.sample_rate = 22050;
  wav.data_bytes = 10;
  speech.push_chunk(ScriptedChunk::stream(build_scripted_wav(wav)));
  speech.push_chunk(ScriptedChunk::failing(native_speech_error()));
  auto synth = speech.create_synthesizer();
  ASSERT_TRUE(synth.has_value());
  auto first = (*synth)->synthesize_text_to_stream("a");
  auto second = (*synth)->synthesize_text_to_stream("b");
  auto third = (*synth)->synthesize_text_to_stream("abc");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(le32_at(*first, 24), 22050u);
  EXPECT_EQ(le32_at(*first, 40), 10u);
  EXPECT_FALSE(second.has_value());
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(le32_at(*third, 40), 3u * 960u);
  EXPECT_EQ(speech.spoken_texts(), (std::vector<std::string>{"a", "b", "abc"}));
}

}  // namespace
}  // namespace taliven
