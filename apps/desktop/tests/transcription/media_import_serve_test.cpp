// The import over the serve-mode bridge with the crafted synthetic Whisper model selected: an espeak-ng
// recording recognised and stored end to end, diarization asked for without model files, and a two-hour
// recording whose import keeps the program's peak resident size bounded.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <cmath>
#include <fstream>
#include <regex>
#include <signal.h>
#include <thread>

#include "infrastructure/audio/wav_fixtures.h"
#include "transcription_serve_fixture.h"

namespace taliven {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The peak resident size of a process in KiB (VmHWM), or 0.
std::uint64_t peak_resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6));
  }
  return 0;
}

using MediaImportServe = testing::TranscriptionServe;

// A FIFO, a socket and a device picked as recordings are refused at once, and each frees the import for the
// next; a well-formed project id that names no project copies nothing; a real recording then imports.
TEST_F(MediaImportServe, SpecialFilesAndUnknownProjectsAreRefusedWithoutLeftovers) {
  const auto fifo = folder_.path() / "fifo.wav";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto socket_path = folder_.path() / "socket.wav";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(socket_path.string().size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, socket_path.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const auto wav = testing::write_bytes(folder_.path() / "tone.wav",
                                        testing::wav_pcm16(1, 16000, testing::tone16(16000, 440.0, 0.3, 1)));
  start({fifo, socket_path, std::filesystem::path("/dev/zero"), wav, wav});

  for (const char* picked : {"fifo", "socket", "device"}) {
    auto refused = call("import_media_for_transcription",
                        {{"request", {{"projectId", project_}}}, {"locale", "en-US"}, {"speakerCount", 1}});
    EXPECT_EQ(refused.status, 400) << picked;
    EXPECT_NE(refused.body.find("\"media_invalid_or_corrupt\""), std::string::npos) << picked << ": " << refused.body;
  }
  const std::string unknown = new_uuid_v4();
  auto missing = call("import_media_for_transcription",
                      {{"request", {{"projectId", unknown}}}, {"locale", "en-US"}, {"speakerCount", 1}});
  EXPECT_EQ(missing.body, testing::validation_json("stt_session"));
  EXPECT_FALSE(std::filesystem::exists(root() / "projects" / unknown));
  EXPECT_EQ(import(1).status, 200);
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_assets"), 1);
  ::close(listener);
}

TEST_F(MediaImportServe, EspeakRecordingIsRecognisedAndStored) {
  const auto wav = folder_.path() / "speech.wav";
  ASSERT_TRUE(testing::speak_wav(wav, "An imported recording of a short phrase."));
  // 10 s of 48 kHz stereo: a data chunk of 1,920,000 bytes.
  const auto stereo = testing::write_bytes(folder_.path() / "stereo.wav",
                                           testing::wav_pcm16(2, 48000, testing::tone16(480000, 440.0, 0.3, 2)));
  start({wav, stereo, wav});
  const int events = testing::open_event_stream(*program_);
  ASSERT_GE(events, 0);

  auto answer = import(1);
  ASSERT_EQ(answer.status, 200) << answer.body;
  auto summary = json::parse(answer.body);
  const std::string session = summary["sessionId"];
  const auto wav_size = std::filesystem::file_size(wav);
  EXPECT_EQ(answer.body, R"({"sessionId":")" + session + R"(","fileName":"speech.wav","container":"WAVE",)" +
                             R"("codec":"PCM","durationMs":)" + std::to_string(summary["durationMs"].get<int>()) +
                             R"(,"sampleRate":22050,"channels":1,"byteSize":)" + std::to_string(wav_size) +
                             R"(,"segmentCount":1})");
  EXPECT_NEAR(summary["durationMs"].get<double>(), (wav_size - 44) / 44.1, 1.0);

  EXPECT_EQ(db("SELECT state || ' ' || engine_id FROM stt_sessions WHERE id = '" + session + "'"),
            "completed whisper.cpp:base-en-q5");
  // The crafted model's one segment for any speech up to 30 s.
  EXPECT_EQ(db("SELECT group_concat(edited_text || '@' || start_ms || '-' || end_ms, '|') FROM transcript_segments"),
            "w1000 w2000 w3000@0-1000");
  const std::string relative = db("SELECT relative_path FROM media_assets");
  EXPECT_TRUE(std::regex_match(relative, std::regex("projects/" + project_ + "/source/[0-9a-f-]{36}\\.wav")))
      << relative;
  auto sum = testing::run_tool({"sha256sum", (root() / relative).string()});
  ASSERT_EQ(sum.status, 0);
  EXPECT_EQ(sum.output.substr(0, 64), db("SELECT sha256 FROM media_assets"));
  EXPECT_EQ(testing::read_text(root() / "projects" / project_ / "recovery" / session / "manifest.json"),
            "{\n  \"version\": 1,\n  \"sessionId\": \"" + session + "\",\n  \"projectId\": \"" + project_ +
                "\",\n  \"locale\": \"en-US\",\n  \"state\": \"completed\",\n  \"committedSegments\": 1,\n  \"updatedAt\": " +
                db("SELECT updated_at FROM stt_sessions WHERE id = '" + session + "'") + "\n}");
  EXPECT_EQ(db("SELECT recovery_manifest_path FROM stt_sessions WHERE id = '" + session + "'"),
            "projects/" + project_ + "/recovery/" + session + "/manifest.json");

  answer = import(1);
  ASSERT_EQ(answer.status, 200) << answer.body;
  const std::string stereo_session = json::parse(answer.body)["sessionId"];
  EXPECT_EQ(answer.body, R"({"sessionId":")" + stereo_session + R"(","fileName":"stereo.wav","container":"WAVE",)" +
                             R"("codec":"PCM","durationMs":10000,"sampleRate":48000,"channels":2,"byteSize":)" +
                             std::to_string(std::filesystem::file_size(stereo)) + R"(,"segmentCount":1})");

  // Two speakers without diarization model files: the run fails, the import completes.
  answer = import(2);
  ASSERT_EQ(answer.status, 200) << answer.body;
  const std::string second = json::parse(answer.body)["sessionId"];
  auto sessions = testing::read_events(
      events, "stt-session",
      [&](const std::string& d) { return d.find(second) != std::string::npos && d.find("\"failed\"") != std::string::npos; });
  ::close(events);
  std::vector<std::string> states;
  for (const auto& data : sessions) {
    auto s = json::parse(data);
    if (s["id"] == second) states.push_back(s["diarizationState"]);
  }
  EXPECT_EQ(states, (std::vector<std::string>{"running", "failed"}));
  EXPECT_EQ(db("SELECT state || ' ' || diarization_state || ' ' || ifnull(diarization_error_code, '') FROM "
               "stt_sessions WHERE id = '" + second + "'"),
            "completed failed diarization_model_missing");
}

TEST_F(MediaImportServe, TwoHourRecordingKeepsPeakResidentSizeBounded) {
  // 2 h of 16 kHz mono, silent but for a tone in its last 20 s (a sparse file on disk): every window is read
  // and gated, and only the short last one (cuts fall 5 s before each 600 s end in silence) reaches whisper.cpp.
  constexpr std::uint64_t kSamples = 2ULL * 3600 * 16000;
  const auto wav = folder_.path() / "long.wav";
  {
    std::vector<std::int16_t> ending(20 * 16000);
    for (std::size_t i = 0; i < ending.size(); ++i) ending[i] = static_cast<std::int16_t>(6000 * std::sin(i * 0.07));
    auto head = testing::wav_pcm16(1, 16000, {});
    const std::uint32_t data_bytes = static_cast<std::uint32_t>(kSamples * 2);
    const std::uint32_t riff_bytes = data_bytes + 36;
    std::memcpy(head.data() + 4, &riff_bytes, 4);
    std::memcpy(head.data() + 40, &data_bytes, 4);
    const auto tone = testing::pcm16_data(ending);
    int fd = ::open(wav.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
    ASSERT_EQ(::pwrite(fd, tone.data(), tone.size(), 44 + kSamples * 2 - tone.size()),
              static_cast<ssize_t>(tone.size()));
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(44 + kSamples * 2)), 0);
    ::close(fd);
  }
  // The CPU road on any machine: only the software Vulkan driver visible and its device not named, so a GPU's
  // driver never adds its memory to the figure.
  testing::ScopedEnvironment cpu_only;
  for (const char* name : {"VK_DRIVER_FILES", "VK_ICD_FILENAMES"}) cpu_only.set(name, testing::kLavapipeDriverFile);
  cpu_only.set("GGML_VK_VISIBLE_DEVICES", std::nullopt);
  start({wav});
  auto answer = import(1);
  ASSERT_EQ(answer.status, 200) << answer.body;
  auto summary = json::parse(answer.body);
  EXPECT_EQ(summary["durationMs"], 7'200'000);
  EXPECT_GE(summary["segmentCount"].get<int>(), 1);
  // The last window's segments lie on the file's time line.
  const std::string first = db("SELECT min(start_ms) FROM transcript_segments");
  ASSERT_FALSE(first.empty());
  EXPECT_GE(std::stoll(first), 7'140'000);
  const std::uint64_t peak = peak_resident_kib(program_->pid());
  EXPECT_GT(peak, 0u);
  EXPECT_LT(peak, 150u * 1024) << "peak resident size " << peak << " KiB";
}

// The names in the project's "source" folder, sorted.
std::vector<std::string> source_names(const std::filesystem::path& source) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(source, ec)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// An import ended by SIGKILL at each of its stages: the next start removes the copy that no media record names,
// and keeps a recorded copy and every other file.
TEST_F(MediaImportServe, AnImportKilledAtAnyStageLeavesNoUnrecordedCopyAfterTheNextStart) {
  const auto wav = testing::write_bytes(folder_.path() / "tone.wav",
                                        testing::wav_pcm16(1, 16000, testing::tone16(16000 * 100, 440.0, 0.3, 1)));
  start({wav}, {"--stt-echo-recognizer"});
  ASSERT_EQ(import(1).status, 200);
  const std::string kept = std::filesystem::path(db("SELECT relative_path FROM media_assets")).filename();
  const auto source = root() / "projects" / project_ / "source";
  testing::write_text(source / "notes.txt", "the user's own file");
  const std::vector<std::string> survivors = source_names(source);

  struct Case {
    const char* stage;
    std::vector<std::string> extra;  // how the harness ends there
    bool kill_when_copied;           // else a crash point ends it
  };
  const std::vector<Case> cases = {
      {"copy", {"--file-system-fault", "kill-step:import.copy"}, false},
      {"digest", {"--file-system-fault", "kill-step:import.digest"}, false},
      {"named", {"--file-system-fault", "kill-step:import.copied"}, false},
      {"recognition", {"--stt-echo-delay-ms", "600000"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stage);
    std::vector<std::string> extra = {"--stt-echo-recognizer"};
    extra.insert(extra.end(), c.extra.begin(), c.extra.end());
    start({wav}, extra);
    std::thread importing([this] { (void)import(1); });
    if (c.kill_when_copied) {
      // The copy under its final name: hashed, and now being recognised.
      ASSERT_TRUE(wait_until([&] {
        for (const std::string& name : source_names(source)) {
          if (!name.starts_with(".") && std::find(survivors.begin(), survivors.end(), name) == survivors.end()) return true;
        }
        return false;
      }));
      ::kill(program_->pid(), SIGKILL);
    }
    importing.join();
    EXPECT_NE(program_->wait_exit(std::chrono::minutes(1)), -1);
    EXPECT_GT(source_names(source).size(), survivors.size());  // what the crash left
    start({});
    EXPECT_EQ(source_names(source), survivors);
    EXPECT_EQ(count("SELECT COUNT(*) FROM media_assets"), 1);
  }
  EXPECT_NE(std::find(survivors.begin(), survivors.end(), kept), survivors.end());
}

// An import into a project of its own ended by SIGKILL at each of its points: after the next start every
// folder under projects/ is named by a project row. A folder no row names that holds a file stays as it is.
TEST_F(MediaImportServe, AnImportIntoAProjectOfItsOwnKilledAnywhereLeavesNoFolderWithoutItsRow) {
  const auto wav = testing::write_bytes(folder_.path() / "tone.wav",
                                        testing::wav_pcm16(1, 16000, testing::tone16(16000 * 100, 440.0, 0.3, 1)));
  start({wav}, {"--stt-echo-recognizer"});
  const auto projects = root() / "projects";
  const std::string unnamed = new_uuid_v4();
  testing::write_text(projects / unnamed / "recordings" / "take.txt", "the user's own file");
  std::filesystem::create_directories(projects / unnamed / "source");
  const auto new_folders = [&] {
    std::vector<std::string> names;
    for (const std::string& name : source_names(projects)) {
      if (name != project_ && name != unnamed) names.push_back(name);
    }
    return names;
  };

  struct Case {
    const char* point;
    std::vector<std::string> extra;  // how the harness ends there
    bool kill_when_copied;           // else a crash point ends it
    std::int64_t projects_after;     // rows: the fixture's project, and the import's when it was stored
  };
  const std::vector<Case> cases = {
      {"copy", {"--file-system-fault", "kill-step:import.copy"}, false, 1},
      {"digest", {"--file-system-fault", "kill-step:import.digest"}, false, 1},
      {"named", {"--file-system-fault", "kill-step:import.copied"}, false, 1},
      {"recognition", {"--stt-echo-delay-ms", "600000"}, true, 1},
      // Last: the project it stored stays, with its folder.
      {"project stored", {"--file-system-fault", "kill-step:import.project-stored"}, false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.point);
    std::vector<std::string> extra = {"--stt-echo-recognizer"};
    extra.insert(extra.end(), c.extra.begin(), c.extra.end());
    start({wav}, extra);
    std::thread importing([this] {
      (void)call("import_media_for_transcription", {{"projectTitle", "Own"}, {"locale", "en-US"}, {"speakerCount", 1}});
    });
    if (c.kill_when_copied) {
      // The copy under its final name: hashed, and now being recognised.
      ASSERT_TRUE(wait_until([&] {
        for (const std::string& id : new_folders()) {
          for (const std::string& name : source_names(projects / id / "source")) {
            if (!name.starts_with(".")) return true;
          }
        }
        return false;
      }));
      ::kill(program_->pid(), SIGKILL);
    }
    importing.join();
    EXPECT_NE(program_->wait_exit(std::chrono::minutes(1)), -1);
    EXPECT_EQ(new_folders().size(), 1U);  // what the crash left
    start({});
    EXPECT_EQ(count("SELECT COUNT(*) FROM projects"), c.projects_after);
    for (const std::string& id : new_folders()) {
      EXPECT_EQ(count("SELECT COUNT(*) FROM projects WHERE id = '" + id + "'"), 1) << id;
      EXPECT_TRUE(source_names(projects / id / "source").empty()) << id;  // no media row names a copy
    }
    EXPECT_EQ(source_names(projects / unnamed), (std::vector<std::string>{"recordings"}));
    EXPECT_EQ(source_names(projects / unnamed / "recordings"), (std::vector<std::string>{"take.txt"}));
  }
}

}  // namespace
}  // namespace taliven
