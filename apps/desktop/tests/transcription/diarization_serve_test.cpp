// Speaker diarization over the serve-mode bridge: a generated two-voice espeak-ng conversation imported, or spoken
// into a private PulseAudio daemon's microphone, with two speakers asked for, through the test harness with the
// crafted Whisper model and the hand-set diarization model files (named by --diarization-models) that tell its
// two voices apart; what the page sees through "stt-session", load_stt_workspace and list_transcript_segments.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "infrastructure/diarization/diarization_models_fixture.h"
#include "application/temp_folder.h"
#include "infrastructure/audio/outside_tools.h"
#include "infrastructure/audio/wav_fixtures.h"
#include "infrastructure/whisper/whisper_fixtures.h"
#include "ipc/dispatcher_serve_client.h"
#include "platform/audio_capture/private_pulse.h"
#include "support/wait_until.h"

namespace taliven {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::TempFolder;

// One reference utterance of a generated conversation, in milliseconds.
struct ReferenceTurn {
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  int voice = 0;
};

// The voice that fills most of [start, end), or -1 where nobody speaks.
int main_voice(const std::vector<ReferenceTurn>& reference, std::int64_t start, std::int64_t end) {
  std::map<int, std::int64_t> filled;
  for (const auto& turn : reference) {
    const std::int64_t overlap = std::min(end, turn.end_ms) - std::max(start, turn.start_ms);
    if (overlap > 0) filled[turn.voice] += overlap;
  }
  int best = -1;
  for (const auto& [voice, ms] : filled) {
    if (best < 0 || ms > filled[best]) best = voice;
  }
  return best;
}

// The share of the segments where someone speaks whose speaker label names the voice filling most of them, each
// label standing for the voice it is given most often; two labels for one voice count against it.
double right_voice_share(const json& segments, const std::vector<ReferenceTurn>& reference) {
  std::map<std::string, std::map<int, int>> votes;
  std::vector<std::pair<std::string, int>> judged;
  for (const auto& segment : segments) {
    const int voice = main_voice(reference, segment["startMs"], segment["endMs"]);
    if (voice < 0) continue;
    const std::string label = segment["speakerLabel"].is_string() ? segment["speakerLabel"].get<std::string>() : "";
    judged.emplace_back(label, voice);
    if (!label.empty()) ++votes[label][voice];
  }
  std::map<std::string, int> voice_of;
  std::set<int> taken;
  for (const auto& [label, counts] : votes) {
    const auto best = std::max_element(counts.begin(), counts.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; });
    if (taken.insert(best->first).second) voice_of[label] = best->first;
  }
  std::size_t right = 0;
  for (const auto& [label, voice] : judged) right += voice_of.contains(label) && voice_of[label] == voice;
  return judged.empty() ? 0.0 : static_cast<double>(right) / judged.size();
}

class DiarizationServe : public ::testing::Test {
 protected:
  // A seeded two-voice conversation of about `seconds` (16 kHz mono), `turn_words` words an utterance, and its
  // reference turns.
  std::filesystem::path conversation(int seconds, int seed, int turn_words = 14) {
    const auto wav = folder_.path() / ("conversation-" + std::to_string(seed) + ".wav");
    const auto turns = folder_.path() / ("conversation-" + std::to_string(seed) + ".turns");
    auto run = testing::run_tool({"python3", TALIVEN_SOURCE_DIR "/tools/conversation/make_conversation.py",
                                  "--speakers", "2", "--seed", std::to_string(seed), "--seconds",
                                  std::to_string(seconds), "--turn-words", std::to_string(turn_words),
                                  wav.string(), turns.string()});
    EXPECT_EQ(run.status, 0) << run.output;
    std::ifstream in(turns);
    double start = 0, end = 0;
    int voice = 0;
    reference_.clear();
    while (in >> start >> end >> voice) {
      reference_.push_back({static_cast<std::int64_t>(start * 1000), static_cast<std::int64_t>(end * 1000), voice});
    }
    return wav;
  }

  // The harness with the crafted English Whisper model selected, generated diarization models and the dialog
  // answering `files` in turn.
  void start(const std::vector<std::filesystem::path>& files, std::vector<std::string> extra = {}) {
    extra_ = std::move(extra);
    const auto model = testing::make_whisper_test_model({});
    testing::write_text(folder_.path() / "catalogue.json",
                        testing::serve_stt_catalogue({{"base-en-q5", &model}}).dump());
    testing::write_text(root() / "models" / "stt" / "ggml-base.en-q5_1.bin", model);
    testing::write_text(root() / "models" / "stt" / "active-model", "base-en-q5");
    models_ = testing::write_analytic_models(models_folder());
    testing::write_text(folder_.path() / "diarization.json", testing::serve_diarization_models(models_).dump());
    std::string answers;
    for (const auto& file : files) answers += json(file.string()).dump() + "\n";
    testing::write_text(folder_.path() / "answers.txt", answers);
    launch();
  }
  // The harness (again) on the same data folder and settings.
  void launch() {
    if (events_ >= 0) ::close(events_);
    program_.reset();
    testing::ProgramOptions options;
    options.environment = environment_;
    options.extra_arguments = {"--stt-catalogue",      (folder_.path() / "catalogue.json").string(),
                               "--diarization-models", (folder_.path() / "diarization.json").string(),
                               "--dialog-answers",     (folder_.path() / "answers.txt").string()};
    options.extra_arguments.insert(options.extra_arguments.end(), extra_.begin(), extra_.end());
    program_.reset();  // one program per data folder: the last one ends before the next starts
    program_ = std::make_unique<testing::ServedProgram>(folder_.path() / "xdg", options);
    ASSERT_NE(program_->port(), 0) << program_->banner();
    events_ = testing::open_event_stream(*program_);
    ASSERT_GE(events_, 0);
  }
  void TearDown() override {
    if (events_ >= 0) ::close(events_);
  }

  std::string create_project(const std::string& type) {
    auto answer = program_->post("create_project",
                                 json{{"request", {{"projectType", type}, {"title", "Talk"}, {"locale", "en"}}}}.dump());
    EXPECT_EQ(answer.status, 200) << answer.body;
    return answer.status == 200 ? json::parse(answer.body).value("id", "") : "";
  }
  // The session id of a finished import with `speakers` asked for, or "".
  std::string import(const std::string& project, int speakers) {
    const json body = {{"request", {{"projectId", project}}}, {"locale", "en-US"}, {"speakerCount", speakers}};
    auto answer = program_->post("import_media_for_transcription", body.dump());
    EXPECT_EQ(answer.status, 200) << answer.body;
    return answer.status == 200 ? json::parse(answer.body).value("sessionId", "") : "";
  }
  // The diarization states "stt-session" announced for the session, until one is final.
  std::vector<std::string> diarization_events(const std::string& session) {
    std::vector<std::string> states;
    testing::read_events(
        events_, "stt-session",
        [&](const std::string& data) {
          auto s = json::parse(data);
          if (s["id"] != session) return false;
          states.push_back(s["diarizationState"]);
          return states.back() == "completed" || states.back() == "failed";
        });
    return states;
  }
  json workspace(const std::string& project) {
    auto answer = program_->post("load_stt_workspace", json{{"request", {{"projectId", project}}}}.dump());
    EXPECT_EQ(answer.status, 200) << answer.body;
    return answer.status == 200 ? json::parse(answer.body) : json::object();
  }
  json segments(const std::string& session) {
    auto answer = program_->post("list_transcript_segments",
                                 json{{"request", {{"sessionId", session}, {"limit", 500}}}}.dump());
    EXPECT_EQ(answer.status, 200) << answer.body;
    return answer.status == 200 ? json::parse(answer.body)["items"] : json::array();
  }

  std::filesystem::path root() const { return folder_.path() / "xdg" / "com.brimcote.taliven" / "TalivenData"; }
  std::filesystem::path models_folder() const { return folder_.path() / "diarization"; }

  // Starts a live session of the project with two speakers asked for; its id, or "".
  std::string start_live(const std::string& project, bool raw_recording) {
    auto started = program_->post("start_live_stt", json{{"request",
                                                          {{"projectId", project},
                                                           {"locale", "en-US"},
                                                           {"inputDeviceId", "system-default"},
                                                           {"rawRecordingEnabled", raw_recording},
                                                           {"speakerCount", 2}}}}
                                                        .dump());
    EXPECT_EQ(started.status, 200) << started.body;
    return started.status == 200 ? json::parse(started.body).value("id", "") : "";
  }
  // Stops the live session once `heard` holds for one of its segments; the stop's answer. The real engine on a
  // loaded machine can fall well behind the audio (the capture's channel holds a minute): it is waited for.
  json stop_live_when(const std::string& id, const std::function<bool(const json&)>& heard) {
    bool reached = false;
    testing::read_events(
        events_, "stt-segment",
        [&](const std::string& data) {
          const json segment = json::parse(data);
          return reached = segment["sessionId"] == id && heard(segment);
        });
    EXPECT_TRUE(reached);
    auto stopped = program_->post("stop_live_stt", json{{"request", {{"sessionId", id}}}}.dump());
    EXPECT_EQ(stopped.status, 200) << stopped.body;
    return stopped.status == 200 ? json::parse(stopped.body) : json::object();
  }
  // A live session of the project recorded from the harness's WAV capture until `segments` chunks were
  // recognised, then stopped; the stop's answer.
  json record_live(const std::string& project, bool raw_recording, std::size_t segments) {
    const std::string id = start_live(project, raw_recording);
    std::size_t heard = 0;
    return id.empty() ? json::object() : stop_live_when(id, [&](const json&) { return ++heard == segments; });
  }
  // Where a live session's chunks lie: its project's recordings with raw recording, else the cache.
  std::filesystem::path chunk_folder(const json& session) const {
    const std::string id = session["id"];
    return session["rawRecordingEnabled"] ? root() / "projects" / session["projectId"].get<std::string>() / "recordings" / id
                                          : root() / "cache" / "stt-live" / id;
  }

  TempFolder folder_;
  std::vector<std::pair<std::string, std::optional<std::string>>> environment_;
  std::vector<std::string> extra_;
  std::unique_ptr<testing::ServedProgram> program_;
  int events_ = -1;
  DiarizationModels models_;
  std::vector<ReferenceTurn> reference_;
};

// The import on the paths a user's processor may take: as this one runs, and capped at AVX2 and at the plain loops.
class DiarizationServeOnPath : public DiarizationServe, public ::testing::WithParamInterface<const char*> {};

TEST_P(DiarizationServeOnPath, ImportOfTwoVoicesIsLabelledBySpeaker) {
  // Utterances of about 8 s: each crafted segment ([0, 1] s and [30, 31] s) lies seconds inside one voice's
  // utterance, so no turn edge a frame early or late can move a label.
  const auto wav = conversation(36, 3, 24);
  std::vector<std::string> cap;
  if (*GetParam() != '\0') cap = {"--isa-cap", GetParam()};
  start({wav}, cap);
  const std::string project = create_project("stt_import");
  const std::string session = import(project, 2);
  ASSERT_FALSE(session.empty());
  EXPECT_EQ(diarization_events(session), (std::vector<std::string>{"running", "completed"}));

  const json shown = workspace(project)["session"];
  EXPECT_EQ(shown["id"], session);
  EXPECT_EQ(shown["state"], "completed");
  EXPECT_EQ(shown["diarizationState"], "completed");
  EXPECT_EQ(shown["requestedSpeakerCount"], 2);
  // The crafted model answers one segment at the start of each 30 s of speech: here one in each voice.
  const json items = segments(session);
  ASSERT_EQ(items.size(), 2u) << items.dump();
  EXPECT_EQ(shown["detectedSpeakerCount"], 2);
  EXPECT_EQ(items[0]["speakerLabel"], "Speaker 1");
  EXPECT_EQ(items[1]["speakerLabel"], "Speaker 2");
  EXPECT_EQ(right_voice_share(items, reference_), 1.0) << items.dump();
  EXPECT_EQ(workspace(project)["segments"], items);
}

INSTANTIATE_TEST_SUITE_P(Paths, DiarizationServeOnPath, ::testing::Values("", "avx2", "portable"),
                         [](const auto& info) { return *info.param ? std::string(info.param) : std::string("Probed"); });

TEST_F(DiarizationServe, ModelFileFaultsFailOnlyTheDiarization) {
  // The run stops at the model check: any speech will do.
  const auto wav = folder_.path() / "speech.wav";
  ASSERT_TRUE(testing::speak_wav(wav, "Two people were meant to be speaking here."));
  start({wav, wav});
  struct Case {
    const char* fault;
    std::function<void()> damage;
    const char* code;
  };
  const auto segmentation = models_folder() / models_.segmentation.name;
  const auto embedding = models_folder() / models_.embedding.name;
  const std::vector<Case> cases = {
      {"the segmentation file one byte short",
       [&] { std::filesystem::resize_file(segmentation, models_.segmentation.size - 1); },
       "diarization_model_missing"},
      {"one byte of the embedding file changed",
       [&] {
         testing::write_analytic_models(models_folder());  // both files as they were
         std::fstream file(embedding, std::ios::in | std::ios::out | std::ios::binary);
         file.seekg(static_cast<std::streamoff>(models_.embedding.size / 2));
         const char byte = static_cast<char>(file.get() ^ 0x01);
         file.seekp(static_cast<std::streamoff>(models_.embedding.size / 2));
         file.put(byte);
       },
       "diarization_model_invalid"},
  };
  const std::string project = create_project("stt_import");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    c.damage();
    const std::string session = import(project, 2);
    ASSERT_FALSE(session.empty());
    EXPECT_EQ(diarization_events(session), (std::vector<std::string>{"running", "failed"}));
    const json shown = workspace(project)["session"];
    EXPECT_EQ(shown["state"], "completed");
    EXPECT_EQ(shown["diarizationState"], "failed");
    EXPECT_EQ(shown["diarizationErrorCode"], c.code);
    EXPECT_EQ(shown["detectedSpeakerCount"], 0);
    for (const auto& item : segments(session)) EXPECT_TRUE(item["speakerLabel"].is_null()) << item.dump();
  }
}

TEST_F(DiarizationServe, KilledWhileDiarizingIsShownInterruptedAfterARestart) {
  const auto wav = conversation(36, 3);  // long enough that the run is still going when the kill comes
  start({wav});
  const std::string project = create_project("stt_import");
  const json body = {{"request", {{"projectId", project}}}, {"locale", "en-US"}, {"speakerCount", 2}};
  std::thread importing([&] { program_->post("import_media_for_transcription", body.dump()); });
  std::string session;
  testing::read_events(
      events_, "stt-session",
      [&](const std::string& data) {
        auto s = json::parse(data);
        if (s["diarizationState"] != "running") return false;
        session = s["id"];
        return true;
      });
  // The kill also ends the import's request when no run was seen, so the thread is joined before any failure.
  ASSERT_EQ(::kill(program_->pid(), SIGKILL), 0);
  importing.join();
  ASSERT_FALSE(session.empty()) << "no diarization run was seen";

  launch();
  const json shown = workspace(project)["session"];
  EXPECT_EQ(shown["id"], session);
  EXPECT_EQ(shown["diarizationState"], "failed");
  EXPECT_EQ(shown["diarizationErrorCode"], "app_interrupted");
  EXPECT_EQ(shown["detectedSpeakerCount"], 0);
}

// The live path end to end: the conversation written once, at its own pace, into the private daemon's
// microphone FIFO; the crafted Whisper model answers one segment at the start of each 2 s chunk, and the stop
// hands the chunk folder to the diarization task.
TEST_F(DiarizationServe, LiveTwoVoicesAreLabelledBySpeaker) {
  ::signal(SIGPIPE, SIG_IGN);  // the FIFO's reader may go away before the feeder stops
  std::unique_ptr<testing::PrivatePulse> pulse;
  if (auto reason = testing::private_pulse_skip_reason(pulse, folder_.path() / "pulse")) GTEST_SKIP() << *reason;
  environment_ = pulse->client_environment();
  const auto wav = conversation(40, 6);
  start({});
  const std::string project = create_project("stt_live");
  const auto bytes = testing::read_bytes(wav);
  ASSERT_GT(bytes.size(), 44u);
  const std::string pcm(bytes.begin() + 44, bytes.end());
  // Chunks are recognised in order: the stop waits for the one holding the last second of speech. Every chunk
  // up to it has speech in it (the turns are less than a second apart).
  std::int64_t speech_end = 0;
  for (const auto& turn : reference_) speech_end = std::max(speech_end, turn.end_ms);
  const std::int64_t last_chunk = (speech_end - 1000) / 2000 * 2000;
  const auto chunks = static_cast<std::size_t>(last_chunk / 2000 + 1);

  const std::string id = start_live(project, false);
  ASSERT_FALSE(id.empty());
  // Started after the capture: the session's timeline is the conversation's own.
  testing::FifoFeeder feeder(pulse->fifo(), pcm, testing::FifoFeeder::Mode::once);
  const json stopped = stop_live_when(id, [&](const json& segment) { return segment["startMs"] >= last_chunk; });
  ASSERT_TRUE(stopped.contains("id")) << stopped.dump();
  EXPECT_EQ(stopped["state"], "completed");
  EXPECT_EQ(stopped["diarizationState"], "running");
  EXPECT_EQ(diarization_events(id), (std::vector<std::string>{"completed"}));

  const json shown = workspace(project)["session"];
  EXPECT_EQ(shown["diarizationState"], "completed");
  EXPECT_EQ(shown["detectedSpeakerCount"], 2);
  const json items = segments(id);
  ASSERT_GE(items.size(), chunks);
  for (const auto& item : items) EXPECT_EQ(item["editedText"], "w1000 w2000 w3000") << item.dump();
  EXPECT_GE(right_voice_share(items, reference_), 0.9) << items.dump();
  EXPECT_EQ(workspace(project)["segments"], items);
  EXPECT_FALSE(std::filesystem::exists(chunk_folder(stopped)));  // recorded without raw recording
}

TEST_F(DiarizationServe, LiveChunkFolderStaysWithRawRecordingAndGoesAfterAFailureWithout) {
  const auto wav = conversation(12, 4);
  start({}, {"--stt-echo-recognizer", "--capture-wav", wav.string(), "--capture-speed", "8"});
  struct Case {
    const char* name;
    bool raw_recording;
    bool truncate_model;
    const char* state;
    const char* code;
  };
  const Case cases[] = {
      {"raw recording on", true, false, "completed", nullptr},
      {"a model file one byte short", false, true, "failed", "diarization_model_missing"},
  };
  const std::string project = create_project("stt_live");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.truncate_model) {
      std::filesystem::resize_file(models_folder() / models_.segmentation.name, models_.segmentation.size - 1);
    }
    const json stopped = record_live(project, c.raw_recording, 4);
    ASSERT_TRUE(stopped.contains("id")) << stopped.dump();
    const std::string session = stopped["id"];
    EXPECT_EQ(diarization_events(session), (std::vector<std::string>{c.state}));
    const json shown = workspace(project)["session"];
    EXPECT_EQ(shown["diarizationState"], c.state);
    EXPECT_EQ(shown["diarizationErrorCode"], c.code ? json(c.code) : json());
    std::size_t chunks = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(chunk_folder(stopped), ec)) {
      chunks += entry.path().filename().string().starts_with("desktop-");
    }
    // Without raw recording the chunks were kept for the detection only: it ended, failed or not, and they went.
    if (c.raw_recording) {
      EXPECT_GE(chunks, 4u);
    } else {
      EXPECT_FALSE(std::filesystem::exists(chunk_folder(stopped)));
    }
  }
}

// Two speakers asked for and a recogniser that lags: the speakers are found once every chunk captured before the
// stop is recognised, whatever came between (a resume, a kill after the stop), so every segment has one; without
// raw recording the chunk folder goes once they are stored.
TEST_F(DiarizationServe, ALaggingCatchUpIsLabelledWhole) {
  const auto wav = conversation(12, 4);
  enum class Act { stop, resume, kill_after_stop };
  struct Case {
    const char* name;
    Act act;
    bool raw;
  };
  const Case cases[] = {
      {"stopped", Act::stop, false},
      {"stopped, raw recording", Act::stop, true},
      {"resumed", Act::resume, false},
      {"killed after the stop", Act::kill_after_stop, false},
      {"killed after the stop, raw recording", Act::kill_after_stop, true},
  };
  std::string project;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const auto hold = folder_.path() / ("hold-" + std::to_string(i));
    std::filesystem::create_directories(hold);
    start({}, {"--stt-echo-recognizer", "--stt-echo-hold", hold.string(), "--capture-wav", wav.string(),
               "--capture-speed", "8"});
    if (project.empty()) project = create_project("stt_live");
    const std::string id = start_live(project, c.raw);
    ASSERT_FALSE(id.empty());
    const json session = {{"id", id}, {"projectId", project}, {"rawRecordingEnabled", c.raw}};
    auto waiting = [&] {
      std::size_t n = 0;
      std::error_code ec;
      for (const auto& e : std::filesystem::directory_iterator(chunk_folder(session), ec)) {
        n += e.path().filename().string().starts_with(".taliven-pending-");
      }
      return n;
    };
    ASSERT_TRUE(wait_until([&] { return waiting() == 6; }));
    std::size_t captured = 6;
    if (c.act == Act::resume) {
      ASSERT_EQ(program_->post("pause_live_stt", json{{"request", {{"sessionId", id}}}}.dump()).status, 200);
      ASSERT_EQ(program_->post("resume_live_stt", json{{"request", {{"sessionId", id}}}}.dump()).status, 200);
      captured = 12;  // the capture plays the conversation again
      ASSERT_TRUE(wait_until([&] { return waiting() == captured; }));
    }
    auto stopped = program_->post("stop_live_stt", json{{"request", {{"sessionId", id}}}}.dump());
    ASSERT_EQ(stopped.status, 200) << stopped.body;
    EXPECT_EQ(json::parse(stopped.body)["diarizationState"], "running");
    if (c.act == Act::kill_after_stop) {
      testing::write_text(hold / "1", "");
      ASSERT_TRUE(wait_until([&] { return waiting() == captured - 1; }));
      ::kill(program_->pid(), SIGKILL);
      ASSERT_NE(program_->wait_exit(1min), -1);
      program_.reset();
      launch();
    }
    for (std::size_t window = 1; window <= captured + 1; ++window) testing::write_text(hold / std::to_string(window), "");
    const auto states = diarization_events(id);
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back(), "completed");
    const json items = segments(id);
    ASSERT_EQ(items.size(), captured) << items.dump();
    for (const auto& item : items) EXPECT_TRUE(item["speakerLabel"].is_string()) << item.dump();
    EXPECT_EQ(std::filesystem::exists(chunk_folder(session)), c.raw);
  }
}

}  // namespace
}  // namespace taliven
