// Checking audio files: the WAV chunk walk, the first bytes of compressed files, and the WAV layout.
#include <gtest/gtest.h>

#include "infrastructure/audio/audio.h"
#include "infrastructure/audio/wav_fixtures.h"

namespace taliven {
namespace {

using testing::Bytes;
using testing::Chunk;
using testing::riff;

// Writes small WAV and compressed-audio byte sequences to a temporary folder and checks whether
// the probes and the layout reader accept them. The helper here supplies the valid 16-byte fmt
// body that the WAV cases combine with other chunks through riff(). The case tables mostly change
// one property at a time, so a wrong verdict points to a single rule. Each loop overwrites the
// same file name, so a case must be probed before the next one is written.
Bytes fmt16() { return testing::fmt_body(1, 1, 48000, 16); }

TEST(ProbeWavFile, ChunkWalkCases) {
  struct Case {
    const char* name;
    Bytes bytes;
    const char* error;  // nullptr: passes
  };
  Bytes one_byte{0x7F};
  // 46 bytes: 12 for the RIFF header, 8 + 16 for fmt and 8 + 2 for data. Its fmt body therefore
  // starts at byte 20, which is where the short fmt case below takes its 14 bytes from.
  Bytes whole = riff({{"fmt ", fmt16()}, {"data", Bytes(2, 0)}});
  // The refused files other than the 43-byte one are 44 bytes or longer, so they can't fail merely
  // for being short. The empty data case, for example, carries a trailing "pad " chunk that brings
  // it to 54 bytes.
  std::vector<Case> cases = {
      {"45 bytes: 16-byte fmt and one data byte", riff({{"fmt ", fmt16()}, {"data", one_byte, 0xFFFFFFFF, false}}),
       nullptr},
      {"empty data chunk", riff({{"fmt ", fmt16()}, {"data", {}}, {"pad ", Bytes(2, 0)}}), kCodeAudioInvalid},
      {"14-byte fmt chunk", riff({{"fmt ", Bytes(whole.begin() + 20, whole.begin() + 34)}, {"data", Bytes(4, 0)}}),
       kCodeAudioInvalid},
      {"data claims one byte more than the file",
       riff({{"fmt ", fmt16()}, {"data", Bytes(2, 0), 3, false}}), kCodeAudioInvalid},
      {"odd chunk with pad byte before fmt",
       riff({{"LIST", Bytes(3, 'x')}, {"fmt ", fmt16()}, {"data", Bytes(2, 0)}}), nullptr},
      {"later non-empty data chunk marks data", riff({{"fmt ", fmt16()}, {"data", {}}, {"data", Bytes(2, 0)}}),
       nullptr},
      {"no fmt chunk", riff({{"LIST", Bytes(16, 0)}, {"data", Bytes(12, 0)}}), kCodeAudioInvalid},
      {"not WAVE", riff({{"fmt ", fmt16()}, {"data", Bytes(2, 0)}}, "AVI "), kCodeAudioInvalid},
      {"43 bytes", Bytes(whole.begin(), whole.begin() + 43), kCodeAudioInvalid},
  };
  testing::TempFolder dir;
  for (const auto& c : cases) {
    auto path = testing::write_bytes(dir.path() / "probe.wav", c.bytes);
    auto result = probe_wav_file(path);
    if (c.error == nullptr) {
      EXPECT_TRUE(result.has_value()) << c.name << ": " << result.error();
    } else {
      // Stops the test here if the file was accepted, because the next line reads error(), which
      // exists only on a failed result.
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_STREQ(result.error().code, c.error) << c.name;
    }
  }
  // A file that can't be opened must give the filesystem error, not the invalid audio code used
  // for bad content.
  EXPECT_EQ(probe_wav_file(dir.path() / "missing.wav").error(), filesystem_error());
}

TEST(ProbeAudioFile, FirstBytesCases) {
  struct Case {
    AudioFormat format;
    Bytes bytes;
    bool passes;
  };
  // Accepted and refused entries sit close together: 0xFB and 0xBB differ in one bit, and several
  // refusals are an accepted start with its last byte cut off. The refused ogg entry is five bytes
  // long, so the lower-case letter is what fails it and not its length.
  std::vector<Case> cases = {
      {AudioFormat::mp3, {0xFF, 0xFB, 0x90, 0x00}, true},
      {AudioFormat::mp3, {'I', 'D', '3', 0x04}, true},
      {AudioFormat::mp3, {0xFF, 0xBB, 0x90, 0x00}, false},
      {AudioFormat::mp3, {0xFF, 0xFB, 0x90}, false},  // 3 bytes
      {AudioFormat::mp4, {0, 0, 0, 0x20, 'f', 't', 'y', 'p'}, true},
      {AudioFormat::mp4, {0, 0, 0, 0x20, 'f', 't', 'y'}, false},  // 7 bytes
      {AudioFormat::mp4, {0, 0, 0, 0x20, 'm', 'o', 'o', 'v'}, false},
      {AudioFormat::ogg, {'O', 'g', 'g', 'S'}, true},
      {AudioFormat::ogg, {'O', 'g', 'g', 's', 0}, false},
      {AudioFormat::webm, {0x1A, 0x45, 0xDF, 0xA3}, true},
      {AudioFormat::webm, {0x1A, 0x45, 0xDF}, false},
  };
  testing::TempFolder dir;
  for (const auto& c : cases) {
    auto path = testing::write_bytes(dir.path() / "probe.bin", c.bytes);
    auto result = probe_audio_file(path, c.format);
    EXPECT_EQ(result.has_value(), c.passes) << to_text(c.format) << " of " << c.bytes.size() << " bytes";
    if (!result) {
      EXPECT_STREQ(result.error().code, kCodeAudioInvalid);
    }
  }
  auto wav = testing::write_bytes(dir.path() / "a.wav", testing::wav_pcm16(1, 48000, {1, 2}));
  EXPECT_TRUE(probe_audio_file(wav, AudioFormat::wav).has_value());
  // The same bytes pass as wav and fail as ogg, so the format argument picks the check and the
  // content has to match it.
  EXPECT_FALSE(probe_audio_file(wav, AudioFormat::ogg).has_value());
}

TEST(ReadWavLayout, KeepsFirstFmtAndDataAndSkipsPadBytes) {
  testing::TempFolder dir;
  Bytes fmt = fmt16();
  fmt.push_back(0xAB);  // a 17-byte body, padded in the file
  auto path = testing::write_bytes(
      dir.path() / "l.wav", riff({{"fmt ", fmt}, {"LIST", Bytes(5, 'z')}, {"data", Bytes(6, 1)}, {"data", Bytes(2, 2)}}));
  auto layout = read_wav_layout(path);
  ASSERT_TRUE(layout) << layout.error();
  EXPECT_EQ(layout->fmt_body, fmt);
  // The sum runs over the RIFF header, the fmt header, 17 fmt bytes plus pad, the LIST header, 5
  // bytes plus pad, and the data header, which makes 60. Forgetting either pad byte would shift
  // the offset by one.
  EXPECT_EQ(layout->data_offset, 12u + 8 + 18 + 8 + 6 + 8);
  // The second data chunk has 2 bytes, so 8 would mean the chunks were added up and 2 that the
  // last one won.
  EXPECT_EQ(layout->data_length, 6u);

  struct Case {
    const char* name;
    Bytes bytes;
  };
  // The two-letter chunk id makes that file 12 + 2 + 4 = 18 bytes, while the RIFX entry has 21 and
  // so is refused for its tag rather than its length.
  std::vector<Case> refused = {
      {"no data", riff({{"fmt ", fmt16()}})},
      {"no fmt", riff({{"data", Bytes(4, 0)}})},
      {"body past the end", riff({{"fmt ", fmt16()}, {"data", Bytes(4, 0), 9, false}})},
      {"shorter than 20 bytes", riff({{"ab", {}}}, "WAVE")},
      {"not RIFF", Bytes{'R', 'I', 'F', 'X', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : refused) {
    auto r = read_wav_layout(testing::write_bytes(dir.path() / "bad.wav", c.bytes));
    ASSERT_FALSE(r) << c.name;
    EXPECT_STREQ(r.error().code, kCodeAudioInvalid) << c.name;
  }
}

}  // namespace
}  // namespace taliven
