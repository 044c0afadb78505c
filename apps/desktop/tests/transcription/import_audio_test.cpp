// The import's probe as a table of files, the streamed 16 kHz reading against the whole-file conversion, and the
// cutting of long recordings into recognition windows.
#include "transcription/import_audio.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <fstream>

#include "infrastructure/audio/wav_fixtures.h"

namespace taliven::testing {
namespace {

struct ProbeCase {
  const char* name;
  Bytes file;
  const char* code;  // nullptr: accepted
};

Bytes pcm_body(std::size_t bytes) { return Bytes(bytes, 0x11); }

TEST(ImportProbe, HoldsFilesToTheImportRules) {
  Bytes short_file = wav_pcm16(1, 16000, {1, 2, 3, 4});
  short_file.resize(43);
  Bytes not_riff = wav_pcm16(1, 16000, std::vector<std::int16_t>(8, 1));
  not_riff[0] = 'X';
  Bytes past_end = riff({{"fmt ", fmt_body(1, 1, 16000, 16)}, {"data", pcm_body(8), 1000}});
  const std::vector<ProbeCase> cases = {
      {"43 bytes", short_file, kCodeMediaInvalid},
      {"no RIFF", not_riff, kCodeMediaInvalid},
      {"float tag 3", riff({{"fmt ", fmt_body(3, 1, 16000, 32)}, {"data", pcm_body(8)}}), kCodeMediaCodecUnsupported},
      {"extensible 0xFFFE", riff({{"fmt ", extensible_fmt_body(1, 2, 48000, 16)}, {"data", pcm_body(8)}}),
       kCodeMediaCodecUnsupported},
      {"data past the end", past_end, kCodeMediaInvalid},
      {"no data chunk", riff({{"fmt ", fmt_body(1, 1, 16000, 16)}, {"LIST", pcm_body(40)}}), kCodeMediaInvalid},
      {"empty data only", riff({{"fmt ", fmt_body(1, 1, 16000, 16)}, {"data", {}}, {"LIST", pcm_body(30)}}),
       kCodeMediaInvalid},
      {"zero channels", riff({{"fmt ", fmt_body(1, 0, 16000, 16, 2)}, {"data", pcm_body(8)}}),
       kCodeMediaCodecUnsupported},
      {"12 bits", riff({{"fmt ", fmt_body(1, 1, 16000, 12)}, {"data", pcm_body(8)}}), kCodeMediaCodecUnsupported},
      {"short fmt skipped, none left", riff({{"fmt ", pcm_body(14)}, {"data", pcm_body(30)}}), kCodeMediaInvalid},
      {"LIST first, odd data with pad",
       riff({{"LIST", pcm_body(21)}, {"fmt ", fmt_body(1, 1, 16000, 16)}, {"data", pcm_body(33)}}), nullptr},
      {"24-bit is the engine's to refuse", riff({{"fmt ", fmt_body(1, 1, 16000, 24)}, {"data", pcm_body(30)}}),
       nullptr},
  };
  TempFolder folder;
  for (const auto& c : cases) {
    auto path = write_bytes(folder.path() / "f.wav", c.file);
    auto media = probe_import_media(path);
    if (c.code == nullptr) {
      EXPECT_TRUE(media.has_value()) << c.name << ": " << media.error();
    } else {
      ASSERT_FALSE(media.has_value()) << c.name;
      EXPECT_STREQ(media.error().code, c.code) << c.name;
    }
  }
}

TEST(ImportProbe, LastFormatAndLastNonEmptyDataWin) {
  TempFolder folder;
  auto path = write_bytes(folder.path() / "f.wav",
                          riff({{"fmt ", fmt_body(1, 1, 8000, 16)}, {"data", pcm_body(10)},
                                {"fmt ", fmt_body(1, 2, 48000, 16)}, {"data", pcm_body(1920)}, {"data", {}}}));
  auto media = probe_import_media(path);
  ASSERT_TRUE(media.has_value()) << media.error();
  EXPECT_EQ(media->channels, 2);
  EXPECT_EQ(media->sample_rate, 48000u);
  EXPECT_EQ(media->data_size, 1920u);
  EXPECT_EQ(media->duration_ms, 10u);  // 1920 x 1000 / 192000
}

// Recordings followed by a long run of empty chunks (zero bytes, left sparse on the disk) and then perhaps one
// more chunk: the walk reads through its block and keeps every rule on both sides of the block's ends.
TEST(ImportProbe, EmptyChunkTailsKeepTheRules) {
  struct TailCase {
    const char* name;
    std::uint64_t zero_bytes;
    Bytes after;
    const char* code;              // nullptr: accepted
    std::uint32_t sample_rate;     // when accepted
  };
  Bytes list_past_end = {'L', 'I', 'S', 'T', 100, 0, 0, 0};
  Bytes late_format = {'f', 'm', 't', ' ', 16, 0, 0, 0};
  for (std::uint8_t b : fmt_body(1, 1, 8000, 16)) late_format.push_back(b);
  const std::vector<TailCase> cases = {
      {"1 GiB of empty chunks", 1ull << 30, {}, nullptr, 16000},
      {"a chunk past the end after a block and a half", 98304, list_past_end, kCodeMediaInvalid, 0},
      {"a last format after two blocks", 131072, late_format, nullptr, 8000},
  };
  TempFolder folder;
  for (const auto& c : cases) {
    const auto path = write_bytes(folder.path() / "tail.wav",
                                  riff({{"fmt ", fmt_body(1, 1, 16000, 16)}, {"data", pcm_body(32)}}));
    std::filesystem::resize_file(path, std::filesystem::file_size(path) + c.zero_bytes);
    {
      std::ofstream out(path, std::ios::binary | std::ios::app);
      out.write(reinterpret_cast<const char*>(c.after.data()), static_cast<std::streamsize>(c.after.size()));
    }
    auto media = probe_import_media(path);
    if (c.code == nullptr) {
      ASSERT_TRUE(media.has_value()) << c.name << ": " << media.error();
      EXPECT_EQ(media->sample_rate, c.sample_rate) << c.name;
      EXPECT_EQ(media->data_size, 32u) << c.name;
    } else {
      ASSERT_FALSE(media.has_value()) << c.name;
      EXPECT_STREQ(media.error().code, c.code) << c.name;
    }
  }
}

// A stop during the walk over a 4 GiB tail of empty chunks (left sparse) is seen at the next block: the probe
// answers "import_cancelled" having asked once per block, three blocks in, not after half a billion chunks.
TEST(ImportProbe, AStopIsSeenBetweenBlocksOfAZeroTail) {
  TempFolder folder;
  const auto path = write_bytes(folder.path() / "tail.wav",
                                riff({{"fmt ", fmt_body(1, 1, 16000, 16)}, {"data", pcm_body(32)}}));
  std::filesystem::resize_file(path, std::filesystem::file_size(path) + (4ull << 30));
  int asked = 0;
  auto media = probe_import_media(path, [&asked] { return ++asked == 3; });
  ASSERT_FALSE(media.has_value());
  EXPECT_STREQ(media.error().code, kCodeImportCancelled);
  EXPECT_EQ(asked, 3);
}

// The whole-file conversion, written as directly as possible from the recognition rules.
std::vector<float> whole_file_16k(const std::vector<std::int16_t>& samples, std::uint16_t channels, std::uint32_t r) {
  const std::size_t frames = samples.size() / channels;
  std::vector<float> mono(frames);
  for (std::size_t f = 0; f < frames; ++f) {
    float sum = 0.0f;
    for (std::uint16_t c = 0; c < channels; ++c) sum += static_cast<float>(samples[f * channels + c]) * 0x1p-15f;
    mono[f] = sum / static_cast<float>(channels);
  }
  if (r == 16000) return mono;
  const std::uint64_t count = static_cast<std::uint64_t>(frames) * 16000 / r;
  const double step = r / 16000.0;
  std::vector<float> out;
  for (std::uint64_t j = 0; j < count; ++j) {
    const double pos = static_cast<double>(j) * step;
    const auto i0 = static_cast<std::uint64_t>(std::floor(pos));
    const std::uint64_t i1 = std::min<std::uint64_t>(i0 + 1, frames == 0 ? 0 : frames - 1);
    const float s0 = i0 < frames ? mono[i0] : 0.0f;
    const float s1 = i1 < frames ? mono[i1] : 0.0f;
    const auto frac = static_cast<float>(pos - static_cast<double>(i0));
    out.push_back(s1 * frac + (1.0f - frac) * s0);
  }
  return out;
}

Result<std::vector<float>> read_streamed(const std::filesystem::path& path, std::size_t block) {
  auto media = probe_import_media(path);
  if (!media) return fail(media.error());
  auto reader = Pcm16MonoReader::open(path, *media);
  if (!reader) return fail(reader.error());
  std::vector<float> out;
  for (;;) {
    auto n = reader->read(out, block);
    if (!n) return fail(n.error());
    if (*n == 0) return out;
  }
}

TEST(ImportStream, EqualsTheWholeFileConversionBitForBit) {
  struct Case {
    std::uint16_t channels;
    std::uint32_t rate;
    std::size_t frames;
  };
  // Past one 64 KiB read block too; 7 channels give 14-byte frames, blocks that are no power of two of them.
  const std::vector<Case> cases = {{2, 44100, 200000}, {1, 16000, 5000}, {3, 8000, 999}, {2, 44100, 1},
                                   {7, 48000, 30000}, {1, 16000, 70000}};
  TempFolder folder;
  for (const auto& c : cases) {
    std::vector<std::int16_t> samples;
    for (std::size_t i = 0; i < c.frames * c.channels + 1; ++i) {  // one stray sample of an incomplete frame
      samples.push_back(static_cast<std::int16_t>((i * 7919 + 13) % 65536 - 32768));
    }
    auto path = write_bytes(folder.path() / "s.wav", wav_pcm16(c.channels, c.rate, samples));
    std::vector<float> expected = whole_file_16k(samples, c.channels, c.rate);
    for (std::size_t block : {std::size_t{1}, std::size_t{4093}, std::size_t{1} << 20}) {
      auto streamed = read_streamed(path, block);
      ASSERT_TRUE(streamed.has_value()) << streamed.error();
      ASSERT_EQ(streamed->size(), expected.size()) << c.rate << " block " << block;
      for (std::size_t i = 0; i < expected.size(); ++i) {
        ASSERT_EQ(std::bit_cast<std::uint32_t>((*streamed)[i]), std::bit_cast<std::uint32_t>(expected[i]))
            << c.rate << " Hz, sample " << i << ", block " << block;
      }
    }
  }
}

TEST(ImportStream, OnlySixteenBitReachesTheRecogniser) {
  TempFolder folder;
  auto path = write_bytes(folder.path() / "s.wav", riff({{"fmt ", fmt_body(1, 1, 16000, 24)}, {"data", pcm_body(30)}}));
  auto media = probe_import_media(path);
  ASSERT_TRUE(media.has_value());
  auto reader = Pcm16MonoReader::open(path, *media);
  ASSERT_FALSE(reader.has_value());
  EXPECT_STREQ(reader.error().code, kCodeWhisperAudioUnsupported);
}

// A recording of loud stretches with one quiet 20 ms block placed inside each window's last 5 s.
struct WindowRun {
  std::vector<std::size_t> sizes;
  std::vector<RecognizedSegment> segments;
};

WindowRun run_windows(const std::vector<std::int16_t>& samples, std::uint64_t window) {
  TempFolder folder;
  auto path = write_bytes(folder.path() / "w.wav", wav_pcm16(1, 16000, samples));
  auto media = probe_import_media(path);
  auto reader = Pcm16MonoReader::open(path, *media);
  WindowRun run;
  auto found = recognize_in_windows(
      *reader,
      [&](std::span<const float> s) -> Result<std::vector<RecognizedSegment>> {
        run.sizes.push_back(s.size());
        return std::vector<RecognizedSegment>{{"w", 0.9, 1000, 500}};
      },
      window);
  EXPECT_TRUE(found.has_value());
  if (found) run.segments = *found;
  return run;
}

TEST(ImportWindows, LongRecordingsAreCutAtTheQuietestBlockOfEachTail) {
  const std::size_t window = 160000;  // 10 s windows keep the fixture small
  std::vector<std::int16_t> samples(400000, 8000);
  // Quiet 20 ms blocks at 8.0 s (window 1's tail) and 15.5 s (window 2's tail, counted from its start).
  for (std::size_t i = 128000; i < 128320; ++i) samples[i] = 0;
  for (std::size_t i = 128160 + 120000; i < 128160 + 120000 + 320; ++i) samples[i] = 0;
  WindowRun run = run_windows(samples, window);
  ASSERT_EQ(run.sizes.size(), 3u);
  EXPECT_EQ(run.sizes[0], 128160u);  // the middle of the quiet block
  EXPECT_LE(run.sizes[1], window);
  EXPECT_EQ(run.sizes[0] + run.sizes[1] + run.sizes[2], samples.size());
  ASSERT_EQ(run.segments.size(), 3u);
  EXPECT_EQ(run.segments[0].start_ms, 1000);
  EXPECT_EQ(run.segments[1].start_ms, 1000 + 128160 / 16);  // moved by its window's start
  EXPECT_EQ(run.segments[2].start_ms, 1000 + static_cast<std::int64_t>(run.sizes[0] + run.sizes[1]) / 16);
}

TEST(ImportWindows, ShortRecordingIsOneCallAndSilenceNone) {
  WindowRun loud = run_windows(std::vector<std::int16_t>(16000, 5000), 160000);
  EXPECT_EQ(loud.sizes, std::vector<std::size_t>{16000});
  WindowRun silent = run_windows(std::vector<std::int16_t>(16000, 0), 160000);
  EXPECT_TRUE(silent.sizes.empty());
  EXPECT_TRUE(silent.segments.empty());
  // A silent window among loud ones is skipped, the others keep their offsets.
  std::vector<std::int16_t> mixed(480000, 0);
  for (std::size_t i = 320000; i < 480000; ++i) mixed[i] = 6000;
  WindowRun some = run_windows(mixed, 160000);
  ASSERT_FALSE(some.sizes.empty());
  EXPECT_GT(some.segments.back().start_ms, 20000);
}

}  // namespace
}  // namespace taliven::testing
