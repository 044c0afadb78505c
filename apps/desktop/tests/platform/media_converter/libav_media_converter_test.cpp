// The libav media converter on real files: AAC in MP4 that the probe and ffprobe accept, and its failures.
#include <gtest/gtest.h>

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
