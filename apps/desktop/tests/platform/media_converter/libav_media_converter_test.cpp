// The libav media converter on real files: AAC in MP4 that the probe and ffprobe accept, and its failures.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "application/temp_folder.h"
#include "infrastructure/audio/audio.h"
#include "infrastructure/audio/outside_tools.h"
#include "infrastructure/audio/wav_fixtures.h"
#include "platform/media_converter/media_converter.h"

namespace taliven {
namespace {

TEST(LibavMediaConverter, WritesAacInMp4) {
  testing::TempFolder dir;
  for (std::uint16_t channels : {1, 2}) {
    auto wav = testing::write_bytes(dir.path() / "in.wav",
                                    testing::wav_pcm16(channels, 48000, testing::tone16(24000, 440, 0.5, channels)));
    auto mp4 = dir.path() / ("out" + std::to_string(channels) + ".mp4");
    testing::write_bytes(mp4, testing::Bytes(100, 0xEE));  // an existing file is emptied first
    auto ok = libav_media_converter().transcode(wav, mp4);
    ASSERT_TRUE(ok) << ok.error();
    auto bytes = testing::read_bytes(mp4);
    ASSERT_GT(bytes.size(), 8u);
    EXPECT_EQ(std::string(bytes.begin() + 4, bytes.begin() + 8), "ftyp");
    EXPECT_TRUE(probe_audio_file(mp4, AudioFormat::mp4));
    if (channels == 1 || !testing::tool_installed("ffprobe")) continue;  // one outside check is enough
    auto probe = testing::run_tool({"/usr/bin/ffprobe", "-v", "error", "-show_entries", "stream=codec_name,channels",
                                    "-of", "default=nw=1", mp4.string()});
    EXPECT_EQ(probe.status, 0) << probe.output;
    EXPECT_NE(probe.output.find("codec_name=aac"), std::string::npos) << probe.output;
    EXPECT_NE(probe.output.find("channels=" + std::to_string(channels)), std::string::npos) << probe.output;
  }
}

// A source of many read blocks (and resampled, so blocks and encoder frames never line up) is encoded in
// order and whole: decoded again, the audio has the source's length and follows its samples.
TEST(LibavMediaConverter, LongSourceIsEncodedWholeAndInOrder) {
  if (!testing::tool_installed("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  testing::TempFolder dir;
  const std::size_t frames = 3 * 44100 + 123;
  std::vector<std::int16_t> samples(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    // a rising then falling sweep: a block out of order or lost changes the envelope's shape
    double t = static_cast<double>(i) / 44100.0;
    samples[i] = static_cast<std::int16_t>(12000.0 * std::sin(2 * 3.14159265358979 * (200 + 300 * t) * t) *
                                           (i < frames / 2 ? t : 3.0 - t));
  }
  auto wav = testing::write_bytes(dir.path() / "in.wav", testing::wav_pcm16(1, 44100, samples));
  auto mp4 = dir.path() / "out.mp4";
  auto ok = libav_media_converter().transcode(wav, mp4);
  ASSERT_TRUE(ok) << ok.error();
  auto raw = dir.path() / "back.f32";
  auto run = testing::run_tool({"/usr/bin/ffmpeg", "-v", "error", "-i", mp4.string(), "-f", "f32le", "-ac", "1",
                                "-ar", "48000", raw.string()});
  ASSERT_EQ(run.status, 0) << run.output;
  auto bytes = testing::read_bytes(raw);
  std::vector<float> back(bytes.size() / 4);
  std::memcpy(back.data(), bytes.data(), back.size() * 4);
  auto source = read_conversion_source(wav);
  ASSERT_TRUE(source);
  const auto& expected = source->samples;
  // AAC adds priming and padding of under two frames; the length is otherwise the source's.
  EXPECT_NEAR(static_cast<double>(back.size()), static_cast<double>(expected.size()), 2048.0);
  // Envelopes in 100 ms windows agree.
  const std::size_t window = 4800;
  for (std::size_t w = 0; w + window <= std::min(back.size(), expected.size()); w += window) {
    double a = 0, b = 0;
    for (std::size_t i = w; i < w + window; ++i) {
      a += expected[i] * expected[i];
      b += back[i] * back[i];
    }
    EXPECT_NEAR(std::sqrt(b / window), std::sqrt(a / window), 0.02 + 0.1 * std::sqrt(a / window)) << "window at " << w;
  }
}

TEST(LibavMediaConverter, Failures) {
  testing::TempFolder dir;
  auto wav = testing::write_bytes(dir.path() / "in.wav", testing::wav_pcm16(1, 48000, {1, 2, 3}));
  EXPECT_EQ(libav_media_converter().transcode(wav, dir.path() / "none" / "x.mp4").error(), filesystem_error());
  auto junk = testing::write_bytes(dir.path() / "junk.wav", testing::Bytes(10, 1));
  EXPECT_STREQ(libav_media_converter().transcode(junk, dir.path() / "x.mp4").error().code,
               kCodeAudioConversionSourceSize);
}

}  // namespace
}  // namespace taliven
