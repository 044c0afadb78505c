// Engine synthesis on the scripted system synthesizer: joining chunk streams into one WAV, the WAV check,
// voice lookup and option mapping, cancellation and progress.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>

#include "application/temp_folder.h"
#include "infrastructure/audio/wav_fixtures.h"
#include "platform/native_speech/native_speech.h"
#include "speech/chunked_text.h"
#include "support/platform/native_speech/scripted_native_speech.h"
#include "synthesis/engine_synthesis.h"

namespace taliven {
namespace {

using testing::le32_at;
using testing::read_bytes;
using testing::TempFolder;
using testing::text_of_chunks;

// Equal arguments have to give equal bytes: the joining test calls this again with the first
// chunk's arguments to learn the header it should find in the output.
std::vector<std::uint8_t> wav_of(std::size_t data_bytes, std::uint32_t rate = 48000,
                                 std::vector<std::pair<std::string, std::vector<std::uint8_t>>> before = {},
                                 std::vector<std::uint8_t> after = {}) {
  return build_scripted_wav(
      {.sample_rate = rate, .data_bytes = data_bytes, .chunks_before_data = before, .bytes_after_data = after});
}

// The voice id is the engine id, a colon and the installed voice's own id, so
// "windows-native-tts:v1" picks the voice that the fixture lists as plain "v1".
SynthesisRequest segment_with(std::string text, std::string voice_id = "windows-native-tts:v1") {
  SynthesisRequest s;
  s.project_id = "p1";
  s.text = std::move(text);
  s.voice_id = std::move(voice_id);
  s.engine_id = "windows-native-tts";
  return s;
}

class EngineSynthesisTest : public ::testing::Test {
 protected:
  // Declared ahead of `state`, which is initialized from it. The test keeps its own share, so it
  // can script streams before a job and read back what the job spoke. The default voice of
  // segment_with is second in this list, so a lookup that merely took the first entry would show.
  std::shared_ptr<ScriptedNativeSpeech> speech = std::make_shared<ScriptedNativeSpeech>(
      std::vector<NativeVoice>{{"v0", "Voice Zero", "de-DE", NativeVoiceGender::male},
                               {"v1", "Voice One", "en-US", NativeVoiceGender::female}});
  TempFolder temp;
  AppState state{temp.path(), nullptr, speech};
  std::filesystem::path output = temp.path() / "out.wav";
  CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
  // Filled by `progress`, which captures the fixture itself. Each entry is the number handed to
  // one progress call, so the vector shows both how many calls came and in which order.
  std::vector<std::uint64_t> reported;
  ChunkProgress progress = [this](std::uint64_t n) -> Status {
    reported.push_back(n);
    return {};
  };
};

TEST_F(EngineSynthesisTest, ChunksJoinIntoOneDataChunkUnderTheFirstHeader) {
  // Five bytes of body make a LIST chunk of 8 + 5 + 1 = 14 bytes. With 12 bytes of RIFF header, 24
  // of fmt and 8 of data header, the first audio byte lands at 58.
  const std::vector<std::uint8_t> list_body = {'I', 'N', 'F', 'O', 'x'};  // odd: a pad byte follows
  speech->push_chunk(ScriptedChunk::stream(wav_of(1000, 48000, {{"LIST", list_body}})));
  // This stream has a LIST chunk of its own and four bytes after its data. Neither may reach the
  // output, and the exact size check below would catch them.
  speech->push_chunk(ScriptedChunk::stream(wav_of(2000, 48000, {{"LIST", {1, 2}}}, {'j', 'u', 'n', 'k'})));
  speech->push_chunk(ScriptedChunk::stream(wav_of(3000)));
  // Guards the setup: if the text split into another number of chunks, the three scripted streams
  // would no longer match the spoken texts one to one.
  ASSERT_EQ(count_native_chunks(text_of_chunks(3)), 3u);

  ASSERT_TRUE(synthesize_job(state, segment_with(text_of_chunks(3)), output, cancel, progress));

  const auto out = read_bytes(output);
  const auto first = wav_of(1000, 48000, {{"LIST", list_body}});
  const std::size_t header = first.size() - 1000;  // everything before the first chunk's data body
  ASSERT_EQ(out.size(), header + 6000);
  // Both size fields must have grown past the first stream's values. With a 58-byte header the
  // file has 6058 bytes, so the RIFF field holds 6050, while the data field in the four bytes
  // before the audio goes from 1000 to 6000.
  EXPECT_EQ(le32_at(out, 4), out.size() - 8);
  EXPECT_EQ(le32_at(out, header - 4), 6000u);
  EXPECT_EQ(std::memcmp(out.data() + 36, "LIST", 4), 0);
  EXPECT_EQ(std::memcmp(out.data() + header - 8, "data", 4), 0);
  // The data bodies follow in chunk order: each scripted body starts again at its own ramp.
  const auto second = wav_of(2000);
  // Nothing follows the data in this stream, so its last 2000 bytes are exactly the body. In the
  // output that body starts after the header and the first chunk's 1000 bytes.
  EXPECT_TRUE(std::equal(second.end() - 2000, second.end(), out.begin() + header + 1000));
  EXPECT_EQ(reported, (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(speech->spoken_texts().size(), 3u);
}

TEST_F(EngineSynthesisTest, ChangedFormatFailsAfterEarlierChunksWereReported) {
  speech->push_chunk(ScriptedChunk::stream(wav_of(1000)));
  // Only the sample rate differs from the first stream. The change can be seen only once the chunk
  // has been synthesized, which is why two texts are spoken but one chunk is reported, and the
  // third is not reached.
  speech->push_chunk(ScriptedChunk::stream(wav_of(1000, 22050)));
  auto ok = synthesize_job(state, segment_with(text_of_chunks(3)), output, cancel, progress);
  ASSERT_FALSE(ok);
  EXPECT_STREQ(ok.error().code, kCodeNativeAudioFormatChanged);
  EXPECT_FALSE(ok.error().retryable);
  EXPECT_EQ(reported, (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(speech->spoken_texts().size(), 2u);
}

TEST_F(EngineSynthesisTest, ChunkStreamThatFailsTheCheckStopsTheSegment) {
  // Zeros carry no RIFF tag, and 43 bytes is one short of the 12 + 24 + 8 that the headers of a
  // plain WAV take.
  speech->push_chunk(ScriptedChunk::stream(std::vector<std::uint8_t>(43, 0)));
  auto ok = synthesize_job(state, segment_with("Hello."), output, cancel, progress);
  ASSERT_FALSE(ok);
  EXPECT_STREQ(ok.error().code, kCodeNativeAudioInvalid);
  EXPECT_TRUE(reported.empty());
}

TEST(CheckNativeWav, WalksChunksToTheDataChunk) {
  // Assembles the bytes by hand so that single fields can be wrong. The RIFF size stays zero even
  // in the valid cases, so the check must find its way by the chunk sizes alone.
  auto riff = [](std::vector<std::pair<std::string, std::vector<std::uint8_t>>> chunks,
                 std::size_t declared_extra = 0) {
    std::vector<std::uint8_t> b = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      auto& [id, body] = chunks[i];
      b.insert(b.end(), id.begin(), id.end());
      // The surplus goes to the last chunk only. With 8 bytes of data and an extra of 1, the
      // header claims 9 bytes and points one past the end of the buffer.
      const std::size_t size = body.size() + (i + 1 == chunks.size() ? declared_extra : 0);
      // Sizes are little-endian: 16 becomes 16, 0, 0, 0.
      for (int k = 0; k < 4; ++k) b.push_back(static_cast<std::uint8_t>(size >> (8 * k)));
      b.insert(b.end(), body.begin(), body.end());
      // The pad byte is not counted in the chunk's size, so a walker has to add it itself. Without
      // it the next chunk id would be read one byte too early.
      if (body.size() % 2 == 1 && i + 1 < chunks.size()) b.push_back(0);
    }
    return b;
  };
  // The format bytes are filler, not a real format description. Valid cases with them show that
  // the check hands the fmt body on without judging its contents.
  const std::vector<std::uint8_t> fmt16(16, 7), data8(8, 9), odd(3, 5);
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    bool valid;
    // This and `fmt_size` are compared for valid cases only; the failing ones leave them at zero.
    std::size_t data_offset;
    std::size_t fmt_size;
  };
  std::vector<std::uint8_t> not_riff = riff({{"fmt ", fmt16}, {"data", data8}});
  not_riff[0] = 'X';
  std::vector<std::uint8_t> not_wave = riff({{"fmt ", fmt16}, {"data", data8}});
  not_wave[11] = 'X';
  // The full stream has 52 bytes. Cutting it to 43 removes the audio and the last byte of the data
  // chunk's size field.
  std::vector<std::uint8_t> short_riff = riff({{"fmt ", fmt16}, {"data", data8}});
  short_riff.resize(43);
  // The plain offset is 12 + 24 + 8 = 44. A three-byte chunk in between adds 8 + 3 + 1 = 12, which
  // gives 56. The case with data before fmt is 68 bytes long, so it fails because of the order and
  // not for being short.
  const std::vector<Case> cases = {
      {"plain", riff({{"fmt ", fmt16}, {"data", data8}}), true, 44, 16},
      {"odd chunk is padded", riff({{"fmt ", fmt16}, {"odd!", odd}, {"data", data8}}), true, 56, 16},
      {"last fmt before data wins", riff({{"fmt ", fmt16}, {"fmt ", odd}, {"data", data8}}), true, 56, 3},
      {"43 bytes", short_riff, false, 0, 0},
      {"not RIFF", not_riff, false, 0, 0},
      {"not WAVE", not_wave, false, 0, 0},
      {"size past the end", riff({{"fmt ", fmt16}, {"data", data8}}, 1), false, 0, 0},
      {"data before fmt", riff({{"data", data8}, {"fmt ", fmt16}, {"pad!", data8}}), false, 0, 0},
      {"no data chunk", riff({{"fmt ", fmt16}, {"LIST", fmt16}}), false, 0, 0},
  };
  for (const Case& c : cases) {
    auto wav = check_native_wav(c.bytes);
    // Has to stop the test on a mismatch, since the lines below read either the value or the error
    // depending on `c.valid`.
    ASSERT_EQ(wav.has_value(), c.valid) << c.what;
    if (!c.valid) {
      EXPECT_STREQ(wav.error().code, kCodeNativeAudioInvalid) << c.what;
      continue;
    }
    EXPECT_EQ(wav->data_offset, c.data_offset) << c.what;
    // The size field is the four bytes right before the body, at 40 in the plain case.
    EXPECT_EQ(wav->data_size_offset, c.data_offset - 4) << c.what;
    EXPECT_EQ(wav->fmt_body.size(), c.fmt_size) << c.what;
    EXPECT_EQ(wav->data_body.size(), 8u) << c.what;
  }
}

TEST_F(EngineSynthesisTest, VoiceLookupAndTextChecksComeInTheirOrder) {
  struct Case {
    const char* what;
    std::vector<NativeVoice> voices;
    std::string text;
    std::string engine_id;
    std::string voice_id;
    const char* code;
    // Set for validation errors, which name the offending field in their details; an empty value
    // skips that comparison.
    std::optional<std::string> field;
  };
  const std::vector<NativeVoice> two = {{"v0", "Voice Zero", "de-DE", NativeVoiceGender::male},
                                        {"v1", "Voice One", "en-US", NativeVoiceGender::female}};
  // The first case breaks two rules at once, with no voices and an id without the prefix. The
  // expected code shows that an empty voice list is reported before the form of the id is looked
  // at.
  const std::vector<Case> cases = {
      {"no voice installed", {}, "Hello.", "windows-native-tts", "v1", kCodeVoiceNotInstalled, std::nullopt},
      {"id without the prefix", two, "Hello.", "windows-native-tts", "v1", kCodeValidationFailed, "voice"},
      {"unknown voice", two, "Hello.", "windows-native-tts", "windows-native-tts:v9", kCodeVoiceNotInstalled,
       std::nullopt},
      {"white space only", two, " \n\t ", "windows-native-tts", "windows-native-tts:v1", kCodeValidationFailed,
       "text"},
      {"other letter case is a cloud engine", two, "Hello.", "Windows-Native-TTS", "windows-native-tts:v1",
       kCodeDatabaseFailed, std::nullopt},
  };
  for (const Case& c : cases) {
    // A fresh synthesizer for each case, so the check that nothing was spoken concerns this case
    // alone.
    auto scripted = std::make_shared<ScriptedNativeSpeech>(c.voices);
    AppState s{temp.path(), nullptr, scripted};
    SynthesisRequest segment = segment_with(c.text, c.voice_id);
    segment.engine_id = c.engine_id;
    auto ok = synthesize_job(s, segment, output, cancel, progress);
    ASSERT_FALSE(ok) << c.what;
    EXPECT_STREQ(ok.error().code, c.code) << c.what;
    if (c.field) {
      EXPECT_EQ(ok.error().safe_details->at("field"), *c.field) << c.what;
    }
    EXPECT_TRUE(scripted->spoken_texts().empty()) << c.what;
  }
  // A missing voice also has to tell the user what to do about it, so the remediation and the
  // message key are checked besides the code.
  auto missing = synthesize_job(state, segment_with("Hello.", "windows-native-tts:v9"), output, cancel, progress);
  ASSERT_FALSE(missing);
  EXPECT_STREQ(missing.error().remediation, kRemediationOpenSpeechSettings);
  EXPECT_STREQ(missing.error().message_key, "error.nativeUnavailable");
}

TEST_F(EngineSynthesisTest, FailedVoiceListingIsTheSpeechFailure) {
  // A listing that fails must stay distinct from one that comes back empty: this one is a
  // retryable speech failure, the empty one is reported as a voice that is not installed.
  speech->fail_voice_listing(native_speech_error());
  auto ok = synthesize_job(state, segment_with("Hello."), output, cancel, progress);
  ASSERT_FALSE(ok);
  EXPECT_STREQ(ok.error().code, kCodeWindowsSpeechFailed);
  EXPECT_TRUE(ok.error().retryable);
}

TEST_F(EngineSynthesisTest, PitchIsShiftedOntoTheSynthesizersRangeAndRateAndVolumePass) {
  struct Case {
    float rate, pitch, volume;
    double audio_pitch;
  };
  // Pitch runs from -1 to 1 in a request and from 0 to 2 in the synthesizer, so 1 is added. The
  // 0.3 case expects the sum taken in float and widened afterwards; adding in double would give a
  // slightly different value and fail the exact comparison.
  for (const Case& c : {Case{0.5f, -1.0f, 0.0f, 0.0}, Case{1.0f, 0.0f, 1.0f, 1.0}, Case{2.0f, 1.0f, 0.25f, 2.0},
                        Case{1.3f, 0.3f, 0.7f, static_cast<double>(0.3f + 1.0f)}}) {
    SynthesisRequest segment = segment_with("Hello.");
    segment.rate = c.rate;
    segment.pitch = c.pitch;
    segment.volume = c.volume;
    // No stream is scripted here, so the synthesizer answers with audio of its own.
    ASSERT_TRUE(synthesize_job(state, segment, output, cancel, progress));
    const NativeSpeechOptions seen = speech->options_set().back();
    EXPECT_EQ(seen.speaking_rate, static_cast<double>(c.rate));
    EXPECT_EQ(seen.audio_pitch, c.audio_pitch);
    EXPECT_EQ(seen.audio_volume, static_cast<double>(c.volume));
  }
  // The synthesizer gets the installed voice's own id, with the engine prefix gone.
  EXPECT_EQ(speech->voices_set().back(), "v1");
}

TEST_F(EngineSynthesisTest, CancelBeforeTheFirstChunkSpeaksNothing) {
  cancel->store(true);
  auto ok = synthesize_job(state, segment_with("Hello."), output, cancel, progress);
  ASSERT_FALSE(ok);
  EXPECT_STREQ(ok.error().code, kCodeJobCancelled);
  EXPECT_STREQ(ok.error().message_key, kMessageQueueCancelled);
  EXPECT_TRUE(speech->spoken_texts().empty());
}

TEST_F(EngineSynthesisTest, RefusedProgressEndsTheSegmentAfterItsChunk) {
  // The error made here must come back from the job as it is, which the field name "progress"
  // proves. Of the two chunks just the first is spoken, as its refused report ends the segment.
  ChunkProgress refusing = [](std::uint64_t) -> Status { return fail(validation_error("progress")); };
  auto ok = synthesize_job(state, segment_with(text_of_chunks(2)), output, cancel, refusing);
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().safe_details->at("field"), "progress");
  EXPECT_EQ(speech->spoken_texts().size(), 1u);
}

// A synthesizer with steps of its own, like espeak-ng's: speak hands over 48 kHz samples in pieces of odd sizes
// (a ramp of 400 samples a character, so one chunk spans more than one of the blocks the path in steps
// writes), convert turns them into the stream's data bytes. `split` chooses between the path in steps and the
// one in turn over the very same audio; failures and a hook are set per chunk (1-based).
class TwoStepSpeech final : public NativeSpeech {
 public:
  bool split = true;
  // Zero means no failure, because chunks are counted from 1.
  std::size_t fail_speak_at = 0;
  std::size_t fail_stream_at = 0;
  // Runs with the chunk's number after all its samples were taken, and is skipped when speaking or
  // taking failed.
  std::function<void(std::size_t)> after_speak;
  // Kept in the owner so that a test can read it after the job. It goes up before the failure
  // check, so a chunk that fails to speak is counted too.
  std::atomic<std::size_t> spoken{0};

  Result<std::vector<NativeVoice>> all_voices() override {
    return std::vector<NativeVoice>{{"v1", "Voice One", "en-US", NativeVoiceGender::female}};
  }
  Result<std::unique_ptr<NativeSynthesizer>> create_synthesizer() override {
    return std::unique_ptr<NativeSynthesizer>(std::make_unique<Synthesizer>(*this));
  }

 private:
  class Synthesizer final : public NativeSynthesizer {
   public:
    explicit Synthesizer(TwoStepSpeech& owner) : owner_(owner) {}
    Status set_voice(const NativeVoice&) override { return {}; }
    Status set_options(const NativeSpeechOptions&) override { return {}; }
    // The path in turn is built from the same speak and convert as the path in steps, so a
    // difference between the two files can come only from the code under test.
    Result<std::vector<std::uint8_t>> synthesize_text_to_stream(std::string_view text) override {
      std::vector<std::uint8_t> stream = stream_header();
      std::vector<std::uint8_t> bytes;
      const EngineSamples take = [&](std::span<const std::int16_t> samples, int rate) -> Status {
        if (auto ok = convert(samples, rate, false, bytes); !ok) return ok;
        stream.insert(stream.end(), bytes.begin(), bytes.end());
        return {};
      };
      if (auto ok = speak(text, take); !ok) return fail(ok.error());
      // Closes the text with an empty last piece. It adds no bytes, but it moves `texts_` on, and
      // `fail_stream_at` depends on that count.
      if (auto ok = convert({}, 48000, true, bytes); !ok) return fail(ok.error());
      // The header takes 44 bytes, and the RIFF size covers 36 of them besides the data. A text of
      // 100 characters gives 40,000 samples, hence 80,000 data bytes and a RIFF size of 80,036.
      const std::uint32_t data = static_cast<std::uint32_t>(stream.size() - 44);
      for (int i = 0; i < 4; ++i) {
        stream[40 + i] = static_cast<std::uint8_t>(data >> (8 * i));
        stream[4 + i] = static_cast<std::uint8_t>((data + 36) >> (8 * i));
      }
      return stream;
    }
    bool splits() const override { return owner_.split; }
    Status speak(std::string_view text, const EngineSamples& take) override {
      const std::size_t n = ++owner_.spoken;
      if (n == owner_.fail_speak_at) return fail(native_speech_error());
      std::vector<std::int16_t> samples(text.size() * 400);
      for (std::size_t i = 0; i < samples.size(); ++i) {
        // The chunk number shifts the ramp: chunk 1 starts at 1009 and chunk 2 at 2018, so swapped
        // or repeated chunks change the file. The modulus keeps values within 16 bits.
        samples[i] = static_cast<std::int16_t>((i * 37 + n * 1009) % 20000);
      }
      // Piece sizes run 1, 4, 13, 40, 121 and so on, up to 2000 at most, so they do not line up
      // with round block sizes. The added 1 keeps a piece from being empty, which would loop
      // forever.
      for (std::size_t at = 0, piece = 1; at < samples.size(); at += piece, piece = piece * 3 % 2000 + 1) {
        const std::size_t count = std::min(piece, samples.size() - at);
        if (auto ok = take(std::span<const std::int16_t>(samples).subspan(at, count), 48000); !ok) return ok;
      }
      if (owner_.after_speak) owner_.after_speak(n);
      return {};
    }
    Status convert(std::span<const std::int16_t> samples, int, bool last, std::vector<std::uint8_t>& bytes) override {
      bytes.clear();
      // `texts_` counts finished texts, so `texts_ + 1` is the number of the current one and the
      // failure hits its first piece. `failed_` makes it happen once; later calls would convert
      // normally.
      if (!failed_ && texts_ + 1 == owner_.fail_stream_at) {
        failed_ = true;
        return fail(validation_error("stream"));
      }
      if (last) ++texts_;
      // Copies the samples as they lie in memory, two bytes each, in the byte order of the
      // machine.
      const auto* raw = reinterpret_cast<const std::uint8_t*>(samples.data());
      bytes.assign(raw, raw + 2 * samples.size());
      return {};
    }
    std::vector<std::uint8_t> stream_header() const override { return native_wav_bytes({}, 48000); }

   private:
    TwoStepSpeech& owner_;
    std::size_t texts_ = 0;  // texts converted to their end
    bool failed_ = false;
  };
};

// Runs one segment of `chunks` chunks on a fresh TwoStepSpeech set up by `setup`.
struct TwoStepRun {
  Status status;
  std::vector<std::uint8_t> file;
  std::vector<std::uint64_t> reported;
  std::size_t spoken = 0;
};
// `setup` runs before the job starts and gets the cancel flag as well, so a hook can raise it
// midway. The file is read back while the temporary folder still exists.
TwoStepRun run_two_step(int chunks, const std::function<void(TwoStepSpeech&, CancelFlag&)>& setup,
                        const std::function<Status(std::uint64_t)>& refuse = nullptr) {
  testing::TempFolder temp;
  auto speech = std::make_shared<TwoStepSpeech>();
  CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
  setup(*speech, cancel);
  AppState state{temp.path(), nullptr, speech};
  TwoStepRun run;
  ChunkProgress progress = [&](std::uint64_t n) -> Status {
    // Recorded before `refuse` is asked, so a refused number still appears in the list.
    run.reported.push_back(n);
    return refuse ? refuse(n) : Status{};
  };
  const auto output = temp.path() / "out.wav";
  run.status = synthesize_job(state, segment_with(text_of_chunks(chunks)), output, cancel, progress);
  run.file = read_bytes(output);
  run.spoken = speech->spoken.load();
  return run;
}

TEST(EngineSynthesisInSteps, WritesAndReportsWhatTheOneInTurnDoes) {
  for (int chunks : {1, 2, 5}) {
    const TwoStepRun in_turn = run_two_step(chunks, [](TwoStepSpeech& s, CancelFlag&) { s.split = false; });
    const TwoStepRun in_steps = run_two_step(chunks, [](TwoStepSpeech&, CancelFlag&) {});
    ASSERT_TRUE(in_turn.status) << chunks;
    ASSERT_TRUE(in_steps.status) << chunks;
    // Makes sure the chunks are long enough to matter: at least 1900 characters each, times 400
    // samples of two bytes, is 1,520,000 bytes a chunk.
    EXPECT_GT(in_steps.file.size(), 44u + chunks * 2 * 400 * 1900u) << chunks;
    EXPECT_EQ(in_steps.file, in_turn.file) << chunks;
    EXPECT_EQ(in_steps.reported, in_turn.reported) << chunks;
    EXPECT_EQ(in_steps.spoken, static_cast<std::size_t>(chunks));
  }
}

TEST(EngineSynthesisInSteps, FailuresAndCancellationEndItAsInTurn) {
  struct Case {
    const char* what;
    std::function<void(TwoStepSpeech&, CancelFlag&)> setup;
    std::function<Status(std::uint64_t)> refuse;
    const char* code;
    // What was reported before the end. Cancelling during chunk 2 still leaves 2 in the list: that
    // chunk is finished and reported, and the job stops afterwards.
    std::vector<std::uint64_t> reported;
  } cases[] = {
      {"engine fails on chunk 3", [](TwoStepSpeech& s, CancelFlag&) { s.fail_speak_at = 3; }, nullptr,
       kCodeWindowsSpeechFailed, {1, 2}},
      {"stream fails on chunk 2", [](TwoStepSpeech& s, CancelFlag&) { s.fail_stream_at = 2; }, nullptr,
       "validation_failed", {1}},
      {"progress refused after chunk 2", [](TwoStepSpeech&, CancelFlag&) {},
       [](std::uint64_t n) -> Status { return n == 2 ? Status(fail(validation_error("progress"))) : Status{}; },
       "validation_failed", {1, 2}},
      {"cancelled while chunk 2 is spoken",
       [](TwoStepSpeech& s, CancelFlag& cancel) {
         // Captures the shared flag by value, because the hook outlives the setup call that
         // receives the reference.
         s.after_speak = [cancel](std::size_t n) {
           if (n == 2) cancel->store(true);
         };
       },
       nullptr, kCodeJobCancelled, {1, 2}},
  };
  for (const auto& c : cases) {
    for (bool split : {false, true}) {
      const TwoStepRun run = run_two_step(5, [&](TwoStepSpeech& s, CancelFlag& cancel) {
        // The case's setup comes first and `split` last, so the loop alone decides which path
        // runs.
        c.setup(s, cancel);
        s.split = split;
      }, c.refuse);
      ASSERT_FALSE(run.status) << c.what << (split ? " in steps" : " in turn");
      EXPECT_STREQ(run.status.error().code, c.code) << c.what << (split ? " in steps" : " in turn");
      EXPECT_EQ(run.reported, c.reported) << c.what << (split ? " in steps" : " in turn");
      // The engine never speaks a chunk beyond the one that failed or was refused.
      EXPECT_LE(run.spoken, c.reported.size() + 1) << c.what;
    }
  }
}

}  // namespace
}  // namespace taliven
