// The live pipeline in process: the pure pieces (chunk sizes, conversions, silence, chunk files, the bounded
// channel), the chunk worker fed by hand, and the six commands over a capture fed from a WAV file, with a
// stand-in recogniser that answers one segment per loud chunk.
#include "transcription/live_pipeline.h"
#include "transcription/session_work.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <functional>
#include <thread>

#include "application/ids.h"
#include "infrastructure/audio/wav_fixtures.h"
#include "projects/project_command_fixture.h"
#include "infrastructure/whisper/whisper.h"
#include "records/answer_records.h"
#include "support/platform/audio_capture/wav_audio_capture.h"

namespace taliven::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// ---- pure pieces ----

TEST(LiveChunkSizes, CountInterleavedSamplesAndGuardOverflow) {
  struct Case {
    std::uint32_t rate;
    std::uint64_t channels;
    std::uint64_t chunk_ms;
    std::uint64_t chunk;
    std::uint64_t tail;
  };
  const Case cases[] = {
      {48000, 2, 2000, 192000, 48000},
      {44100, 1, 4000, 176400, 22050},
      {16000, 1, 2000, 32000, 8000},
      {1, 1, 2000, 2, kMax},                       // 1 x 500 is below 1000: no tail is ever cut
      {4000000000u, 1ull << 40, 2000, kMax, kMax},  // rate x channels overflows
  };
  for (const Case& c : cases) {
    ChunkSizes sizes = live_chunk_sizes(c.rate, c.channels, c.chunk_ms);
    EXPECT_EQ(sizes.chunk_samples, c.chunk) << c.rate << "x" << c.channels;
    EXPECT_EQ(sizes.tail_samples, c.tail) << c.rate << "x" << c.channels;
  }
}

TEST(LiveCaptureConversions, MapEachDeviceFormatToFloat) {
  const std::vector<std::uint16_t> u16 = {0, 32768, 65535};
  auto from_u16 = capture_u16_samples(u16);
  EXPECT_FLOAT_EQ(from_u16[0], -1.0f);
  EXPECT_NEAR(from_u16[1], 1.5259e-5f, 1e-8f);
  EXPECT_FLOAT_EQ(from_u16[2], 1.0f);
  const std::vector<std::int16_t> i16 = {-32768, 0, 32767};
  EXPECT_EQ(capture_i16_samples(i16), (std::vector<float>{-1.0f, 0.0f, 32767.0f / 32768.0f}));
  const std::vector<float> f32 = {1.5f, -2.0f};
  EXPECT_EQ(capture_f32_samples(f32), f32);
}

TEST(LiveChunkSilence, HoldsBelowTheLevelAndNotForNaN) {
  EXPECT_TRUE(live_chunk_is_silent(std::vector<float>{}));
  EXPECT_TRUE(live_chunk_is_silent(std::vector<float>(100, 4.9e-4f)));
  std::vector<float> loud(100, 0.0f);
  loud[50] = -6e-4f;
  EXPECT_FALSE(live_chunk_is_silent(loud));
  loud[50] = std::nanf("");
  EXPECT_FALSE(live_chunk_is_silent(loud));
}

TEST(LiveChunkFile, WritesHeaderAndClampedSamples) {
  TempFolder folder;
  const fs::path path = folder.path() / "c.wav";
  ASSERT_TRUE(write_wav_chunk(path, std::vector<float>{1.0f, -1.0f, 0.5f, -0.5f, 2.0f, std::nanf("")}, 2, 48000));
  Bytes expected = riff({{"fmt ", fmt_body(1, 2, 48000, 16)}, {"data", pcm16_data({32767, -32767, 16384, -16384, 32767, 0})}});
  EXPECT_EQ(read_bytes(path), expected);
  // A block align that does not fit 16 bits is refused before anything is written.
  auto refused = write_wav_chunk(folder.path() / "wide.wav", std::vector<float>(4), 32768, 8000);
  ASSERT_FALSE(refused);
  EXPECT_EQ(serialize_app_error(refused.error()), validation_json("audio"));
  EXPECT_FALSE(fs::exists(folder.path() / "wide.wav"));
}

TEST(LiveStartOffset, StartsAfterTheLatestChunkFileOrTheElapsedTime) {
  TempFolder folder;
  EXPECT_EQ(live_start_offset(folder.path(), 7300), 7300);
  EXPECT_EQ(live_start_offset(folder.path(), -5), 0);
  // A chunk at 8000 of 2 s at 48 kHz stereo ends at 10000, later than the elapsed 7300.
  ASSERT_TRUE(write_wav_chunk(folder.path() / live_chunk_file_name(8000), std::vector<float>(192000, 0.1f), 2, 48000));
  write_text(folder.path() / "desktop-90000-x.txt", "not a chunk");
  EXPECT_EQ(live_start_offset(folder.path(), 7300), 10000);
  EXPECT_EQ(live_start_offset(folder.path(), 12000), 12000);
}

TEST(SampleChannel, DropsWhatDoesNotFitAndCarriesTheCountToTheNextBlock) {
  auto channel = std::make_shared<SampleChannel>(10);
  auto sender = std::make_unique<SampleChannel::Sender>(channel);
  EXPECT_TRUE(sender->send(std::vector<float>(6, 1.0f)));
  EXPECT_FALSE(sender->send(std::vector<float>(6, 2.0f)));  // 12 > 10
  EXPECT_FALSE(sender->send(std::vector<float>(5, 3.0f)));
  SampleBlock block;
  ASSERT_EQ(channel->receive(block, 10ms), SampleChannel::Receive::block);
  EXPECT_EQ(block.dropped_before, 0u);
  EXPECT_TRUE(sender->send(std::vector<float>(4, 4.0f)));
  ASSERT_EQ(channel->receive(block, 10ms), SampleChannel::Receive::block);
  EXPECT_EQ(block.dropped_before, 11u);
  EXPECT_EQ(channel->receive(block, 10ms), SampleChannel::Receive::timeout);
  EXPECT_TRUE(sender->send(std::vector<float>(1, 5.0f)));
  sender.reset();
  EXPECT_EQ(channel->receive(block, 10ms), SampleChannel::Receive::block);  // queued blocks come first
  EXPECT_EQ(channel->receive(block, 10ms), SampleChannel::Receive::disconnected);
  EXPECT_EQ(channel_bound_samples(48000, 2), 48000u * 2 * 60);
}

// ---- the stand-in engines and the fixture ----

class LiveEngines : public SpeechEngines {
 public:
  Result<ImportCapability> import_capability(AppState&, const std::string&) override { return ImportCapability{}; }
  Result<ImportRecognizer> open_recognizer(AppState&, const std::string& engine_id,
                                           const std::string&) override {
    if (!model_file.empty() && !fs::exists(model_file)) {
      return fail(AppError{kCodeWhisperModelNotInstalled, "stt.modelMissing", false, std::nullopt, nullptr});
    }
    opened.push_back(engine_id);
    ImportRecognizer r;
    // Like Whisper's, a held window ends once the caller sets the watch's stop.
    r.watch = std::make_shared<RecognitionWatch>();
    r.windows = [this, watch = r.watch](std::span<const float> samples) -> Result<std::vector<RecognizedSegment>> {
      std::unique_lock lock(mutex);
      inputs.push_back(samples.size());
      changed.notify_all();
      const auto stopped = [&watch] { return watch->stop && watch->stop->load(); };
      while (hold && !stopped()) changed.wait_for(lock, std::chrono::milliseconds(5));
      if (hold) return fail(generic_error("stopped"));
      if (failure) return fail(*failure);
      return std::vector<RecognizedSegment>{{"said " + std::to_string(inputs.size()), 0.9, 100, 500}};
    };
    return r;
  }
  Result<std::vector<SpeakerTurnMs>> diarize(const fs::path& models_dir, const DiarizationModels& models,
                                             const fs::path& audio, int count, const std::atomic<bool>* stop) override {
    return system_speech_engines().diarize(models_dir, models, audio, count, stop);
  }

  std::vector<std::size_t> input_sizes() {
    std::lock_guard lock(mutex);
    return inputs;
  }
  void release() {
    std::lock_guard lock(mutex);
    hold = false;
    changed.notify_all();
  }

  fs::path model_file;
  std::vector<std::string> opened;
  std::optional<AppError> failure;
  bool hold = false;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::size_t> inputs;
};

// Loud 16-bit samples: a square wave of a quarter of full scale.
std::vector<std::int16_t> loud_pcm(std::size_t samples) {
  std::vector<std::int16_t> out(samples);
  for (std::size_t i = 0; i < samples; ++i) out[i] = (i / 40) % 2 ? 8000 : -8000;
  return out;
}

class LivePipeline : public CommandFixture {
 protected:
  PlatformLayers platform_layers() override {
    model_bytes_ = "tiny synthetic model";
    std::vector<SttModelSettings> settings;
    for (const SttModel& m : release_stt_catalogue().models) {
      settings.push_back({"https://models.test/" + m.file_name, sha256_hex(model_bytes_), model_bytes_.size()});
    }
    auto catalogue = std::make_shared<const SttCatalogue>(make_stt_catalogue(settings, "models.test", "dl.test"));
    PlatformLayers layers{vault};
    layers.stt_catalogue = catalogue;
    return layers;
  }

  void SetUp() override {
    CommandFixture::SetUp();
    const SttModel& model = state->stt_catalogue->models.front();
    const fs::path dir = stt_models_dir(data_root());
    fs::create_directories(dir);
    write_text(dir / model.file_name, model_bytes_);
    write_text(dir / kActiveModelFileName, model.id);
    engine_id_ = std::string(kWhisperEnginePrefix) + model.id;
    engines->model_file = dir / model.file_name;
    state->speech_engines = engines;
    project = create_project("stt_live");
    use_wav(16000, 1, loud_pcm(16000 * 5), 4.0);
  }

  void TearDown() override {
    engines->release();
    {
      // Held while the entries are read: a worker that ends meanwhile takes its entry out of the map.
      auto workers = state->capture_workers.lock(kCodeRecognizerLockFailed);
      ASSERT_TRUE(workers.has_value());
      for (auto& [id, entry] : **workers) entry->stop_flag->store(true);
    }
    wait_until([&] { return threads->running() == 0; });
    CommandFixture::TearDown();
  }

  // The capture plays this audio into both sources.
  void use_wav(std::uint32_t rate, std::uint16_t channels, const std::vector<std::int16_t>& pcm, double speed,
               WavCaptureScript script = {}) {
    script.wav = write_bytes(folder.path() / ("capture-" + std::to_string(++wavs_) + ".wav"), wav_pcm16(channels, rate, pcm));
    script.speed = speed;
    state->audio_capture = make_wav_audio_capture(script);
  }

  std::string start_args(const std::string& device = "system-default", int speakers = 1, bool raw = false) {
    return R"({"request":{"projectId":")" + project + R"(","locale":"en-US","inputDeviceId":")" + device +
           R"(","rawRecordingEnabled":)" + (raw ? "true" : "false") + R"(,"speakerCount":)" + std::to_string(speakers) +
           "}}";
  }
  static std::string session_args(const std::string& id) { return R"({"request":{"sessionId":")" + id + "\"}}"; }
  static std::string switch_args(const std::string& id, const std::string& device) {
    return R"({"request":{"sessionId":")" + id + R"(","inputDeviceId":")" + device + "\"}}";
  }

  // Starts a session and answers its id ("" when refused).
  std::string start(const std::string& args) {
    CallAnswer a = call("start_live_stt", args);
    EXPECT_EQ(a.kind, CallAnswer::Kind::ok) << a.json;
    return a.kind == CallAnswer::Kind::ok ? a.json.substr(7, 36) : "";
  }

  std::string state_of(const std::string& id) {
    return text("SELECT state || ' ' || coalesce(last_error_code, '-') FROM stt_sessions WHERE id = ?1", {id})
        .value_or("none");
  }
  std::vector<std::string> events_named(const std::string& name) { return shell.event_payloads(name); }
  std::string manifest_state(const std::string& id) { return recovery_state(project, id); }
  std::size_t registered() { return state->capture_workers.lock(kCodeRecognizerLockFailed).value()->size(); }

  std::shared_ptr<LiveEngines> engines = std::make_shared<LiveEngines>();
  std::string project;
  std::string engine_id_;
  std::string model_bytes_;
  int wavs_ = 0;
};

// ---- the worker, fed by hand ----

class LiveWorker : public LivePipeline {
 protected:
  SttSession recording_session(bool raw = false, int speakers = 1) {
    auto s = create_stt_session(*state->database, project, "live", "en-US", raw, speakers, engine_id_,
                                std::string("system-default"));
    EXPECT_TRUE(s.has_value());
    return set_stt_session_state(*state->database, s->id, "recording", std::nullopt).value();
  }

  // Runs one worker over these blocks; the channel disconnects after the last one.
  void run(const SttSession& session, std::vector<std::vector<float>> blocks, std::uint32_t rate,
           std::uint64_t channels, std::int64_t start_offset = 0, bool keep = true, std::uint64_t capacity = kMax) {
    auto channel = std::make_shared<SampleChannel>(capacity);
    {
      SampleChannel::Sender sender(channel);
      for (auto& b : blocks) sender.send(std::move(b));
    }
    run_live_chunk_worker(config(session, channel, rate, channels, start_offset, keep));
  }

  // A worker's configuration over `channel`, its chunks in folder_.
  LiveWorkerConfig config(const SttSession& session, std::shared_ptr<SampleChannel> channel, std::uint32_t rate,
                          std::uint64_t channels, std::int64_t start_offset, bool keep) {
    folder_ = data_root() / "chunks";
    fs::create_directories(folder_);
    LiveWorkerConfig config;
    config.sample_receiver = channel;
    config.state = state;
    config.emitter = &shell.emitter();
    config.session_id = session.id;
    config.worker_id = "w";
    config.chunk_folder = folder_;
    config.locale = "en-US";
    auto recognizer = engines->open_recognizer(*state, engine_id_, "en-US");
    config.recognize = chunk_recognizer(std::move(*recognizer));
    config.stop_flag = std::make_shared<std::atomic<bool>>(false);
    config.done_flag = std::make_shared<std::atomic<bool>>(false);
    config.channels = channels;
    config.chunk_ms = kWhisperChunkMs;
    config.start_offset_ms = start_offset;
    config.sample_rate = rate;
    config.keep_audio = keep;
    done_ = config.done_flag;
    return config;
  }

  std::vector<std::string> chunk_files() {
    std::vector<std::string> names;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(folder_, ec)) names.push_back(e.path().filename().string());
    // By offset, pending or not.
    auto offset = [](const std::string& name) {
      const auto at = name.find("desktop-");
      return at == std::string::npos ? 0 : std::stoll(name.substr(at + 8));
    };
    std::sort(names.begin(), names.end(),
              [&](const std::string& a, const std::string& b) { return offset(a) < offset(b); });
    return names;
  }
  std::string segments(const std::string& id) {
    return text("SELECT group_concat(start_ms || '-' || end_ms, ' ') FROM (SELECT * FROM transcript_segments "
                "WHERE session_id = ?1 ORDER BY position)",
                {id})
        .value_or("");
  }

  fs::path folder_;
  SharedFlag done_;
};

std::vector<float> loud(std::size_t n) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = (i / 40) % 2 ? 0.25f : -0.25f;
  return out;
}

TEST_F(LiveWorker, CutsChunksKeepsALongTailAndDropsAShortOne) {
  struct Case {
    std::size_t remainder;
    std::vector<std::size_t> inputs;  // 16 kHz mono samples each recognition got
  };
  // 48 kHz stereo: 192000 samples a chunk; a 1.2 s remainder is a tail, 0.4 s is dropped, 0.5 s exactly kept.
  const Case cases[] = {{115200, {32000, 19200}}, {38400, {32000}}, {48000, {32000, 8000}}};
  for (const Case& c : cases) {
    engines->inputs.clear();
    SttSession session = recording_session();
    run(session, {loud(100000), loud(92000 + c.remainder)}, 48000, 2);
    EXPECT_EQ(engines->input_sizes(), c.inputs) << c.remainder;
    EXPECT_TRUE(done_->load());
    EXPECT_EQ(chunk_files().size(), c.inputs.size());
    fs::remove_all(folder_);
  }
}

TEST_F(LiveWorker, SilenceKeepsItsPlaceAndSegmentsMoveOntoTheTimeline) {
  SttSession session = recording_session();
  // 44.1 kHz mono at 2 s chunks: silence, then a loud chunk at 2000, then a tail from 4000.
  run(session, {std::vector<float>(88200, 0.0f), loud(88200), loud(30000)}, 44100, 1, 7300);
  EXPECT_EQ(engines->input_sizes().size(), 2u);
  auto files = chunk_files();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_TRUE(files[0].starts_with("desktop-9300-")) << files[0];
  EXPECT_TRUE(files[1].starts_with("desktop-11300-")) << files[1];
  // Each segment starts 100 ms into its chunk.
  EXPECT_EQ(segments(session.id), "9400-9900 11400-11900");
  EXPECT_EQ(events_named("stt-segment").size(), 2u);
  EXPECT_TRUE(events_named("stt-session").empty());  // the worker had no entry: finish leaves the session
  EXPECT_EQ(state_of(session.id), "recording -");
}

TEST_F(LiveWorker, DroppedBlocksBecomeAGapSoLaterChunksKeepTheirPlace) {
  SttSession session = recording_session();
  // 16 kHz mono, room for 3.5 s: 1.5 s fits, the next 2.5 s do not and are dropped, the 2 s after them fit.
  run(session, {loud(24000), loud(40000), loud(32000)}, 16000, 1, 0, true, 56000);
  auto files = chunk_files();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_TRUE(files[0].starts_with("desktop-0-")) << files[0];
  EXPECT_TRUE(files[1].starts_with("desktop-4000-")) << files[1];  // 1.5 s of audio, then the 2.5 s gap
  EXPECT_EQ(segments(session.id), "100-600 4100-4600");
}

TEST_F(LiveWorker, ThreeFailedChunksInARowFailTheSession) {
  SttSession session = recording_session();
  {
    auto workers = state->capture_workers.lock(kCodeRecognizerLockFailed);
    (**workers)[session.id] = std::make_shared<CaptureWorkerEntry>(CaptureWorkerEntry{
        "w", std::make_shared<std::atomic<bool>>(false), std::make_shared<std::atomic<bool>>(false),
        std::make_shared<std::atomic<bool>>(false)});
  }
  engines->failure = AppError{kCodeWhisperRecognitionFailed, "stt.recognitionFailed", true, std::nullopt, nullptr};
  run(session, {loud(32000 * 5)}, 16000, 1, 0, false);
  EXPECT_EQ(engines->input_sizes().size(), 3u);  // the fourth and fifth chunks are never tried
  EXPECT_EQ(state_of(session.id), "failed whisper_recognition_failed");
  EXPECT_EQ(events_named("stt-session").size(), 1u);
  EXPECT_EQ(manifest_state(session.id), "failed");
  EXPECT_FALSE(fs::exists(folder_));
}

// Kept audio is on disk as it is captured, however far recognition lags behind; what a run left unrecognised,
// the next run recognises first, each chunk at its own offset.
TEST_F(LiveWorker, KeptChunksAreWrittenBeforeALaggingRecogniserTakesThem) {
  SttSession session = recording_session(true);
  engines->hold = true;
  auto channel = std::make_shared<SampleChannel>(kMax);
  auto sender = std::make_unique<SampleChannel::Sender>(channel);
  std::thread worker([this, cfg = config(session, channel, 16000, 1, 0, true)]() mutable {
    run_live_chunk_worker(std::move(cfg));
  });
  for (int i = 0; i < 4; ++i) sender->send(loud(32000));
  auto count = [this](const char* prefix) {
    std::size_t n = 0;
    for (const auto& name : chunk_files()) n += name.starts_with(prefix);
    return n;
  };
  // The first chunk is held inside the recogniser; all four are on disk, marked as not yet recognised.
  EXPECT_TRUE(wait_until([&] {
    return count("desktop-") == 4 && count(".taliven-pending-desktop-") == 4 && engines->input_sizes().size() == 1;
  }, 2min));
  engines->release();
  sender.reset();
  worker.join();
  EXPECT_EQ(count(".taliven-pending-"), 0u);
  EXPECT_EQ(chunk_files().size(), 4u);
  EXPECT_EQ(segments(session.id), "100-600 2100-2600 4100-4600 6100-6600");
}

TEST_F(LiveWorker, ChunksAnEarlierRunLeftUnrecognisedAreRecognisedFirst) {
  SttSession session = recording_session(true);
  folder_ = data_root() / "chunks";
  fs::create_directories(folder_);
  // A crashed run's chunks, 44.1 kHz stereo whatever the device of this run: two still marked, one recognised
  // before the crash, and a marker whose chunk was never written.
  for (const char* offset : {"6000", "2000", "0"}) {
    const std::string name = std::string("desktop-") + offset + "-" + new_uuid_v4() + ".wav";
    ASSERT_TRUE(write_wav_chunk(folder_ / name, loud(88200 * 2), 2, 44100).has_value());
    if (offset[0] != '0') write_text(folder_ / (".taliven-pending-" + name), "");
  }
  write_text(folder_ / (".taliven-pending-desktop-4000-" + new_uuid_v4() + ".wav"), "");
  const std::int64_t start = live_start_offset(folder_, 0);
  EXPECT_EQ(start, 8000);
  run(session, {loud(32000)}, 16000, 1, start);
  EXPECT_EQ(engines->input_sizes(), (std::vector<std::size_t>{32000, 32000, 32000}));
  EXPECT_EQ(segments(session.id), "2100-2600 6100-6600 8100-8600");
  const auto files = chunk_files();
  EXPECT_EQ(files.size(), 4u);
  for (const auto& name : files) EXPECT_TRUE(name.starts_with("desktop-")) << name;
}

// Files in the chunk folder that are no chunk this program wrote: each is set aside with its reason, before
// anything is allocated for it and without ever blocking on it, at recovery (a run without capture) and at
// resume (a capture run, which starts after them too: the last, at 26000, may hold up to 4.5 s); every sound
// chunk around them is recognised once.
TEST_F(LiveWorker, DamagedChunkFilesAreSetAsideAndTheRestIsRecognised) {
  // A 44-byte header of 16-bit PCM as written here, with the data size it claims.
  auto header = [](std::uint16_t channels, std::uint32_t rate, std::uint32_t data_bytes) {
    Bytes b = riff({{"fmt ", fmt_body(1, channels, rate, 16)}, {"data", {}, data_bytes}});
    const std::uint32_t riff_size = data_bytes + 36;  // modulo 2^32, as the writer's
    for (int i = 0; i < 4; ++i) b[4 + i] = static_cast<std::uint8_t>(riff_size >> (8 * i));
    return b;
  };
  auto with_data = [](Bytes b, std::size_t bytes) {
    b.resize(b.size() + bytes, 0x40);
    return b;
  };
  const fs::path elsewhere = data_root() / "elsewhere.wav";
  write_bytes(elsewhere, wav_pcm16(1, 16000, loud_pcm(32000)));
  struct Damage {
    const char* name;
    std::function<void(const fs::path&)> make;
    const char* reason;
  };
  const Damage damages[] = {
      {"1 Hz", [&](const fs::path& p) { write_bytes(p, wav_pcm16(1, 1, loud_pcm(32000))); }, "sample rate no capture has"},
      {"33 channels", [&](const fs::path& p) { write_bytes(p, with_data(header(33, 16000, 66 * 1000), 66 * 1000)); },
       "channel count no capture has"},
      {"8-bit", [&](const fs::path& p) { write_bytes(p, riff({{"fmt ", fmt_body(1, 1, 16000, 8)}, {"data", Bytes(16000, 0x90)}})); },
       "not a 16-bit PCM chunk as this program writes them"},
      {"another chunk first",
       [&](const fs::path& p) { write_bytes(p, riff({{"fmt ", fmt_body(1, 1, 16000, 16)}, {"LIST", Bytes(4, 0)}, {"data", pcm16_data(loud_pcm(32000))}})); },
       "not a 16-bit PCM chunk as this program writes them"},
      {"half written", [&](const fs::path& p) { write_bytes(p, with_data(header(1, 16000, 64000), 1000)); },
       "shorter than its header says"},
      {"trailing bytes", [&](const fs::path& p) { write_bytes(p, with_data(header(1, 16000, 64000), 64010)); },
       "longer than its header says"},
      {"ten seconds", [&](const fs::path& p) { write_bytes(p, wav_pcm16(1, 16000, loud_pcm(160000))); }, "longer than a chunk"},
      {"4 GiB", [&](const fs::path& p) {
         write_bytes(p, header(1, 16000, 0xFFFFFF00u));
         fs::resize_file(p, 44 + std::uint64_t{0xFFFFFF00u});  // sparse: nothing is read or held
       }, "longer than a chunk"},
      {"a header's half", [&](const fs::path& p) { write_bytes(p, Bytes(20, 0)); }, "shorter than a chunk header"},
      {"FIFO", [&](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file"},
      {"folder", [&](const fs::path& p) { fs::create_directory(p); }, "not a regular file"},
      {"link to a chunk", [&](const fs::path& p) { fs::create_symlink(elsewhere, p); }, "not a regular file"},
      {"link to a device", [&](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, "not a regular file"},
  };
  constexpr std::int64_t kLast = 2000 * (std::size(damages) + 1);
  for (const bool resume : {false, true}) {
    SCOPED_TRACE(resume ? "resume" : "recovery");
    engines->inputs.clear();
    SttSession session = recording_session(true);
    auto channel = std::make_shared<SampleChannel>(kMax);
    if (resume) {
      SampleChannel::Sender sender(channel);
      sender.send(loud(32000));
    }
    LiveWorkerConfig cfg = config(session, resume ? channel : nullptr, 16000, 1, 0, true);
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    auto waiting = [&](std::int64_t offset) {
      const std::string name = live_chunk_file_name(offset);
      write_text(folder_ / (".taliven-pending-" + name), "");
      return folder_ / name;
    };
    write_bytes(waiting(0), wav_pcm16(1, 16000, loud_pcm(32000)));
    std::vector<fs::path> damaged;
    for (std::size_t i = 0; i < std::size(damages); ++i) {
      damaged.push_back(waiting(2000 * static_cast<std::int64_t>(i + 1)));
      damages[i].make(damaged.back());
    }
    write_bytes(waiting(kLast), wav_pcm16(1, 16000, loud_pcm(32000)));

    run_live_chunk_worker(std::move(cfg));
    EXPECT_EQ(segments(session.id), "100-600 " + std::to_string(kLast + 100) + "-" + std::to_string(kLast + 600) +
                                        (resume ? " 30600-31100" : ""));
    EXPECT_EQ(engines->input_sizes(), std::vector<std::size_t>(resume ? 3 : 2, 32000));
    for (std::size_t i = 0; i < std::size(damages); ++i) {
      SCOPED_TRACE(damages[i].name);
      const fs::path note = folder_ / (".taliven-set-aside-" + damaged[i].filename().string());
      EXPECT_EQ(read_text(note), std::string(damages[i].reason) + "\n");
      EXPECT_TRUE(fs::exists(fs::symlink_status(damaged[i])));  // left as found
      EXPECT_FALSE(fs::exists(folder_ / (".taliven-pending-" + damaged[i].filename().string())));
    }
  }
}

// A crash between storing a chunk's segments and taking its marker away: the marker names the position its
// first segment took, so the next run sees the segments are in and does not store them twice.
TEST_F(LiveWorker, AChunkStoredJustBeforeACrashIsNotRecognisedAgain) {
  SttSession session = recording_session(true);
  LiveWorkerConfig cfg = config(session, nullptr, 16000, 1, 0, true);
  const std::string stored = live_chunk_file_name(0), waiting = live_chunk_file_name(2000);
  for (const auto& name : {stored, waiting}) write_bytes(folder_ / name, wav_pcm16(1, 16000, loud_pcm(32000)));
  ASSERT_TRUE(commit_transcript_segment(*state->database, session.id, "said before", 0.9, 100, 600).has_value());
  write_text(folder_ / (".taliven-pending-" + stored), "0\n");   // its segment took position 0
  write_text(folder_ / (".taliven-pending-" + waiting), "1\n");  // marked, but nothing stored before the crash
  run_live_chunk_worker(std::move(cfg));
  EXPECT_EQ(engines->input_sizes().size(), 1u);
  EXPECT_EQ(segments(session.id), "100-600 2100-2600");
  EXPECT_EQ(chunk_files(), (std::vector<std::string>{stored, waiting}));
}

// A marker says its chunk is stored only when it holds a position exactly as written ("<digits>\n") that the
// session's segments have passed; anything else leaves the chunk to be recognised.
TEST_F(LiveWorker, OnlyAWellFormedPositionTheSegmentsPassedMarksAChunkStored) {
  struct Case {
    const char* marker;
    bool recognised;
  };
  const Case cases[] = {{"0\n", false}, {"1\n", true},  {"-1\n", true},      {"0", true},
                        {" 0\n", true}, {"0\n0\n", true}, {"+0\n", true}, {"99999999999999999999\n", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.marker);
    engines->inputs.clear();
    SttSession session = recording_session(true);
    LiveWorkerConfig cfg = config(session, nullptr, 16000, 1, 0, true);
    const std::string chunk = live_chunk_file_name(0);
    write_bytes(folder_ / chunk, wav_pcm16(1, 16000, loud_pcm(32000)));
    ASSERT_TRUE(commit_transcript_segment(*state->database, session.id, "said before", 0.9, 100, 600).has_value());
    write_text(folder_ / (".taliven-pending-" + chunk), c.marker);
    run_live_chunk_worker(std::move(cfg));
    EXPECT_EQ(engines->input_sizes().size(), c.recognised ? 1u : 0u);
    EXPECT_FALSE(fs::exists(folder_ / (".taliven-pending-" + chunk)));
    fs::remove_all(folder_);
  }
}

// Chunk files renamed to a place no session's timeline holds (before its start, past what the page's numbers
// hold exactly, past 64 bits) are set aside with the reason and never recognised; none of them moves where the
// next run starts, while a set-aside chunk with a place of its own still holds its span.
TEST_F(LiveWorker, RenamedChunksOffTheTimelineAreSetAsideAndTheNextRunStartsAfterEveryChunk) {
  SttSession session = recording_session(true);
  LiveWorkerConfig cfg = config(session, nullptr, 16000, 1, 0, true);
  const std::string uuid = "-" + new_uuid_v4() + ".wav";
  const std::vector<std::string> renamed = {"desktop--2000" + uuid, "desktop-9007199254740993" + uuid,
                                            "desktop-9223372036854775807" + uuid,
                                            "desktop-99999999999999999999" + uuid};
  for (const std::string& name : renamed) {
    write_bytes(folder_ / name, wav_pcm16(1, 16000, loud_pcm(32000)));
    write_text(folder_ / (".taliven-pending-" + name), "");
  }
  const std::string sound = live_chunk_file_name(0), half = live_chunk_file_name(2000);
  write_bytes(folder_ / sound, wav_pcm16(1, 16000, loud_pcm(32000)));
  write_text(folder_ / (".taliven-pending-" + sound), "");
  write_bytes(folder_ / half, Bytes(100, 0));  // left half-written by a kill
  write_text(folder_ / (".taliven-pending-" + half), "");
  run_live_chunk_worker(std::move(cfg));
  EXPECT_EQ(segments(session.id), "100-600");
  for (const std::string& name : renamed) {
    SCOPED_TRACE(name);
    EXPECT_EQ(read_text(folder_ / (".taliven-set-aside-" + name)), "offset outside any session's timeline\n");
    EXPECT_FALSE(fs::exists(folder_ / (".taliven-pending-" + name)));
  }
  EXPECT_TRUE(fs::exists(folder_ / (".taliven-set-aside-" + half)));
  // The half-written chunk's length is unknown: the next run starts after the longest a chunk can be.
  EXPECT_EQ(live_start_offset(folder_, 0), 2000 + static_cast<std::int64_t>(kLongestChunkMs));
  EXPECT_EQ(text("SELECT CAST(elapsed_ms AS TEXT) FROM stt_sessions WHERE id = ?1", {session.id}).value_or(""), "600");
}

// A run without raw recording that takes the last waiting chunk of an earlier run removes the then empty
// folder; a run of the same session that only writes afterwards makes it again and keeps every chunk.
TEST_F(LiveWorker, ARunThatWritesAfterAnEarlierOneRemovedTheFolderMakesItAgain) {
  SttSession session = recording_session();
  LiveWorkerConfig earlier = config(session, nullptr, 16000, 1, 0, false);
  const std::string left = live_chunk_file_name(0);
  write_bytes(folder_ / left, wav_pcm16(1, 16000, loud_pcm(32000)));
  write_text(folder_ / (".taliven-pending-" + left), "");
  engines->hold = true;
  std::thread catching_up([cfg = std::move(earlier)]() mutable { run_live_chunk_worker(std::move(cfg)); });
  ASSERT_TRUE(wait_until([&] { return engines->input_sizes().size() == 1; }));
  // The resumed run starts while the earlier one still holds its last chunk, and has captured nothing yet.
  auto channel = std::make_shared<SampleChannel>(kMax);
  auto sender = std::make_unique<SampleChannel::Sender>(channel);
  std::thread resumed([this, cfg = config(session, channel, 16000, 1, 2000, false)]() mutable {
    run_live_chunk_worker(std::move(cfg));
  });
  engines->release();
  catching_up.join();
  ASSERT_FALSE(fs::exists(folder_));
  for (int i = 0; i < 3; ++i) sender->send(loud(32000));
  sender.reset();
  resumed.join();
  EXPECT_EQ(segments(session.id), "100-600 2100-2600 4100-4600 6100-6600");
  EXPECT_EQ(state_of(session.id), "recording -");
}

TEST_F(LiveWorker, RemovesOnlyItsOwnFilesWhenAudioIsNotKept) {
  SttSession session = recording_session();
  folder_ = data_root() / "chunks";
  fs::create_directories(folder_);
  write_text(folder_ / "desktop-90000-next-run.wav", "a newer run's chunk");
  engines->failure = AppError{kCodeWhisperRecognitionFailed, "stt.recognitionFailed", true, std::nullopt, nullptr};
  run(session, {loud(32000)}, 16000, 1, 0, false);
  EXPECT_EQ(chunk_files(), std::vector<std::string>{"desktop-90000-next-run.wav"});
}

// ---- the commands over the WAV-fed capture ----

TEST_F(LivePipeline, RecordsPausesResumesAndStops) {
  const std::string id = start(start_args("system-default", 2));
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(state_of(id), "recording -");
  EXPECT_EQ(manifest_state(id), "recording");
  ASSERT_TRUE(wait_until([&] { return events_named("stt-segment").size() >= 1; }));

  CallAnswer paused = call("pause_live_stt", session_args(id));
  ASSERT_EQ(paused.kind, CallAnswer::Kind::ok) << paused.json;
  EXPECT_NE(paused.json.find(R"("state":"paused")"), std::string::npos);
  EXPECT_EQ(manifest_state(id), "paused");
  EXPECT_EQ(registered(), 0u);
  const fs::path chunks = data_root() / "cache" / "stt-live" / id;
  std::size_t before = 0;
  for (auto& e : fs::directory_iterator(chunks)) before += e.path().filename().string().starts_with("desktop-");
  EXPECT_GE(before, 1u);  // two speakers: the chunk files stay for diarization
  const std::int64_t kept_end = live_start_offset(chunks, 0);

  CallAnswer resumed = call("resume_live_stt", session_args(id));
  ASSERT_EQ(resumed.kind, CallAnswer::Kind::ok) << resumed.json;
  ASSERT_TRUE(wait_until([&] {
    for (auto& e : fs::directory_iterator(chunks)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with("desktop-") && std::stoll(name.substr(8)) >= kept_end) return true;
    }
    return false;
  }));

  CallAnswer stopped = call("stop_live_stt", session_args(id));
  ASSERT_EQ(stopped.kind, CallAnswer::Kind::ok) << stopped.json;
  EXPECT_NE(stopped.json.find(R"("state":"completed")"), std::string::npos);
  EXPECT_NE(stopped.json.find(R"("diarizationState":"running")"), std::string::npos);
  ASSERT_TRUE(wait_until([&] { return !events_named("stt-session").empty(); }));
  const std::string last = events_named("stt-session").back();
  EXPECT_NE(last.find(R"("diarizationState":"failed","diarizationErrorCode":"diarization_model_missing")"),
            std::string::npos)
      << last;
  // The detection ended: without raw recording its chunks go, failed or not.
  EXPECT_FALSE(fs::exists(chunks));

  // startMs grows from segment to segment.
  std::int64_t previous = -1;
  for (const std::string& s : events_named("stt-segment")) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(s, m, std::regex(R"re("startMs":([0-9]+))re")));
    EXPECT_GT(std::stoll(m[1]), previous);
    previous = std::stoll(m[1]);
  }
}

TEST_F(LivePipeline, ACaptureThatRunsOutOrFailsEndsTheSession) {
  struct Case {
    const char* name;
    WavCaptureScript script;
    const char* expected;
  };
  WavCaptureScript fails;
  fails.fail_after_blocks = 3;
  WavCaptureScript overrun;
  overrun.overrun_first = true;
  const Case cases[] = {
      {"runs out", {}, "recoverable desktop_audio_interrupted"},
      {"overrun then runs out", overrun, "recoverable desktop_audio_interrupted"},
      {"fails", fails, "failed desktop_audio_capture_failed"},
  };
  for (const Case& c : cases) {
    use_wav(16000, 1, loud_pcm(16000 * 3), 0.0, c.script);
    const std::size_t events_before = events_named("stt-session").size();
    const std::string id = start(start_args());
    ASSERT_TRUE(wait_until([&] { return state_of(id) != "recording -"; })) << c.name;
    EXPECT_EQ(state_of(id), c.expected) << c.name;
    ASSERT_TRUE(wait_until([&] { return threads->running() == 0; }));
    EXPECT_EQ(events_named("stt-session").size(), events_before + 1) << c.name;
    EXPECT_EQ(registered(), 0u);
  }
}

TEST_F(LivePipeline, StartRefusals) {
  struct Case {
    std::string args;
    std::string answer;
    bool creates_row;
  };
  const std::string unavailable_desktop = serialize_app_error(
      AppError{"desktop_audio_output_unavailable", kMessageNativeUnavailable, false, std::nullopt, kRemediationOpenSpeechSettings});
  const Case cases[] = {
      {start_args("system-default", 0), validation_json("speaker_count"), false},
      {start_args("system-default", 11), validation_json("speaker_count"), false},
      {start_args("Desktop-default"), validation_json("input_device"), false},
      {R"({"request":{"projectId":"a/b","locale":"en-US","inputDeviceId":"system-default","rawRecordingEnabled":false,"speakerCount":1}})",
       validation_json("identifier"), false},
      {R"({"request":{"projectId":"nope","locale":"en-US","inputDeviceId":"system-default","rawRecordingEnabled":false,"speakerCount":1}})",
       validation_json("stt_session"), false},
  };
  for (const Case& c : cases) {
    const std::int64_t rows = scalar("SELECT COUNT(*) FROM stt_sessions");
    CallAnswer a = call("start_live_stt", c.args);
    EXPECT_EQ(a.kind, CallAnswer::Kind::error) << c.args;
    EXPECT_EQ(a.json, c.answer) << c.args;
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM stt_sessions"), rows);
  }
  // No default output: the session is "failed", no entry, the (empty) chunk folder stays.
  WavCaptureScript no_desktop;
  no_desktop.has_desktop = false;
  use_wav(16000, 1, loud_pcm(16000), 1.0, no_desktop);
  CallAnswer a = call("start_live_stt", start_args("desktop-default"));
  EXPECT_EQ(a.json, unavailable_desktop);
  const std::string id = *text("SELECT id FROM stt_sessions ORDER BY created_at DESC LIMIT 1");
  EXPECT_EQ(state_of(id), "failed desktop_audio_output_unavailable");
  EXPECT_TRUE(fs::is_directory(data_root() / "cache" / "stt-live" / id));
  EXPECT_EQ(registered(), 0u);
  // A device format we cannot convert, and formats no chunk file may hold: 0 or 33 channels, 4 kHz, 768 kHz.
  WavCaptureScript odd;
  for (auto [format, code] : {std::pair{CaptureFormat{1, 16000, CaptureSampleFormat::other},
                                        "desktop_audio_sample_format_unsupported"},
                              std::pair{CaptureFormat{0, 16000, CaptureSampleFormat::i16}, "desktop_audio_format_invalid"},
                              std::pair{CaptureFormat{33, 16000, CaptureSampleFormat::i16}, "desktop_audio_format_invalid"},
                              std::pair{CaptureFormat{1, 4000, CaptureSampleFormat::i16}, "desktop_audio_format_invalid"},
                              std::pair{CaptureFormat{1, 768000, CaptureSampleFormat::i16}, "desktop_audio_format_invalid"}}) {
    odd.reported_format = format;
    use_wav(16000, 1, loud_pcm(16000), 1.0, odd);
    a = call("start_live_stt", start_args());
    EXPECT_NE(a.json.find(std::string("\"") + code + "\""), std::string::npos) << a.json;
  }
}

TEST_F(LivePipeline, SessionCommandEdgeCases) {
  use_wav(16000, 1, loud_pcm(16000 * 30), 1.0);
  // Speaker counts decide the diarization state; a second session may record beside the first.
  const std::string one = start(start_args("system-default", 1));
  const std::string ten = start(start_args("system-default", 10));
  EXPECT_EQ(*text("SELECT diarization_state FROM stt_sessions WHERE id = ?1", {one}), "disabled");
  EXPECT_EQ(*text("SELECT diarization_state FROM stt_sessions WHERE id = ?1", {ten}), "pending");
  EXPECT_EQ(registered(), 2u);

  // Resume of a recording session, pause of a paused one, switch to the same device.
  EXPECT_EQ(call("resume_live_stt", session_args(one)).json, validation_json("stt_session"));
  ASSERT_EQ(call("pause_live_stt", session_args(one)).kind, CallAnswer::Kind::ok);
  const std::int64_t updated = scalar("SELECT updated_at FROM stt_sessions WHERE id = ?1", {one});
  std::this_thread::sleep_for(3ms);
  ASSERT_EQ(call("pause_live_stt", session_args(one)).kind, CallAnswer::Kind::ok);
  EXPECT_NE(scalar("SELECT updated_at FROM stt_sessions WHERE id = ?1", {one}), updated);
  const std::size_t session_events = events_named("stt-session").size();
  const std::int64_t before_switch = scalar("SELECT updated_at FROM stt_sessions WHERE id = ?1", {one});
  CallAnswer same = call("switch_live_stt_source", switch_args(one, "system-default"));
  ASSERT_EQ(same.kind, CallAnswer::Kind::ok);
  EXPECT_EQ(scalar("SELECT updated_at FROM stt_sessions WHERE id = ?1", {one}), before_switch);
  EXPECT_EQ(events_named("stt-session").size(), session_events);

  // A paused session switches without starting anything and sends one event.
  CallAnswer switched = call("switch_live_stt_source", switch_args(one, "desktop-default"));
  ASSERT_EQ(switched.kind, CallAnswer::Kind::ok) << switched.json;
  EXPECT_NE(switched.json.find(R"("state":"paused","engineId")"), std::string::npos);
  EXPECT_EQ(events_named("stt-session").size(), session_events + 1);
  EXPECT_EQ(registered(), 1u);

  // Switching a recording session restarts its capture on the new device.
  CallAnswer live_switch = call("switch_live_stt_source", switch_args(ten, "desktop-default"));
  ASSERT_EQ(live_switch.kind, CallAnswer::Kind::ok) << live_switch.json;
  EXPECT_NE(live_switch.json.find(R"("state":"recording")"), std::string::npos);
  EXPECT_EQ(registered(), 1u);

  // Cancel keeps "pending"; then every command refuses the cancelled session.
  CallAnswer cancelled = call("cancel_live_stt", session_args(ten));
  EXPECT_NE(cancelled.json.find(R"("state":"cancelled")"), std::string::npos);
  EXPECT_NE(cancelled.json.find(R"("diarizationState":"pending")"), std::string::npos);
  for (const char* command : {"pause_live_stt", "resume_live_stt", "stop_live_stt", "cancel_live_stt"}) {
    EXPECT_EQ(call(command, session_args(ten)).json, validation_json("stt_session")) << command;
  }
  EXPECT_EQ(call("switch_live_stt_source", switch_args(ten, "system-default")).json, validation_json("stt_session"));

  // A recoverable session resumes with its code cleared; pause refuses it.
  exec("UPDATE stt_sessions SET state = 'recoverable', last_error_code = 'recording_interrupted' WHERE id = '" + one + "'");
  EXPECT_EQ(call("pause_live_stt", session_args(one)).json, validation_json("stt_session"));
  CallAnswer resumed = call("resume_live_stt", session_args(one));
  EXPECT_NE(resumed.json.find(R"("state":"recording")"), std::string::npos) << resumed.json;
  EXPECT_NE(resumed.json.find(R"("lastErrorCode":null)"), std::string::npos);

  // Stop of a one-speaker session leaves diarization disabled.
  CallAnswer stopped = call("stop_live_stt", session_args(one));
  EXPECT_NE(stopped.json.find(R"("state":"completed")"), std::string::npos);
  EXPECT_NE(stopped.json.find(R"("diarizationState":"disabled")"), std::string::npos);
}

TEST_F(LivePipeline, ResumeAfterTheModelFileWentLeavesTheSessionPaused) {
  use_wav(16000, 1, loud_pcm(16000 * 30), 1.0);
  const std::string id = start(start_args());
  ASSERT_EQ(call("pause_live_stt", session_args(id)).kind, CallAnswer::Kind::ok);
  fs::remove(engines->model_file);
  CallAnswer a = call("resume_live_stt", session_args(id));
  EXPECT_EQ(a.kind, CallAnswer::Kind::error);
  EXPECT_NE(a.json.find(kCodeWhisperModelNotInstalled), std::string::npos) << a.json;
  // Left paused with the failure's code: what earlier runs captured is still recognised, a later resume may work.
  EXPECT_EQ(state_of(id), std::string("paused ") + kCodeWhisperModelNotInstalled);
  // With the selected model gone, a new start finds no live capability.
  a = call("start_live_stt", start_args());
  EXPECT_NE(a.json.find("offline_locale_not_installed"), std::string::npos) << a.json;
}

TEST_F(LivePipeline, AStopGivesUpOnASlowWorkerAfterFiveSeconds) {
  engines->hold = true;
  use_wav(16000, 1, loud_pcm(16000 * 30), 0.0);
  const std::string id = start(start_args());
  ASSERT_TRUE(wait_until([&] { return !engines->input_sizes().empty(); }));
  // The worker stays held until the stop has answered: the stop gave up waiting for it.
  const auto began = std::chrono::steady_clock::now();
  CallAnswer a = call("stop_live_stt", session_args(id));
  const auto waited = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(a.kind, CallAnswer::Kind::ok);
  EXPECT_GE(waited, 5s);
  // The slow worker's late segment is still stored: the session is completed, not cancelled.
  engines->release();
  ASSERT_TRUE(wait_until([&] { return threads->running() == 0; }));
  EXPECT_GE(scalar("SELECT COUNT(*) FROM transcript_segments WHERE session_id = ?1", {id}), 1);
  EXPECT_EQ(state_of(id), "completed -");
}

// The program's end while the recogniser holds a chunk of a live run: it returns once no thread of the run
// is left, the session is left recording for the next start to mark, every captured chunk stays waiting on
// disk, and no new work starts after it.
TEST_F(LivePipeline, TheEndStopsEveryRunResumablyAndWaitsForItsThreads) {
  engines->hold = true;
  const std::string id = start(start_args());
  ASSERT_TRUE(wait_until([&] { return !engines->input_sizes().empty(); }));
  const fs::path chunks = data_root() / "cache" / "stt-live" / id;
  ASSERT_TRUE(wait_until([&] { return live_chunks_waiting(chunks); }));
  session_work_shutdown(*state);
  // Let go only now: a run still going would recognise the chunk and store its segment.
  engines->release();
  ASSERT_TRUE(wait_until([&] { return threads->running() == 0; }));
  EXPECT_EQ(state_of(id), "recording -");
  EXPECT_TRUE(live_chunks_waiting(chunks));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM transcript_segments WHERE session_id = ?1", {id}), 0);
  EXPECT_FALSE(spawn_session_work(*state, [] {}));
}

// A completed session whose waiting chunks need a model that is gone, as a start finds it: the chunks stay,
// the detection waits "pending" (never over the recognised part only), the workspace says so, and the model
// cannot be removed twice over. With the model back, the next start recognises every chunk and the detection
// ends, taking the raw-off chunks with it.
TEST_F(LivePipeline, ChunksWaitingForAMissingModelStayUntilItIsBack) {
  auto created = create_stt_session(*state->database, project, "live", "en-US", false, 2, engine_id_,
                                    std::string("system-default"));
  ASSERT_TRUE(created.has_value());
  const std::string id = created->id;
  ASSERT_TRUE(set_stt_session_state(*state->database, id, "completed", std::nullopt).has_value());
  const fs::path chunks = data_root() / "cache" / "stt-live" / id;
  fs::create_directories(chunks);
  const std::vector<float> loud(32000, 0.25f);
  for (int i = 0; i < 3; ++i) {
    const std::string name = live_chunk_file_name(2000 * i);
    ASSERT_TRUE(write_wav_chunk(chunks / name, loud, 1, 16000).has_value());
    write_text(chunks / (".taliven-pending-" + name), "");
  }
  const std::string model = read_text(engines->model_file);
  fs::remove(engines->model_file);

  recover_session_work(shell, *state);
  ASSERT_TRUE(wait_until([&] { return threads->running() == 0 && !live_chunks_recognising(*state, id); }));
  EXPECT_EQ(text("SELECT diarization_state FROM stt_sessions WHERE id = ?1", {id}).value_or(""), "pending");
  EXPECT_TRUE(live_chunks_waiting(chunks));
  CallAnswer shown = call("load_stt_workspace", R"({"request":{"projectId":")" + project + R"(","sessionId":")" + id + "\"}}");
  EXPECT_NE(shown.json.find(R"("waitingForModel":true)"), std::string::npos) << shown.json;

  write_text(engines->model_file, model);
  recover_session_work(shell, *state);
  ASSERT_TRUE(wait_until([&] {
    return threads->running() == 0 &&
           text("SELECT diarization_state FROM stt_sessions WHERE id = ?1", {id}).value_or("") == "failed";
  }));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM transcript_segments WHERE session_id = ?1", {id}), 3);
  EXPECT_FALSE(fs::exists(chunks));  // the detection ended (no diarization models here): the chunks went
}

}  // namespace
}  // namespace taliven::testing
