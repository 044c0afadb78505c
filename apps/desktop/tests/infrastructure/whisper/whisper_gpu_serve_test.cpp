// The GPU road end to end: the serve harness started with Mesa's software Vulkan device named, a live
// microphone session (a private PulseAudio daemon, espeak-ng speech through a FIFO) and an import at once, each
// on its own model and state; and without the device named, an import that leaves no Vulkan library mapped in
// the program. The harness is its own process, so a fault of the software driver fails this test alone; the
// device that ran is printed. Skipped, with the reason, where no software device or no PulseAudio daemon is here.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>

#include "application/temp_folder.h"
#include "infrastructure/audio/wav_fixtures.h"
#include "infrastructure/whisper/whisper.h"
#include "infrastructure/whisper/whisper_fixtures.h"
#include "ipc/dispatcher_serve_client.h"
#include "platform/audio_capture/private_pulse.h"
#include "support/wait_until.h"
#include "transcription/transcription_serve_fixture.h"

namespace taliven {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Whether the process has a file mapped whose path holds the text.
bool maps_file_with(pid_t pid, const std::string& text) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

fs::path shader_cache() { return fs::path(TALIVEN_BINARY_PATH).parent_path() / "mesa-shader-cache"; }

class WhisperGpuServe : public ::testing::Test {
 protected:
  // The harness with the crafted model selected and the dialog answering `wav`; the software device named when
  // asked, else only its driver visible, as on a machine without a GPU.
  void start(bool name_device, const fs::path& wav,
             const std::vector<std::pair<std::string, std::optional<std::string>>>& env) {
    const auto models = root() / "models" / "stt";
    const auto model = testing::make_whisper_test_model({});
    testing::write_text(folder_.path() / "catalogue.json",
                        testing::serve_stt_catalogue({{"base-en-q5", &model}}).dump());
    testing::write_binary(models / "ggml-base.en-q5_1.bin", model);
    testing::write_text(models / "active-model", "base-en-q5");
    testing::write_text(folder_.path() / "answers.txt", json(wav.string()).dump() + "\n");
    testing::ProgramOptions options;
    options.extra_arguments = {"--stt-catalogue", (folder_.path() / "catalogue.json").string(), "--dialog-answers",
                               (folder_.path() / "answers.txt").string()};
    for (const auto& [name, value] : testing::software_vulkan_environment(shader_cache())) {
      if (name_device || name != "GGML_VK_VISIBLE_DEVICES") options.environment.emplace_back(name, value);
    }
    if (!name_device) options.environment.emplace_back("GGML_VK_VISIBLE_DEVICES", std::nullopt);
    options.environment.emplace_back(kWhisperForceCpuVariable, std::nullopt);
    options.environment.insert(options.environment.end(), env.begin(), env.end());
    program_ = std::make_unique<testing::ServedProgram>(folder_.path() / "xdg", options);
    ASSERT_NE(program_->port(), 0) << program_->banner();
  }

  json call(const std::string& command, const json& body) {
    auto result = program_->post(command, body.dump());
    EXPECT_EQ(result.status, 200) << command << " " << result.body;
    return json::parse(result.body, nullptr, false);
  }
  std::string project(const char* type) {
    return call("create_project", {{"request", {{"projectType", type}, {"title", type}, {"locale", "en-US"}}}})["id"];
  }
  json import(const std::string& project_id) {
    return call("import_media_for_transcription",
                {{"request", {{"projectId", project_id}}}, {"locale", "en-US"}, {"speakerCount", 1}});
  }
  std::string db(const std::string& sql) const { return testing::query_text(root() / "taliven.sqlite3", sql); }
  fs::path root() const { return folder_.path() / "xdg" / "com.brimcote.taliven" / "TalivenData"; }

  testing::TempFolder folder_;
  std::unique_ptr<testing::ServedProgram> program_;
};

TEST_F(WhisperGpuServe, LiveSessionAndImportAtOnceOnTheSoftwareDevice) {
  std::vector<std::string> devices;
  {
    // The probe as the harness will run it, the device named; asked from here, no driver is mapped here.
    testing::ScopedEnvironment environment;
    for (const auto& [name, value] : testing::software_vulkan_environment(shader_cache())) environment.set(name, value);
    devices = probe_whisper_vulkan_devices();
  }
  if (devices.empty()) GTEST_SKIP() << "no software Vulkan device here (the Vulkan backend and lavapipe)";
  std::cout << "Vulkan device: " << devices.front() << std::endl;
  ::signal(SIGPIPE, SIG_IGN);  // the FIFO's reader goes away when its source is unloaded
  std::unique_ptr<testing::PrivatePulse> pulse;
  if (auto reason = testing::private_pulse_skip_reason(pulse, folder_.path() / "pulse")) GTEST_SKIP() << *reason;

  // An implicit layer installed for the user: the harness's start-up rule keeps it out of both recognitions.
  testing::install_implicit_vulkan_layer(folder_.path() / "xdg", TALIVEN_STRAY_MODULE_PATH);
  const auto marker = folder_.path() / "layer-loaded";
  const auto wav = folder_.path() / "speech.wav";
  ASSERT_TRUE(testing::speak_wav(wav, "An imported recording while the microphone records."));
  auto env = pulse->client_environment();
  env.emplace_back("TALIVEN_STRAY_MODULE_MARKER", marker.string());
  start(true, wav, env);
  const std::string live_project = project("stt_live"), import_project = project("stt_import");
  call("select_stt_model", {{"request", {{"modelId", "base-en-q5"}}}});
  const int events = testing::open_event_stream(*program_);
  ASSERT_GE(events, 0);

  const std::string speak = "espeak-ng --stdout " + testing::shell_quote("Live speech on the graphics device, again.");
  const std::string pcm =
      testing::run_capture(speak + " | sox -t wav - -t raw -r 16000 -c 1 -e signed-integer -b 16 - 2>/dev/null").second;
  ASSERT_GT(pcm.size(), 32000u);
  testing::FifoFeeder feeder(pulse->fifo(), pcm);
  json live = call("start_live_stt", {{"request",
                                       {{"projectId", live_project},
                                        {"locale", "en-US"},
                                        {"inputDeviceId", "system-default"},
                                        {"rawRecordingEnabled", false},
                                        {"speakerCount", 1}}}});
  const std::string live_id = live["id"];
  // The import runs while the live pipeline records and recognises its chunks.
  json imported = import(import_project);
  EXPECT_EQ(imported["segmentCount"], 1) << imported;
  const std::string import_id = imported["sessionId"];
  auto segments = testing::read_events(events, "stt-segment", [&](const std::string& data) {
    return json::parse(data)["sessionId"] == live_id;
  });
  ::close(events);
  call("stop_live_stt", {{"request", {{"sessionId", live_id}}}});

  // Each session got the crafted model's segment on its own time line.
  EXPECT_EQ(db("SELECT group_concat(edited_text || '@' || start_ms || '-' || end_ms, '|') FROM transcript_segments "
               "WHERE session_id = '" + import_id + "'"),
            "w1000 w2000 w3000@0-1000");
  ASSERT_FALSE(segments.empty());
  const json first_live = json::parse(segments.back());
  EXPECT_EQ(first_live["editedText"], "w1000 w2000 w3000");
  EXPECT_EQ(first_live["startMs"].get<std::int64_t>() % 2000, 0);
  EXPECT_EQ(db("SELECT state FROM stt_sessions WHERE id = '" + import_id + "'"), "completed");
  // Both ran on the device: the backend module is in the program, and the layer never loaded.
  EXPECT_TRUE(maps_file_with(program_->pid(), "libggml-vulkan.so"));
  EXPECT_FALSE(fs::exists(marker));
}

// A process that recognises on the CPU carries no Vulkan driver: the module beside the program found no device
// through its probe child, so neither it nor the loader is ever mapped.
TEST_F(WhisperGpuServe, CpuImportMapsNoVulkanLibrary) {
  const auto wav = testing::write_bytes(folder_.path() / "tone.wav",
                                        testing::wav_pcm16(1, 16000, testing::tone16(32000, 440.0, 0.3, 1)));
  start(false, wav, {});
  const std::string import_project = project("stt_import");
  json imported = import(import_project);
  EXPECT_EQ(imported["segmentCount"], 1) << imported;
  EXPECT_FALSE(maps_file_with(program_->pid(), "libggml-vulkan"));
  EXPECT_FALSE(maps_file_with(program_->pid(), "libvulkan"));
}

}  // namespace
}  // namespace taliven
