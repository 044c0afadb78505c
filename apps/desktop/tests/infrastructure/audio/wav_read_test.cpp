// Reading WAV files as 48 kHz samples: the accepted formats, their sample mapping, the refusals, and the
// linear resampler.
#include <gtest/gtest.h>

#include <algorithm>

#include <cmath>

#include "infrastructure/audio/audio.h"
#include "infrastructure/audio/wav_fixtures.h"

namespace taliven {
namespace {

using testing::Bytes;
using testing::fmt_body;
using testing::riff;

// Feeds generated WAV files to the conversion reader and compares the floats, channel counts and
// error codes that come back. Whole-file reads cover sample mapping, rates and refusals, and the
// block reader is then checked against the whole-file result. The resampler is also called
// directly on small buffers whose output can be worked out by hand. Expected samples are compared
// exactly, so a change in the order of the float arithmetic can break these tests.
TEST(ReadConversionSource, MapsEverySampleFormatAt48k) {
  struct Case {
    const char* name;
    Bytes fmt;
    Bytes data;
    std::vector<float> expected;
  };
  // 8-bit samples are unsigned around 0x80: 0x80 gives 0, 0x00 gives -128 / 128 = -1, and 0xC0
  // gives 64 / 128 = 0.5.
  Bytes pcm8{0x80, 0x00, 0xFF, 0xC0};
  // Three little-endian samples: 0x800000, 0x7FFFFF and 0x400000. The first is -1 only if its top
  // bit is carried into the sign, otherwise it would read as +1.
  Bytes pcm24{0x00, 0x00, 0x80, 0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x40};
  Bytes pcm32;
  testing::append32(pcm32, 0x80000000u);
  testing::append32(pcm32, 0x40000000u);
  // Integer samples are divided by a power of two (128, 32768, 8388608), so full negative scale is
  // exactly -1 and full positive scale stays just below 1. These quotients fit a float without
  // rounding, which allows the exact comparison below.
  std::vector<Case> cases = {
      {"8-bit unsigned", fmt_body(1, 1, 48000, 8), pcm8, {0.0f, -1.0f, 127.0f / 128.0f, 0.5f}},
      {"16-bit", fmt_body(1, 1, 48000, 16), testing::pcm16_data({-32768, 16384, 32767}),
       {-1.0f, 0.5f, 32767.0f / 32768.0f}},
      {"24-bit sign-extended", fmt_body(1, 1, 48000, 24), pcm24, {-1.0f, 8388607.0f / 8388608.0f, 0.5f}},
      {"32-bit", fmt_body(1, 1, 48000, 32), pcm32, {-1.0f, 0.5f}},
      {"float clamped", fmt_body(3, 2, 48000, 32), testing::float_data({1.5f, -0.25f, -3.0f, 0.75f}),
       {1.0f, -0.25f, -1.0f, 0.75f}},
      {"extensible PCM", testing::extensible_fmt_body(1, 2, 48000, 16), testing::pcm16_data({16384, -16384}),
       {0.5f, -0.5f}},
      {"extensible float", testing::extensible_fmt_body(3, 1, 48000, 32), testing::float_data({0.125f}), {0.125f}},
  };
  testing::TempFolder dir;
  for (const auto& c : cases) {
    // The odd LIST chunk forces the reader to skip a pad byte, and the second data chunk must add
    // no samples. The 24-bit case has 9 data bytes, so its own pad byte must not be taken for
    // audio either.
    auto path = testing::write_bytes(dir.path() / "in.wav", riff({{"fmt ", c.fmt}, {"LIST", Bytes(3, 'x')},
                                                                  {"data", c.data}, {"data", Bytes(4, 9)}}));
    auto buffer = read_conversion_source(path);
    ASSERT_TRUE(buffer) << c.name << ": " << buffer.error();
    EXPECT_EQ(buffer->sample_rate, 48000u) << c.name;
    EXPECT_EQ(buffer->samples, c.expected) << c.name;
  }
}

TEST(ReadConversionSource, ResamplesAcceptedRatesAtBothBounds) {
  struct Case {
    const char* name;
    Bytes fmt;
    Bytes data;
    std::size_t frames;
    std::uint16_t channels;
  };
  std::vector<std::int16_t> second_44k(44100, 1000);
  Bytes pcm24_44k(44100 * 3, 0);
  // Output frames are input frames times 48000 / rate: 44100 frames at 44100 Hz give 48000, and
  // 1920 frames at 192000 Hz give 480. The rates 8000 and 192000 are the outermost accepted ones,
  // and RefusalCases tries 7999 and 192001.
  std::vector<Case> cases = {
      {"24-bit mono at 44100 Hz", fmt_body(1, 1, 44100, 24), pcm24_44k, 48000, 1},
      {"float stereo at 8000 Hz", fmt_body(3, 2, 8000, 32), testing::float_data(std::vector<float>(2 * 8000, 0.25f)),
       48000, 2},
      {"16-bit at 16000 Hz", fmt_body(1, 1, 16000, 16), testing::pcm16_data(std::vector<std::int16_t>(16000, 5)),
       48000, 1},
      {"16-bit stereo at 192000 Hz", fmt_body(1, 2, 192000, 16),
       testing::pcm16_data(std::vector<std::int16_t>(2 * 1920, 7)), 480, 2},
  };
  testing::TempFolder dir;
  for (const auto& c : cases) {
    auto path = testing::write_bytes(dir.path() / "r.wav", riff({{"fmt ", c.fmt}, {"data", c.data}}));
    auto buffer = read_conversion_source(path);
    ASSERT_TRUE(buffer) << c.name << ": " << buffer.error();
    EXPECT_EQ(buffer->channels, c.channels) << c.name;
    // The samples vector is interleaved, so its size is frames times channels.
    EXPECT_EQ(buffer->samples.size(), c.frames * c.channels) << c.name;
  }
}

// The block reader hands out a long file in bounded blocks whose concatenation is the whole read, resampled
// or not, so a streaming writer never holds the file.
TEST(ReadConversionSource, BlocksAreBoundedAndAddUpToTheWholeRead) {
  testing::TempFolder dir;
  // 48000 runs the path without resampling and 44100 the one with it.
  for (std::uint32_t rate : {48000u, 44100u}) {
    std::vector<std::int16_t> samples(2 * 100000);
    // The subtraction is done in an unsigned type and wraps for small values, but the cast brings
    // it back to the range -10000 to 9999: i = 0 gives -10000. Neighbouring samples differ, so a
    // lost, repeated or swapped frame shows in the comparison.
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::int16_t>((i * 37) % 20000 - 10000);
    auto path = testing::write_bytes(dir.path() / "long.wav",
                                     riff({{"fmt ", fmt_body(1, 2, rate, 16)}, {"data", testing::pcm16_data(samples)}}));
    auto whole = read_conversion_source(path);
    ASSERT_TRUE(whole) << whole.error();
    std::vector<float> joined;
    std::uint64_t announced = 0;
    std::size_t largest = 0;
    auto ok = read_conversion_source_blocks(
        path,
        [&](std::uint16_t channels, std::uint64_t frames) -> Status {
          // The channel and frame counts come through this first callback, apart from the samples,
          // so a writer can learn the total length without collecting the blocks.
          EXPECT_EQ(channels, 2);
          announced = frames;
          return {};
        },
        [&](std::span<const float> block) -> Status {
          largest = std::max(largest, block.size());
          // Copies the samples out, so nothing here refers to the block once the callback has
          // returned.
          joined.insert(joined.end(), block.begin(), block.end());
          return {};
        });
    ASSERT_TRUE(ok) << ok.error();
    // With resampling this also covers the block borders: a frame interpolated between the last
    // frame of one block and the first of the next must equal the one from the whole read.
    EXPECT_EQ(joined, whole->samples) << rate;
    // The announced count is in frames, and each stereo frame holds two samples.
    EXPECT_EQ(announced * 2, whole->samples.size()) << rate;
    // At 48 kHz the whole is 200000 samples, so each block must stay below 50000.
    EXPECT_LT(largest, whole->samples.size() / 4) << rate;
  }
}

TEST(ReadConversionSource, RefusalCases) {
  struct Case {
    const char* name;
    Bytes bytes;
    const char* code;
  };
  Bytes two{0, 0};
  const char* pcm = kCodeAudioConversionPcmRequired;
  // Three kinds of refusal have their own codes: a format or data shape the conversion doesn't
  // take, a damaged file or a sample that isn't finite, and a file size out of range. The added
  // junk chunks keep files with missing or short parts at 44 bytes or more, so that the size check
  // doesn't answer first. Missing or empty data counts as the first kind here, although
  // read_wav_layout reports missing data as invalid audio.
  std::vector<Case> cases = {
      {"12-bit PCM", riff({{"fmt ", fmt_body(1, 1, 48000, 12)}, {"data", two}}), pcm},
      {"three channels", riff({{"fmt ", fmt_body(1, 3, 48000, 16)}, {"data", Bytes(6, 0)}}), pcm},
      {"A-law", riff({{"fmt ", fmt_body(6, 1, 48000, 8)}, {"data", two}}), pcm},
      {"7999 Hz", riff({{"fmt ", fmt_body(1, 1, 7999, 16)}, {"data", two}}), pcm},
      {"192001 Hz", riff({{"fmt ", fmt_body(1, 1, 192001, 16)}, {"data", two}}), pcm},
      {"64-bit float", riff({{"fmt ", fmt_body(3, 1, 48000, 64)}, {"data", Bytes(8, 0)}}), pcm},
      {"block align off", riff({{"fmt ", fmt_body(1, 1, 48000, 16, 4)}, {"data", Bytes(4, 0)}}), pcm},
      {"data not whole blocks", riff({{"fmt ", fmt_body(1, 2, 48000, 16)}, {"data", Bytes(6, 0)}}), pcm},
      {"empty data", riff({{"fmt ", fmt_body(1, 1, 48000, 16)}, {"data", {}}, {"junk", Bytes(4, 0)}}), pcm},
      {"short fmt", riff({{"fmt ", Bytes(14, 1)}, {"data", Bytes(8, 0)}, {"junk", Bytes(2, 0)}}), pcm},
      {"short extensible fmt", riff({{"fmt ", fmt_body(0xFFFE, 1, 48000, 16)}, {"data", Bytes(8, 0)}}), pcm},
      {"no data", riff({{"fmt ", fmt_body(1, 1, 48000, 16)}, {"junk", Bytes(12, 0)}}), pcm},
      {"body past the end", riff({{"fmt ", fmt_body(1, 1, 48000, 16)}, {"data", Bytes(8, 0), 10, false}}),
       kCodeAudioInvalid},
      {"not finite", riff({{"fmt ", fmt_body(3, 1, 48000, 32)}, {"data", testing::float_data({0.0f, NAN})}}),
       kCodeAudioInvalid},
      {"43 bytes", Bytes(43, 0), kCodeAudioConversionSourceSize},
  };
  testing::TempFolder dir;
  for (const auto& c : cases) {
    auto r = read_conversion_source(testing::write_bytes(dir.path() / "x.wav", c.bytes));
    ASSERT_FALSE(r) << c.name;
    EXPECT_STREQ(r.error().code, c.code) << c.name;
  }
  // 60 zero bytes pass the size check but have no RIFF header, so the code differs from that of
  // the 43-byte case.
  EXPECT_STREQ(read_conversion_source(testing::write_bytes(dir.path() / "x.wav", Bytes(60, 0))).error().code,
               kCodeAudioInvalid);
  // The upper bound, checked on a sparse file so the test writes nothing.
  {
    auto big = dir.path() / "big.wav";
    testing::write_bytes(big, riff({{"fmt ", fmt_body(1, 1, 48000, 16)}, {"data", two}}));
    // One byte more than 256 MiB. The file starts with a valid 46-byte WAV, so its size is what
    // gets it refused.
    std::filesystem::resize_file(big, 268435457);
    EXPECT_STREQ(read_conversion_source(big).error().code, kCodeAudioConversionSourceSize);
    EXPECT_EQ(read_conversion_source(big).error().message_key, std::string("error.audioConversionSource"));
  }
}

TEST(ResampleTo48k, LinearInterpolationWithTheLastFrameRepeated) {
  std::vector<float> at48{0.1f, 0.2f, 0.3f};
  EXPECT_EQ(*resample_to_48k(at48, 1, 48000), at48);

  // 24 kHz doubles the frames: every second one halfway between its neighbours, the last one repeated.
  auto doubled = resample_to_48k(std::vector<float>{0.0f, 1.0f, 0.5f, -0.5f}, 2, 24000);
  ASSERT_TRUE(doubled);
  // Frame 0 is (0, 1) and frame 1 is (0.5, -0.5). The channels are interpolated separately, so the
  // frame between them is (0.25, 0.25), and the fourth has no right neighbour and repeats frame 1.
  EXPECT_EQ(*doubled, (std::vector<float>{0.0f, 1.0f, 0.25f, 0.25f, 0.5f, -0.5f, 0.5f, -0.5f}));

  // 32 kHz: positions step by 2/3 of a source frame; t is (j * 32000 mod 48000) / 48000.
  std::vector<float> ramp{0.0f, 0.3f, 0.6f};
  auto up = resample_to_48k(ramp, 1, 32000);
  ASSERT_TRUE(up);
  // Half the source rate is added before dividing, so the count is rounded: 144000 / 32000 is 4.5,
  // and 160000 / 32000 gives 5 where plain integer division would give 4.
  ASSERT_EQ(up->size(), 5u);  // (3 * 48000 + 16000) / 32000
  const float t23 = 32000.0f / 48000.0f;
  const float t13 = 16000.0f / 48000.0f;
  // For j = 1 the position is 32000 / 48000, in frame 0 with t = 2/3. For j = 2 it is 64000 /
  // 48000, in frame 1 with t = 1/3. j = 3 lands on frame 2, and j = 4 lies past it and repeats it.
  // The terms are written as a + (b - a) * t so that float rounding matches the exact comparison.
  std::vector<float> expected{0.0f, 0.0f + (0.3f - 0.0f) * t23, 0.3f + (0.6f - 0.3f) * t13, 0.6f, 0.6f};
  EXPECT_EQ(*up, expected);

  auto one_second = resample_to_48k(std::vector<float>(44100, 0.5f), 1, 44100);
  EXPECT_EQ(one_second->size(), 48000u);
  auto from16k = resample_to_48k(std::vector<float>(16000, 0.5f), 1, 16000);
  EXPECT_EQ(from16k->size(), 48000u);

  // One sample can't fill a stereo frame, so the buffer is refused instead of being cut or padded.
  EXPECT_STREQ(resample_to_48k(std::vector<float>{0.5f}, 2, 44100).error().code, kCodeAudioInvalid);
}

}  // namespace
}  // namespace taliven
