// The audio loader on files written by hand, by sox and by ffmpeg: output lengths per rate, the WAV reader's
// formats and failures, the general path's formats and refusals, the size and length bounds, and the resampler's
// amplitude, delay and stop band.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <numbers>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "support/wav_writer.h"
#include "tessarine/audio_load.h"

namespace tessarine {
namespace {

using testing::TempDir;
using testing::WavFormat;
using testing::wav_bytes;
using testing::write_file;
using testing::write_sparse_wav;

// Builds interleaved samples: frame i of channel c sits at i * channels + c, and all channels
// carry the same value, so averaging them gives the tone back unchanged. Frames before start stay
// zero. The sine's phase counts from start, so the tone enters at zero without a step that would
// spread over the whole spectrum.
std::vector<double> tone(double hz, double amplitude, std::uint32_t rate, std::size_t frames, std::size_t channels = 1,
                         std::size_t start = 0) {
  std::vector<double> out(frames * channels, 0.0);
  for (std::size_t i = start; i < frames; ++i) {
    const double v = amplitude * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i - start) / rate);
    for (std::size_t c = 0; c < channels; ++c) out[i * channels + c] = v;
  }
  return out;
}

// Joins the command to a redirect of both output streams and is true only for exit status 0, so a
// tool that is not installed fails the calling assertion. Paths reach the shell unquoted, so the
// temporary directory's name must hold no spaces.
bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// Covers the half-open range [from, to). The caller must keep from below to, since an empty range
// divides zero by zero, and to within v.size(), which is not checked.
double rms(const std::vector<float>& v, std::size_t from, std::size_t to) {
  double sum = 0;
  for (std::size_t i = from; i < to; ++i) sum += static_cast<double>(v[i]) * v[i];
  return std::sqrt(sum / static_cast<double>(to - from));
}

TEST(LoadAudio, OutputLengthPerRate) {
  TempDir dir;
  struct Case {
    std::uint32_t rate;
    std::size_t frames;
    std::size_t expected;
  };
  // The lengths are frames * 16000 / rate, with a started output sample kept: 12345 frames at
  // 48000 Hz give exactly 4115, and a single frame at 44100 Hz, 0.36 of a sample, still gives 1.
  // At 16000 Hz the count passes through.
  const std::vector<Case> cases = {
      {8000, 8000, 16000},     {22050, 22050, 16000}, {44100, 44100, 16000}, {48000, 48000, 16000},
      {48000, 12345, 4115},    {192000, 192000, 16000}, {44100, 1, 1},      {16000, 777, 777},
  };
  for (const auto& c : cases) {
    const auto path = dir / ("r" + std::to_string(c.rate) + ".wav");
    // WavFormat's fields run codec tag, bits per sample, channels, rate. Two channels make a
    // mix-up of frames and samples visible: 777 frames are 1554 stored values but must come out as
    // 777.
    write_file(path, wav_bytes(WavFormat{1, 16, 2, c.rate}, tone(440, 0.3, c.rate, c.frames, 2)));
    auto audio = load_audio_mono_16k(path);
    ASSERT_TRUE(audio.has_value()) << c.rate << ": " << audio.error().display();
    EXPECT_EQ(audio->sample_rate, 16000u);
    EXPECT_EQ(audio->samples.size(), c.expected) << c.rate << " Hz, " << c.frames << " frames";
  }
}

TEST(LoadAudio, SixteenKilohertzIsKeptSampleForSample) {
  TempDir dir;
  // These values are exact in binary floating point, so the comparison below can demand equality.
  // Any filtering or rescaling at the target rate would disturb at least one of them.
  const std::vector<double> values = {0.0, 0.5, -0.5, 0.25, -1.0, 0.75};
  write_file(dir / "a.wav", wav_bytes(WavFormat{3, 32, 1, 16000}, values));
  auto audio = load_audio_mono_16k(dir / "a.wav");
  ASSERT_TRUE(audio.has_value());
  EXPECT_EQ(audio->samples, (std::vector<float>{0.0f, 0.5f, -0.5f, 0.25f, -1.0f, 0.75f}));
}

TEST(LoadAudio, ToneKeepsAmplitudeAndPositionAndHighTonesAreSuppressed) {
  TempDir dir;
  struct Case {
    std::uint32_t rate;
    double hz;
    bool passes;
  };
  // The output can carry frequencies up to 8000 Hz. The tones that must vanish lie above that and
  // would otherwise fold back into the band: 10000 Hz would be heard at 6000, 9000 at 7000 and
  // 12000 at 4000.
  const std::vector<Case> cases = {{44100, 1000, true},  {48000, 1000, true},  {8000, 1000, true},
                                   {22050, 3000, true},  {44100, 10000, false}, {48000, 9000, false},
                                   {192000, 12000, false}};
  for (const auto& c : cases) {
    // 0.25 s of silence, then the tone for 0.75 s
    const std::size_t frames = c.rate;
    const auto path = dir / "t.wav";
    // A quarter of the rate is the onset in input frames, which lands at output sample 4000 for
    // each rate: 11025 frames at 44100 Hz map to it exactly, and 5512 at 22050 Hz to within half a
    // sample.
    write_file(path, wav_bytes(WavFormat{3, 32, 1, c.rate}, tone(c.hz, 0.5, c.rate, frames, 1, c.rate / 4)));
    auto audio = load_audio_mono_16k(path);
    ASSERT_TRUE(audio.has_value());
    const auto& s = audio->samples;
    ASSERT_EQ(s.size(), 16000u);
    if (c.passes) {
      // The window opens 2000 samples after the onset and closes 1000 before the end, so filter
      // transients at either edge stay out. A sine of amplitude 0.5 has an RMS of 0.5 / sqrt(2),
      // about 0.354.
      EXPECT_NEAR(rms(s, 6000, 15000), 0.5 / std::sqrt(2.0), 0.005) << c.rate << " / " << c.hz;
      // Stopping 100 samples short of the onset leaves room for the filter's ringing ahead of the
      // tone.
      EXPECT_LT(rms(s, 0, 3900), 0.005) << "silence before the onset, " << c.rate;
      // the onset lies at 4000: the first sample above a tenth of the amplitude
      std::size_t onset = 0;
      while (onset < s.size() && std::abs(s[onset]) < 0.05f) ++onset;
      // Twelve samples are 0.75 ms, so a filter delay left uncompensated shows here. If no sample
      // reaches the threshold, onset ends at 16000 and this check fails too.
      EXPECT_NEAR(static_cast<double>(onset), 4000.0, 12.0) << c.rate << " / " << c.hz;
    } else {
      // Against the tone's RMS of 0.354, a limit of 0.005 asks for about 37 dB of attenuation.
      EXPECT_LT(rms(s, 6000, 15000), 0.005) << c.rate << " / " << c.hz;
    }
  }
}

TEST(LoadAudio, WavReaderFormats) {
  TempDir dir;
  const std::vector<double> values = tone(500, 0.6, 16000, 1600);
  struct Case {
    const char* name;
    WavFormat format;
    double tolerance;
  };
  // The input is already at 16 kHz, so the error comes from the sample format alone. The 8-bit and
  // 16-bit tolerances are one quantisation step, while the finer formats allow for rounding to
  // float. Tag 0xFFFE is the extensible header, where the fifth field holds the real codec: 1 for
  // integer PCM, 3 for float.
  const std::vector<Case> cases = {
      {"8-bit", {1, 8, 1, 16000}, 1.0 / 128},          {"16-bit", {1, 16, 1, 16000}, 1.0 / 32768},
      {"24-bit", {1, 24, 1, 16000}, 1e-6},             {"32-bit", {1, 32, 1, 16000}, 1e-6},
      {"float 32", {3, 32, 1, 16000}, 1e-7},           {"float 64", {3, 64, 1, 16000}, 1e-7},
      {"extensible 24-bit", {0xFFFE, 24, 1, 16000, 1}, 1e-6},
      {"extensible float", {0xFFFE, 32, 1, 16000, 3}, 1e-7},
  };
  for (const auto& c : cases) {
    write_file(dir / "f.wav", wav_bytes(c.format, values));
    auto audio = load_audio_mono_16k(dir / "f.wav");
    ASSERT_TRUE(audio.has_value()) << c.name << ": " << audio.error().display();
    ASSERT_EQ(audio->samples.size(), values.size()) << c.name;
    double worst = 0;
    for (std::size_t i = 0; i < values.size(); ++i) worst = std::max(worst, std::abs(audio->samples[i] - values[i]));
    EXPECT_LE(worst, c.tolerance) << c.name;
  }
  // sox's 24-bit output uses the extensible header
  ASSERT_TRUE(run("sox -n -r 16000 -c 3 -b 24 " + (dir / "sox.wav").string() + " synth 0.5 sine 300"));
  // Half a second at 16 kHz is 8000 frames. With three channels, a reader that counted values
  // instead of frames would return 24000.
  auto sox = load_audio_mono_16k(dir / "sox.wav");
  ASSERT_TRUE(sox.has_value()) << sox.error().display();
  EXPECT_EQ(sox->samples.size(), 8000u);
}

TEST(LoadAudio, WavReaderFailures) {
  TempDir dir;
  // Declares a data size equal to the tail's length, so the header and the file agree and the
  // refusal can come only from the format under test or from the tail's own length.
  auto header_only = [](WavFormat f, std::string tail) { return testing::wav_header(f, tail.size()) + tail; };
  struct Case {
    const char* name;
    std::string bytes;
    AudioLoadError::Variant expected;
  };
  // Codecs and layouts the reader does not handle are reported as Unsupported, damaged or
  // impossible files as Wav. A 16-bit stereo frame takes 4 bytes, so 6 bytes make one and a half
  // frames. One case declares 100 data bytes and supplies 2. Cutting at byte 36 keeps the 12-byte
  // RIFF header and the 24-byte format chunk and drops the data chunk's header.
  const std::vector<Case> cases = {
      {"not RIFF", "RIFX....WAVEfmt ", AudioLoadError::Wav{"not a RIFF/WAVE file"}},
      {"ADPCM", header_only({2, 4, 1, 16000}, "ab"), AudioLoadError::Unsupported{"WAVE codec tag 2"}},
      {"A-law", header_only({6, 8, 1, 16000}, "ab"), AudioLoadError::Unsupported{"WAVE codec requires `g711-alaw`"}},
      {"12-bit PCM", header_only({1, 12, 1, 16000}, "ab"), AudioLoadError::Unsupported{"unsupported WAVE format layout"}},
      {"16-bit float", header_only({3, 16, 1, 16000}, "ab"),
       AudioLoadError::Unsupported{"unsupported WAVE format layout"}},
      {"rate above 192 kHz", header_only({1, 16, 1, 192001}, "ab"), AudioLoadError::Wav{"unsupported sample rate 192001"}},
      {"no channels", header_only({1, 16, 0, 16000}, "ab"), AudioLoadError::Wav{"WAVE file has no channels"}},
      {"half a frame", header_only({1, 16, 2, 16000}, "abcdef"),
       AudioLoadError::Wav{"data chunk is not a whole number of frames"}},
      {"data past the end", testing::wav_header({1, 16, 1, 16000}, 100) + "ab",
       AudioLoadError::Wav{"data chunk runs past the end of the file"}},
      {"no data chunk", testing::wav_header({1, 16, 1, 16000}, 0).substr(0, 36), AudioLoadError::Wav{"missing data chunk"}},
  };
  for (const auto& c : cases) {
    write_file(dir / "bad.wav", c.bytes);
    auto audio = load_audio_mono_16k(dir / "bad.wav");
    ASSERT_FALSE(audio.has_value()) << c.name;
    // Equality compares both the kind of error and its text, so rewording a message in the loader
    // breaks this test.
    EXPECT_EQ(audio.error(), AudioLoadError{c.expected}) << c.name << ": " << audio.error().display();
  }
  // an empty data chunk is no failure
  write_file(dir / "empty.wav", testing::wav_header({1, 16, 2, 44100}, 0));
  // The source is at 44100 Hz, so the reported rate shows that an empty result is still labelled
  // with the output rate.
  auto empty = load_audio_mono_16k(dir / "empty.wav");
  ASSERT_TRUE(empty.has_value()) << empty.error().display();
  EXPECT_TRUE(empty->samples.empty());
  EXPECT_EQ(empty->sample_rate, 16000u);
}

TEST(LoadAudio, MapWavError) {
  struct Case {
    WavError::Variant in;
    AudioLoadError::Variant out;
  };
  // Malformed becomes Unsupported, whereas Read and Other become Wav; in all three the text passes
  // through unchanged. TooLong keeps both of its numbers, the length found and the limit in
  // seconds.
  const std::vector<Case> cases = {
      {WavError::UnknownCodecTag{85}, AudioLoadError::Unsupported{"WAVE codec tag 85"}},
      {WavError::CodecNotBuilt{"x"}, AudioLoadError::Unsupported{"WAVE codec requires `x`"}},
      {WavError::TooLong{4000.5, 3600.0}, AudioLoadError::TooLong{4000.5, 3600.0}},
      {WavError::Malformed{"invalid WAVE size or frame layout"},
       AudioLoadError::Unsupported{"invalid WAVE size or frame layout"}},
      {WavError::Read{"Input/output error"}, AudioLoadError::Wav{"Input/output error"}},
      {WavError::Other{"missing data chunk"}, AudioLoadError::Wav{"missing data chunk"}},
  };
  for (const auto& c : cases) EXPECT_EQ(map_wav_error(WavError{c.in}), AudioLoadError{c.out}) << WavError{c.in}.message();
}

TEST(LoadAudio, Downmix) {
  struct Case {
    std::vector<float> in;
    std::uint64_t channels;
    std::vector<float> out;
  };
  // Each group of channels values is averaged, as in (0.5 + 0.25) / 2 = 0.375. A channel count of
  // 0 acts like 1 and returns the input, which also avoids a division by zero.
  const std::vector<Case> cases = {
      {{1, 2, 3}, 1, {1, 2, 3}},
      {{1, 2, 3}, 0, {1, 2, 3}},
      {{1, -1, 0.5f, 0.25f}, 2, {0, 0.375f}},
      {{3, 3, 3, 6}, 3, {3, 2}},  // the short last group is still divided by 3
      {{}, 2, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(downmix_to_mono(c.in, c.channels), c.out);
  // Negative zero compares equal to zero, so the comparisons above could not notice it; the sign
  // bit has to be tested by itself.
  EXPECT_FALSE(std::signbit(downmix_to_mono(std::vector<float>{0.0f, 0.0f}, 2)[0]));
}

TEST(LoadAudio, PathChoiceByExtension) {
  TempDir dir;
  // An A-law WAV: the WAV reader refuses it, the general path decodes it.
  ASSERT_TRUE(run("sox -n -r 16000 -c 1 -e a-law " + (dir / "src.wav").string() + " synth 0.5 sine 300"));
  struct Case {
    const char* name;
    bool wav_path;
  };
  // The bytes are the same under each name, so the outcome tells which path ran. Letter case is
  // ignored and only the last extension counts, which sends a.wav.mp3 to the general path.
  const std::vector<Case> cases = {{"a.WAV", true}, {"a.Wave", true}, {"a.wav", true}, {"a.wav.mp3", false},
                                   {"noextension", false}, {"a.bin", false}};
  for (const auto& c : cases) {
    // Where the file system ignores letter case, a.WAV and a.wav are one file, and the later copy
    // would fail without permission to overwrite.
    std::filesystem::copy_file(dir / "src.wav", dir / c.name, std::filesystem::copy_options::overwrite_existing);
    auto audio = load_audio_mono_16k(dir / c.name);
    if (c.wav_path) {
      ASSERT_FALSE(audio.has_value()) << c.name;
      EXPECT_EQ(audio.error(), (AudioLoadError{AudioLoadError::Unsupported{"WAVE codec requires `g711-alaw`"}})) << c.name;
    } else {
      ASSERT_TRUE(audio.has_value()) << c.name << ": " << audio.error().display();
      EXPECT_EQ(audio->samples.size(), 8000u) << c.name;
    }
  }
}

TEST(LoadAudio, GeneralPathFormats) {
  TempDir dir;
  ASSERT_TRUE(run("sox -n -r 44100 -c 2 " + (dir / "src.wav").string() + " synth 1 sine 440"));
  // The WAV path's result is the yardstick for the decoders below. Samples 4000 to 12000 are the
  // middle half second, clear of any padding a codec adds at the ends.
  const double source_rms = rms(load_audio_mono_16k(dir / "src.wav").value().samples, 4000, 12000);
  struct Case {
    const char* name;
    const char* ffmpeg_codec;
  };
  const std::vector<Case> cases = {{"a.mp3", "libmp3lame"}, {"a.flac", "flac"},    {"a.ogg", "libvorbis"},
                                   {"a.m4a", "aac"},        {"a.aiff", "pcm_s16be"}, {"a.caf", "pcm_s16le"},
                                   {"a.mkv", "flac"}};
  for (const auto& c : cases) {
    const auto out = dir / c.name;
    // ffmpeg picks the container from the output extension and the codec from the table, so flac
    // is tried both in its own container and inside mkv.
    ASSERT_TRUE(run("ffmpeg -y -v error -i " + (dir / "src.wav").string() + " -c:a " + c.ffmpeg_codec + " " +
                    out.string()))
        << c.name;
    auto audio = load_audio_mono_16k(out);
    ASSERT_TRUE(audio.has_value()) << c.name << ": " << audio.error().display();
    // lossy codecs add their priming and padding; the length stays within 0.1 s of one second
    EXPECT_NEAR(static_cast<double>(audio->samples.size()), 16000.0, 1600.0) << c.name;
    EXPECT_NEAR(rms(audio->samples, 4000, 12000), source_rms, 0.05) << c.name;  // lame lowers the level 0.5 dB
  }
  // Opposite channels average to silence.
  write_file(dir / "opposite.bin", wav_bytes(WavFormat{3, 32, 2, 16000}, [] {
               // Gives 1000 stereo frames of (1, -1). At 16 kHz nothing is resampled, so the
               // averages must be exactly zero.
               std::vector<double> v;
               for (int i = 0; i < 1000; ++i) v.insert(v.end(), {1.0, -1.0});
               return v;
             }()));
  auto opposite = load_audio_mono_16k(dir / "opposite.bin");
  ASSERT_TRUE(opposite.has_value()) << opposite.error().display();
  EXPECT_EQ(opposite->samples, std::vector<float>(1000, 0.0f));
}

TEST(LoadAudio, GeneralPathRefusals) {
  TempDir dir;
  ASSERT_TRUE(run("sox -n -r 48000 -c 1 " + (dir / "src.wav").string() + " synth 0.5 sine 440"));
  ASSERT_TRUE(run("ffmpeg -y -v error -i " + (dir / "src.wav").string() + " -c:a libopus " + (dir / "a.opus").string()));
  // The .ogg name also belongs to Vorbis files, which are accepted, so this refusal must come from
  // the stream's content and not from its extension.
  std::filesystem::copy_file(dir / "a.opus", dir / "a.ogg");
  for (const char* name : {"a.opus", "a.ogg"}) {
    auto audio = load_audio_mono_16k(dir / name);
    ASSERT_FALSE(audio.has_value()) << name;
    const auto* decode = std::get_if<AudioLoadError::Decode>(&audio.error().value);
    ASSERT_NE(decode, nullptr) << name;
    EXPECT_NE(decode->message.find("Opus"), std::string::npos) << decode->message;
  }
  write_file(dir / "junk.mp3", std::string(4096, 'x'));
  auto junk = load_audio_mono_16k(dir / "junk.mp3");
  ASSERT_FALSE(junk.has_value());
  const auto& message = std::get<AudioLoadError::Decode>(junk.error().value).message;
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test. With the suffix test that follows, the wording between the two stays free.
  EXPECT_EQ(message.rfind("unsupported or unreadable format for '" + (dir / "junk.mp3").string() + "': ", 0), 0u)
      << message;
  EXPECT_TRUE(message.ends_with("(supported with audio-io: mp3, flac, ogg/vorbis, m4a/aac, wav, aiff, caf, mkv; Opus "
                                "is not supported)"))
      << message;
  // A playlist may not make the library open other files.
  write_file(dir / "list.m3u8", "#EXTM3U\n#EXTINF:1,\n" + (dir / "src.wav").string() + "\n");
  // The listed WAV exists and can be decoded, so following the playlist would make the load
  // succeed.
  EXPECT_FALSE(load_audio_mono_16k(dir / "list.m3u8").has_value());
  EXPECT_EQ(load_audio_mono_16k(dir / "missing.wav").error(),
            (AudioLoadError{AudioLoadError::Io{"No such file or directory"}}));
}

TEST(LoadAudio, SizeAndLengthBounds) {
  TempDir dir;
  const auto big = dir / "big.wav";
  write_file(big, "");
  // Growing an empty file fills it with zeros and usually takes no disk space. The limit itself,
  // 2^30 bytes, is still allowed; one byte more is refused.
  std::filesystem::resize_file(big, kMaxAudioFileBytes + 1);
  EXPECT_EQ(load_audio_mono_16k(big).error(), (AudioLoadError{AudioLoadError::TooLarge{1073741825, 1073741824}}));
  std::filesystem::resize_file(big, kMaxAudioFileBytes);  // opened: then refused as no WAV file
  EXPECT_EQ(load_audio_mono_16k(big).error(), (AudioLoadError{AudioLoadError::Wav{"not a RIFF/WAVE file"}}));
  std::filesystem::remove(big);

  // 3600 s of 16 kHz 16-bit mono, and one frame more (sparse files of silence).
  const WavFormat format{1, 16, 1, 16000};
  const std::uint64_t hour = 3600ull * 16000;
  // The size is in bytes, two per frame: 57,600,001 frames need 115,200,002 bytes and last
  // 3600.0000625 s, just over the limit.
  write_sparse_wav(dir / "over.wav", format, (hour + 1) * 2);
  EXPECT_EQ(load_audio_mono_16k(dir / "over.wav").error(),
            (AudioLoadError{AudioLoadError::TooLong{static_cast<double>(hour + 1) / 16000, 3600.0}}));
  // Renaming sends the same bytes down the general path. There only the kind of error is checked,
  // not the length it reports.
  std::filesystem::rename(dir / "over.wav", dir / "over.bin");
  EXPECT_TRUE(std::holds_alternative<AudioLoadError::TooLong>(load_audio_mono_16k(dir / "over.bin").error().value));
  std::filesystem::remove(dir / "over.bin");
  // Exactly 3600 s must still load, so the bound is inclusive. The result holds 57,600,000 floats,
  // about 230 MB, which makes this a memory-hungry test.
  write_sparse_wav(dir / "hour.bin", format, hour * 2);
  auto general = load_audio_mono_16k(dir / "hour.bin");
  ASSERT_TRUE(general.has_value()) << general.error().display();
  EXPECT_EQ(general->samples.size(), hour);
}

}  // namespace
}  // namespace tessarine
