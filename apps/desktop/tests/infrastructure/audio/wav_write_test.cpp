// Writing 16-bit PCM, the word-pause silence, joining parts, the stream copies and the waveform peaks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "application/ids.h"
#include "infrastructure/audio/audio.h"
#include "infrastructure/audio/wav_fixtures.h"

namespace taliven {
namespace {

using testing::Bytes;
using testing::riff;

// Writes, joins and patches WAV files and compares the results byte by byte with files assembled
// by the fixtures. Buffers and silences go through the program's writers and are read back, while
// joins start from parts the fixtures wrote. The stream copies run on an in-memory reader and
// writer defined here, which make interruptions and short reads repeatable. The waveform peaks are
// computed from signals whose loudest sample in each bucket is known.
TEST(WriteWavPcm16, RoundsHalvesAwayFromZeroAndClamps) {
  testing::TempFolder dir;
  SampleBuffer b;
  // Only the samples are set, so the header check below also pins the buffer's defaults, mono at
  // 48000 Hz.
  b.samples = {0.5f, 1.0f, -1.0f, 1.5f, -1.5f, 0.0f, -0.5f, 0.25f, -0.25f, 3.0f / 32767.0f};
  auto path = dir.path() / "out.wav";
  ASSERT_TRUE(write_wav_pcm16(b, path));
  // Samples are scaled by 32767: 0.5 gives 16383.5, which rounds to 16384, and -0.5 gives -16384.
  // Clamping comes at 1 and -1, so the lowest value written is -32767 and -32768 doesn't occur.
  EXPECT_EQ(testing::read_pcm16_samples(path),
            (std::vector<std::int16_t>{16384, 32767, -32767, 32767, -32767, 0, -16384, 8192, -8192, 3}));

  Bytes bytes = testing::read_bytes(path);
  ASSERT_EQ(bytes.size(), 44u + 20);
  Bytes header(bytes.begin(), bytes.begin() + 44);
  // Twenty zero bytes stand in for the ten samples so that both size fields come out right, 56 for
  // RIFF and 20 for data. The result is then cut to the 44 header bytes.
  Bytes expected = riff({{"fmt ", testing::fmt_body(1, 1, 48000, 16)}, {"data", Bytes(20, 0)}});
  expected.resize(44);
  EXPECT_EQ(header, expected);
}

TEST(WriteWavPcm16, RefusesEmptyOrBadChannelsAndOverwritesExisting) {
  testing::TempFolder dir;
  // The 500 old bytes are longer than the file written later, so anything left of them would show
  // in the size check.
  auto path = testing::write_bytes(dir.path() / "o.wav", Bytes(500, 7));
  SampleBuffer empty;
  EXPECT_STREQ(write_wav_pcm16(empty, path).error().code, kCodeAudioInvalid);
  SampleBuffer three{{0.1f, 0.2f, 0.3f}, 3, 48000};
  EXPECT_STREQ(write_wav_pcm16(three, path).error().code, kCodeAudioInvalid);
  // Two channels of two bytes at 2^30 Hz make 2^32 bytes per second, one more than the 32-bit byte
  // rate field can hold.
  SampleBuffer huge_rate{{0.1f, 0.2f}, 2, 1u << 30};
  EXPECT_STREQ(write_wav_pcm16(huge_rate, path).error().code, kCodeAudioTooLarge);
  SampleBuffer stereo{{0.1f, 0.2f}, 2, 44100};
  ASSERT_TRUE(write_wav_pcm16(stereo, path));
  EXPECT_EQ(std::filesystem::file_size(path), 48u);
  // The folder "no" doesn't exist, and the writer reports that instead of creating it.
  EXPECT_EQ(write_wav_pcm16(stereo, dir.path() / "no" / "such.wav").error(), filesystem_error());
}

TEST(WriteSilenceWav, DurationBoundsAndExactSize) {
  testing::TempFolder dir;
  auto path = dir.path() / "pause.wav";
  ASSERT_TRUE(write_silence_wav(path, 1));
  // One millisecond is 48 mono samples of 2 bytes, so 96 bytes follow the 44-byte header.
  EXPECT_EQ(std::filesystem::file_size(path), 140u);
  EXPECT_EQ(testing::read_pcm16_samples(path), std::vector<std::int16_t>(48, 0));
  ASSERT_TRUE(write_silence_wav(path, 2000));
  EXPECT_EQ(std::filesystem::file_size(path), 44u + 2000 * 96);
  // The values just outside the accepted range of 1 to 2000 ms.
  for (std::uint32_t ms : {0u, 2001u}) {
    EXPECT_EQ(write_silence_wav(path, ms).error(), validation_error("word_pause_ms")) << ms;
  }
}

TEST(JoinWavFiles, ConcatenatesDataAndDropsOtherChunks) {
  testing::TempFolder dir;
  auto fmt = testing::fmt_body(1, 1, 48000, 16);
  auto a = testing::write_bytes(dir.path() / "a.wav",
                                riff({{"LIST", Bytes(5, 'i')}, {"fmt ", fmt}, {"data", testing::pcm16_data({1, 2})}}));
  auto b = testing::write_bytes(dir.path() / "b.wav",
                                riff({{"fmt ", fmt}, {"data", testing::pcm16_data({3})}, {"LIST", Bytes(4, 'j')}}));
  auto out = dir.path() / "joined.wav";
  ArtifactDigest written;
  // The same part may appear more than once, and the order of the list is the order of the audio.
  // The LIST chunks stand once before fmt and once after data, so the parts can't be read at fixed
  // offsets.
  ASSERT_TRUE(join_wav_files({a, b, a}, out, &written));
  Bytes expected = riff({{"fmt ", fmt}, {"data", testing::pcm16_data({1, 2, 3, 1, 2})}});
  EXPECT_EQ(testing::read_bytes(out), expected);
  // The digest taken while writing is that of the file as it lies on disk.
  Sha256 sha;
  // Hashing the expected bytes is enough, since the file on disk was just found equal to them.
  sha.update(expected.data(), expected.size());
  EXPECT_EQ(written.sha256, sha.finish_hex());
  EXPECT_EQ(written.byte_size, static_cast<std::int64_t>(expected.size()));

  // One part alone is copied with a fresh header.
  ASSERT_TRUE(join_wav_files({b}, out));
  EXPECT_EQ(testing::read_bytes(out), riff({{"fmt ", fmt}, {"data", testing::pcm16_data({3})}}));
}

TEST(JoinWavFiles, RefusalCases) {
  testing::TempFolder dir;
  auto a = testing::write_bytes(dir.path() / "a.wav", testing::wav_pcm16(1, 48000, {1, 2}));
  auto other_rate = testing::write_bytes(dir.path() / "r.wav", testing::wav_pcm16(1, 44100, {1, 2}));
  auto stereo = testing::write_bytes(dir.path() / "s.wav", testing::wav_pcm16(2, 48000, {1, 2}));
  auto broken = testing::write_bytes(dir.path() / "x.wav", Bytes(30, 0));
  auto out = dir.path() / "out.wav";
  struct Case {
    const char* name;
    std::vector<std::filesystem::path> parts;
    const char* code;
  };
  // Where a list has two parts, the faulty one comes second, so a check of the first part alone
  // would miss it. A missing part keeps its filesystem code and is not reported as invalid audio.
  std::vector<Case> cases = {
      {"no parts", {}, kCodeAudioInvalid},
      {"differing sample rate", {a, other_rate}, kCodeAudioFormatMismatch},
      {"differing channels", {a, stereo}, kCodeAudioFormatMismatch},
      {"a part that is no WAV", {a, broken}, kCodeAudioInvalid},
      {"a missing part", {a, dir.path() / "gone.wav"}, kCodeFilesystemFailed},
  };
  for (const auto& c : cases) {
    auto r = join_wav_files(c.parts, out);
    ASSERT_FALSE(r) << c.name;
    EXPECT_STREQ(r.error().code, c.code) << c.name;
  }
}

// A reader that hands out its bytes in small pieces and fails once with "interrupted".
class FlakyReader final : public ByteReader {
 public:
  explicit FlakyReader(Bytes bytes) : bytes_(std::move(bytes)) {}
  std::expected<std::size_t, std::error_code> read(std::span<std::uint8_t> buffer) override {
    // Fails before any byte is handed out and leaves at_ alone, so a caller that simply reads
    // again loses nothing.
    if (!interrupted_) {
      interrupted_ = true;
      return std::unexpected(std::make_error_code(std::errc::interrupted));
    }
    // At most 1000 bytes a call, however large the buffer is. at_ never passes the end, so the
    // subtraction can't wrap, and once everything is read n is 0, which marks the end of the data.
    std::size_t n = std::min<std::size_t>({buffer.size(), bytes_.size() - at_, 1000});
    std::memcpy(buffer.data(), bytes_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  Bytes bytes_;
  std::size_t at_ = 0;
  bool interrupted_ = false;
};

// Keeps every written byte in order and never fails, so a test can compare the whole output with
// its source.
class CollectingWriter final : public ByteWriter {
 public:
  std::expected<void, std::error_code> write(std::span<const std::uint8_t> bytes) override {
    out.insert(out.end(), bytes.begin(), bytes.end());
    return {};
  }
  Bytes out;
};

TEST(SetWavSizes, WritesBothFieldsWhereTheyStandOrNothing) {
  // A file whose data chunk follows a LIST chunk: its size field is not at the usual 40.
  const Bytes file = riff({{"fmt ", testing::fmt_body(1, 1, 16000, 16)}, {"LIST", Bytes(6, 1)}, {"data", Bytes(10, 2)}});
  // The data header starts at 50, so its size field is at 54. The file is 68 bytes long in all.
  const std::uint64_t data_header = 12 + 8 + 16 + 8 + 6;
  struct Case {
    const char* name;
    std::uint64_t file_bytes, data_header_offset, data_bytes;
    bool written;
  } cases[] = {
      {"a whole file", file.size(), data_header, 10, true},
      {"a data size other than the rest of the file", file.size(), data_header, 4, true},
      {"a file too short for its data header", data_header + 7, data_header, 0, false},
      {"a file shorter than the RIFF header", 7, 0, 0, false},
      {"a RIFF size past 32 bits", 0x100000008ull, data_header, 10, false},
      {"a data size past 32 bits", file.size(), data_header, 0x100000000ull, false},
  };
  // The refusals sit right at the limits. A file of data_header + 7 bytes lacks the last byte of
  // the 8-byte data header, and 0x100000008 - 8 is 2^32, the first RIFF size that no longer fits.
  for (const Case& c : cases) {
    Bytes patched = file;
    // Both size fields are filled with 0xFF first, so a field that was skipped can be told from
    // one that was written.
    std::fill(patched.begin() + 4, patched.begin() + 8, 0xFF);
    std::fill(patched.begin() + static_cast<std::ptrdiff_t>(data_header) + 4,
              patched.begin() + static_cast<std::ptrdiff_t>(data_header) + 8, 0xFF);
    // For a refused case the patched bytes must stay exactly as they are here. The data size past
    // 32 bits tests this best: its RIFF size is fine, yet that field must not be written either.
    Bytes expected = patched;
    const auto write_at = [&](std::uint64_t offset, std::span<const std::uint8_t> field) {
      std::copy(field.begin(), field.end(), patched.begin() + static_cast<std::ptrdiff_t>(offset));
      return true;
    };
    EXPECT_EQ(set_wav_sizes(c.file_bytes, c.data_header_offset, c.data_bytes, write_at), c.written) << c.name;
    if (c.written) {
      expected = file;
      // The RIFF size leaves out the 8 bytes of the tag and the size field, so the 68-byte file
      // gets 60. The data size is taken as given, even when it is 4 and 10 bytes follow.
      const std::uint64_t riff_size = c.file_bytes - 8;
      for (int i = 0; i < 4; ++i) expected[4 + i] = static_cast<std::uint8_t>(riff_size >> (8 * i));
      for (int i = 0; i < 4; ++i) expected[data_header + 4 + i] = static_cast<std::uint8_t>(c.data_bytes >> (8 * i));
    }
    EXPECT_EQ(patched, expected) << c.name;
  }
  // A failed write is reported.
  EXPECT_FALSE(set_wav_sizes(file.size(), data_header, 10, [](std::uint64_t, std::span<const std::uint8_t>) {
    return false;
  }));
}

TEST(CopyReaderToWriter, RetriesInterruptedReadsAndStopsAtLimit) {
  Bytes data(20000);
  // The pattern repeats every 256 bytes, which doesn't divide the 1000-byte pieces, so a dropped
  // or doubled piece changes the output.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  FlakyReader reader(data);
  CollectingWriter writer;
  auto n = copy_reader_to_writer(reader, writer);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, data.size());
  EXPECT_EQ(writer.out, data);

  // The first reader is used up, so a fresh one is needed, and it interrupts its first read again.
  FlakyReader again(data);
  // 12345 falls inside a 1000-byte piece, so the limit has to cut a read short and not just stop
  // between two.
  LimitedReader limited(again, 12345);
  CollectingWriter part;
  EXPECT_EQ(*copy_wav_data(limited, part), 12345u);
  EXPECT_EQ(part.out, Bytes(data.begin(), data.begin() + 12345));
}

TEST(ComputeWaveformPeaks, KnownSignal) {
  testing::TempFolder dir;
  // 96 buckets of 100 frames: bucket i holds one sample of i / 95 x 0.5 (stereo: left silent, right loud).
  std::vector<std::int16_t> samples(2 * 9600, 0);
  // The + 1 picks the right channel, so a peak taken from the left one alone would be 0. Each
  // sample sits in the middle of its 100 frames, and i = 95 reaches 16384.
  for (int i = 0; i < 96; ++i) samples[2 * (i * 100 + 50) + 1] = static_cast<std::int16_t>(i * 16384 / 95);
  auto path = testing::write_bytes(dir.path() / "p.wav", testing::wav_pcm16(2, 48000, samples));
  auto peaks = compute_waveform_peaks(path);
  ASSERT_TRUE(peaks) << peaks.error();
  ASSERT_EQ(peaks->size(), 96u);
  const float loudest = static_cast<float>(95 * 16384 / 95) / 32768.0f;
  for (int i = 0; i < 96; ++i) {
    float peak = static_cast<float>(i * 16384 / 95) / 32768.0f;
    // Peaks are divided by the loudest one and the root is taken, which lifts quiet parts: bucket
    // 24 holds 4139, about 0.253 of the loudest, and comes out near 0.503.
    EXPECT_FLOAT_EQ((*peaks)[i], std::sqrt(peak / loudest)) << i;
  }
  EXPECT_EQ((*peaks)[95], 1.0f);

  auto silent = testing::write_bytes(dir.path() / "s.wav", testing::wav_pcm16(1, 48000, std::vector<std::int16_t>(500, 0)));
  // With no loudest peak to divide by, silence must give 96 zeros and not NaN.
  EXPECT_EQ(*compute_waveform_peaks(silent), std::vector<float>(96, 0.0f));

  // Fewer frames than buckets: each bucket looks at one frame at least.
  auto short_file = testing::write_bytes(dir.path() / "t.wav", testing::wav_pcm16(1, 48000, {0, 0, 16384}));
  auto few = compute_waveform_peaks(short_file);
  ASSERT_TRUE(few);
  EXPECT_EQ((*few)[0], 0.0f);
  // Bucket 95 starts at 95 * 3 / 96 = 2, the last frame, and so still finds the loud sample.
  EXPECT_EQ((*few)[95], 1.0f);
  EXPECT_EQ((*few)[64], 1.0f);  // start = 64 * 3 / 96 = 2
}

}  // namespace
}  // namespace taliven
