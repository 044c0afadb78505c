// A live session's chunk files: which names count, where they land on the timeline, how overlapping chunks
// are averaged, and the timeline's length limit (checked as each chunk is loaded, without wrapping).
#include "infrastructure/diarization/session_audio.h"

#include <gtest/gtest.h>

#include "application/temp_folder.h"
#include "transcription/session_files.h"

namespace taliven::testing {
namespace {

// Fills the chunk with one constant value, so a sample of the mix shows which chunks were averaged
// into it.
void write_chunk(const std::filesystem::path& path, std::size_t samples, float value) {
  std::filesystem::create_directories(path.parent_path());
  ASSERT_TRUE(write_pcm_wav(path, std::vector<float>(samples, value)).has_value()) << path;
}

TEST(SessionAudio, ChunkNames) {
  // The name must start with lower-case "desktop-" or "chunk-". The text up to the next dash or
  // the end is the offset in milliseconds: digits, with one leading plus allowed. In
  // "desktop--5-x" that text is empty, so there is no offset.
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {"desktop-0-x", 0},
      {"desktop-500-5f0c", 500},
      {"chunk-+250-100-z", 250},
      {"chunk-12", 12},
      {"desktop-9223372036854775807-x", 9223372036854775807},
      {"desktop-9223372036854775808-x", std::nullopt},  // past signed 64-bit
      {"Desktop-0-x", std::nullopt},
      {"desktop-abc-x", std::nullopt},
      {"desktop--5-x", std::nullopt},
      {"desktop-+-x", std::nullopt},
      {"desktop- 5-x", std::nullopt},
      {"chunk", std::nullopt},
      {"chunk-", std::nullopt},
      {"diarization-0-x", std::nullopt},
      {"desktop-1\xff-x", std::nullopt},
  };
  for (const auto& [stem, offset] : cases) EXPECT_EQ(chunk_offset_ms(stem), offset) << stem;
}

TEST(SessionAudio, TwoOverlappingChunksAndTheSkippedNames) {
  TempFolder folder;
  const auto& f = folder.path();
  write_chunk(f / "desktop-0-x.wav", 16000, 0.25f);
  // 500 ms x 16 samples per millisecond starts this chunk at sample 8000. It ends at 24000,
  // overlapping the second half of the first chunk.
  write_chunk(f / "desktop-500-y.wav", 16000, 0.75f);
  for (const char* skipped : {"Desktop-0-x.wav", "desktop-0-x.WAV", "desktop-abc-x.wav", "desktop--5-x.wav", "chunk.wav",
                              "diarization-0c1d.wav", "desktop-0-x.wav.part"}) {
    // At 0.9 a wrongly accepted file would raise the chunk count and, where it landed, shift the
    // mix.
    write_chunk(f / skipped, 800, 0.9f);
  }
  // A directory whose name matches the pattern must not be taken for a chunk.
  std::filesystem::create_directories(f / "chunk-0-1-z.wav");
  // The link's name and target would both pass, so following it would add a third chunk at 100 ms.
  std::filesystem::create_symlink(f / "desktop-0-x.wav", f / "desktop-100-link.wav");
  write_chunk(f / "chunk-3-0-empty.wav", 0, 0.0f);  // no samples: dropped without a word

  auto chunks = collect_session_chunks(f);
  ASSERT_TRUE(chunks.has_value()) << chunks.error();
  ASSERT_EQ(chunks->size(), 2u);
  const std::vector<float> mix = mix_session_chunks(std::move(*chunks));
  ASSERT_EQ(mix.size(), 24000u);
  for (std::size_t i : {0u, 7999u}) EXPECT_NEAR(mix[i], 0.25f, 1e-4f) << i;
  // Both chunks cover this stretch: (0.25 + 0.75) / 2 = 0.5. The indices probe the first and last
  // sample of each stretch, and the tolerance absorbs the rounding of the PCM files.
  for (std::size_t i : {8000u, 15999u}) EXPECT_NEAR(mix[i], 0.5f, 1e-4f) << i;
  for (std::size_t i : {16000u, 23999u}) EXPECT_NEAR(mix[i], 0.75f, 1e-4f) << i;
}

TEST(SessionAudio, PlusSignOffsetAndGapsStaySilent) {
  TempFolder folder;
  write_chunk(folder.path() / "chunk-+250-100-z.wav", 1600, 0.5f);
  auto chunks = collect_session_chunks(folder.path());
  ASSERT_TRUE(chunks.has_value());
  const std::vector<float> mix = mix_session_chunks(std::move(*chunks));
  // The first number in the name is the offset: 250 ms x 16 = 4000 silent samples, then the 1600
  // of the chunk. The 100 after it plays no part.
  ASSERT_EQ(mix.size(), 4000u + 1600u);
  EXPECT_EQ(mix[3999], 0.0f);
  EXPECT_NEAR(mix[4000], 0.5f, 1e-4f);
}

TEST(SessionAudio, FailuresOfTheFolder) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> prepare;
    const char* code;  // "ok": accepted
  };
  // The limit is 3600 s x 16000 = 57,600,000 samples, and reaching it exactly is allowed: 3599000
  // ms x 16 + 16000 lands on it. In the wrapping case, 16 x (2^60 - 1) is 2^64 - 16, and adding
  // 16000 in unsigned 64-bit would leave 15984, which would look like a short recording.
  const std::vector<Case> cases = {
      {"end exactly at the hour",
       [](const auto& f) { write_chunk(f / "desktop-3599000-a.wav", 16000, 0.1f); }, "ok"},
      {"one sample past the hour",
       [](const auto& f) { write_chunk(f / "desktop-3599000-a.wav", 16001, 0.1f); }, "diarization_audio_too_long"},
      // 16 x (2^60 - 1) does not overflow, the added samples would wrap to a small end.
      {"an offset whose end wraps",
       [](const auto& f) { write_chunk(f / "desktop-1152921504606846975-a.wav", 16000, 0.1f); },
       "diarization_audio_too_long"},
      {"an offset whose start overflows",
       [](const auto& f) { write_chunk(f / "chunk-9223372036854775807-1-a.wav", 16, 0.1f); },
       "diarization_audio_too_long"},
      {"one chunk that is not audio",
       [](const auto& f) {
         // A good chunk beside the bad one shows that unreadable audio fails the whole folder and
         // is not passed over.
         write_chunk(f / "desktop-0-a.wav", 1600, 0.1f);
         write_text(f / "desktop-100-b.wav", "not audio");
       },
       "diarization_audio_invalid"},
      {"no such folder", [](const auto& f) { std::filesystem::remove_all(f); }, "filesystem_operation_failed"},
  };
  for (const Case& c : cases) {
    // A new folder for each case, so no chunk from an earlier one is collected again.
    TempFolder folder;
    c.prepare(folder.path());
    auto chunks = collect_session_chunks(folder.path());
    EXPECT_EQ(chunks ? std::string("ok") : std::string(chunks.error().code), c.code) << c.name;
  }
}

TEST(SessionAudio, CountsStopAt255) {
  // 255 chunks of 1.0 on one sample, then 256.0: (256 + 255 x 1) / 255, not / 256.
  std::vector<SessionChunk> chunks(255, SessionChunk{0, {1.0f}});
  chunks.push_back(SessionChunk{0, {256.0f}});
  // Dividing by 256 would give about 1.996 where this expects about 2.004, a gap the float
  // comparison can see.
  EXPECT_FLOAT_EQ(mix_session_chunks(chunks)[0], 511.0f / 255.0f);
  // A 257th of 0.0 leaves it: (0 + 255 x v) / 255.
  chunks.push_back(SessionChunk{0, {0.0f}});
  // A true mean of the 257 values would be 511/257, about 1.988; with the count held at 255 a zero
  // no longer pulls the value down.
  EXPECT_FLOAT_EQ(mix_session_chunks(chunks)[0], 511.0f / 255.0f);
}

}  // namespace
}  // namespace taliven::testing
