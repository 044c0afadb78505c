// The test harness: the program in serve mode with the seams end-to-end tests need, built with the tests and
// never installed. It runs the same serve start as the release program; each seam is one option here that
// puts a test's stand-in in place (scripted dialog answers, ...). The release program has none of them.
//
//   taliven_serve_harness [--serve] [--port N] [--dialog-answers FILE | --page-dialogs] [--stt-catalogue FILE]
//                         [--provider-ca FILE] [--provider-connect-to HOST:443:ADDR:PORT]... [--provider-timeout-ms N]
//                         [--provider-clock-ms MS]   (the fixed time provider requests are signed with)
//                         [--file-system-fault PLAN] [--diarization-models FILE]
//                         [--stt-echo-recognizer [--stt-echo-delay-ms MS] [--stt-echo-hold FOLDER]
//                                                [--stt-echo-segments N]]
//                         [--update-clock-ms MS]   (the fixed time update checks read and store)
//                         [--capture-wav FILE [--capture-speed X]]
//                         [--offline-recognizer FILE]
//                         [--isa-cap portable|avx2|avx-vnni|avx512] [--idle-timeout-s S]
//
// Dialogs are scripted (every one cancelled without --dialog-answers) and links go to the desktop's handler;
// --page-dialogs hands both to the page that asked, as the release program does.
// The update check goes through the provider transport: --provider-ca, --provider-connect-to
// updates.taliven.app:443:127.0.0.1:PORT and --provider-timeout-ms point it at a loopback fake.
// PLAN: "fail:K[:ERRNO]" fails the K-th file-system call of data care, "fail-from:K" that call and every later
// one, "kill:K" or "kill-step:NAME" ends the process with SIGKILL there, "stop-step:NAME[|NAME]..." stops it
// (SIGSTOP) the first time it gets to each, for the test to resume with SIGCONT.
// --stt-catalogue FILE: the speech-model catalogue's settings as JSON, {"repositoryHost", "downloadDomain",
// "models": {"<model id>": {"url", "sha256", "byteSize"}}, "download": {"caFile", "connectTo": [...], "connectMs",
// "stallMs"}}; ids left out keep a size and digest no file has, a missing "download" the release transport.
// --diarization-models FILE: the diarization model files expected, as JSON {"folder" (optional; none: the
// program folder's "diarization"), "files": {"<file name>": {"sha256", "byteSize"}}}; names left out keep the
// installed size and digest.
// --stt-echo-recognizer: every engine's recogniser answers one segment "heard" over the whole of each window
// it gets, in place of whisper.cpp. --stt-echo-delay-ms MS: it takes that long over each window, as a recogniser
// that falls behind the audio. Each window it takes is the step "echo.window" of PLAN. --stt-echo-hold FOLDER:
// the n-th window of the process (from 1) is held until a file named n exists in FOLDER, so a test orders
// recognition against its own steps. --stt-echo-segments N: each window gets N segments "heard 1" .. "heard N"
// in place of the one, splitting it into N equal spans, as Whisper often answers a chunk; each one's insert is
// the step "live.segment.<i>" of PLAN. --stt-echo-speakers: speaker detection answers one speaker over the
// whole session, in place of the models; with --stt-echo-hold it waits until a file "speakers" is in FOLDER.
// Both held ones end when the program stops them.
// --idle-timeout-s S: how long a connection may wait for its next request head (a test that holds idle
// connections longer than the program's own limit).
// PLAN's step names of an import: "import.copy" after each block of the copy, "import.digest" after each block
// of its digest, "import.copied" once the copy has its final name; of a text-to-speech job: "job.running" once
// it is marked running; of an audio export: "export.written" once its file is whole under its working name; of
// the program's end: "end.joined" once every thread has ended, before the state and the data-folder lock go.
// --capture-wav FILE: both capture sources play the 16-bit WAV file at a device's pace, then stay open and
// silent until the session lets them go, in place of PulseAudio. --capture-speed X plays it X times as fast
// (default 1; tests that need no real pace shorten their wait with it).
// --offline-recognizer FILE: the offline recogniser's scripts run the fake recogniser program, as JSON {"program",
// "scripts": {"installed" | "recognizeFile" | "continuous" | "probe": [steps]}}; a script left out has no command.
// --isa-cap LEVEL: the diarization kernels take no path above LEVEL, as on a smaller processor; set before
// anything loads a model file, since some ways are chosen at load.
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <nlohmann/json.hpp>
#include <string_view>
#include <thread>

#include "../../../../tessarine-kernels/src/cpu_cap.h"
#include "../infrastructure/stt/fake_recognizer_layer.h"
#include "harness/echo_speech_engines.h"
#include "harness/stt_catalogue_option.h"
#include "application/paths.h"
#include "infrastructure/diarization/diarization_host.h"
#include "infrastructure/provider/http_client.h"

#include "infrastructure/whisper/model_download.h"
#include "infrastructure/whisper/whisper.h"
#include "lib/serve_program.h"
#include "lib/startup.h"
#include "support/application/faulty_file_system.h"
#include "support/platform/audio_capture/wav_audio_capture.h"
#include "support/platform/shell/scripted_dialogs.h"
#include "transcription/speech_engines.h"

namespace {

// The model set of --diarization-models, or none when the file cannot be read as one.
std::shared_ptr<const taliven::DiarizationModels> read_diarization_models(const char* path) {
  std::ifstream in(path);
  auto json = nlohmann::json::parse(in, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return nullptr;
  taliven::DiarizationModels models = taliven::release_diarization_models();
  if (json.contains("folder")) models.folder = json.value("folder", std::string());
  for (taliven::DiarizationModelFile* file : {&models.segmentation, &models.embedding}) {
    if (!json.contains("files") || !json["files"].contains(file->name)) continue;
    const auto& f = json["files"][file->name];
    file->sha256 = f.value("sha256", file->sha256);
    file->size = f.value("byteSize", file->size);
  }
  return std::make_shared<const taliven::DiarizationModels>(std::move(models));
}

// A clock option's whole-number milliseconds since the epoch.
std::optional<std::int64_t> read_milliseconds(const char* text) {
  char* end = nullptr;
  long long ms = std::strtoll(text, &end, 10);
  if (end == text || *end != '\0') return std::nullopt;
  return static_cast<std::int64_t>(ms);
}

// The recogniser layer of --offline-recognizer, or none when the file cannot be read as one.
std::shared_ptr<taliven::OfflineRecognizer> read_offline_recognizer(const char* path) {
  std::ifstream in(path);
  auto json = nlohmann::json::parse(in, nullptr, false);
  if (json.is_discarded() || !json.is_object() || !json.contains("program")) return nullptr;
  auto layer = std::make_shared<taliven::FakeRecognizerLayer>(json["program"].get<std::string>());
  const std::pair<const char*, taliven::OfflineScript> names[] = {
      {"installed", taliven::OfflineScript::installed_recognizers},
      {"recognizeFile", taliven::OfflineScript::recognize_file},
      {"continuous", taliven::OfflineScript::continuous},
      {"probe", taliven::OfflineScript::microphone_probe}};
  for (const auto& [name, script] : names) {
    if (json.contains("scripts") && json["scripts"].contains(name)) {
      layer->steps[script] = json["scripts"][name].get<std::vector<std::string>>();
    }
  }
  return layer;
}

struct HarnessOptions {
  std::uint16_t port = 0;
  const char* dialog_answers = nullptr;
  bool page_dialogs = false;
  std::optional<std::chrono::seconds> idle_timeout;
  taliven::PlatformLayers layers;
  // Provider requests go to loopback fakes trusted through a test CA; none given: the release transport.
  std::shared_ptr<taliven::HttpTransport> transport;
};

taliven::HttpTransport& transport_of(HarnessOptions& options) {
  if (!options.transport) options.transport = std::make_shared<taliven::HttpTransport>();
  return *options.transport;
}

// The level of --isa-cap, or none for a name the kernels do not have.
std::optional<tessarine_kernels::IsaLevel> read_isa_cap(std::string_view name) {
  using tessarine_kernels::IsaLevel;
  if (name == "portable") return IsaLevel::Portable;
  if (name == "avx2") return IsaLevel::Avx2;
  if (name == "avx-vnni") return IsaLevel::AvxVnni;
  if (name == "avx512") return IsaLevel::Avx512;
  return std::nullopt;
}

bool parse_harness_options(int argc, char** argv, HarnessOptions& options) {
  std::optional<std::string> capture_wav;
  double capture_speed = 1.0;
  bool echo_recognizer = false;
  long echo_delay_ms = 0;
  std::optional<std::filesystem::path> echo_hold;
  long echo_segments = 1;
  bool echo_speakers = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--serve") continue;  // always serve mode; accepted so callers can pass the program's arguments
    if (arg == "--port" && has_value) {
      auto port = taliven::parse_serve_port(argv[++i]);
      if (!port) return false;
      options.port = *port;
    } else if (arg == "--dialog-answers" && has_value) {
      options.dialog_answers = argv[++i];
    } else if (arg == "--page-dialogs") {
      options.page_dialogs = true;
    } else if (arg == "--file-system-fault" && has_value) {
      auto plan = taliven::parse_fault_plan(argv[++i]);
      if (!plan) return false;
      options.layers.file_system =
          std::make_shared<taliven::FaultyFileSystem>(taliven::make_posix_file_system(), std::move(*plan));
    } else if (arg == "--stt-catalogue" && has_value) {
      if (!taliven::harness::read_stt_catalogue(argv[++i], options.layers)) return false;
    } else if (arg == "--diarization-models" && has_value) {
      options.layers.diarization_models = read_diarization_models(argv[++i]);
      if (!options.layers.diarization_models) return false;
    } else if (arg == "--provider-ca" && has_value) {
      transport_of(options).ca_file = argv[++i];
    } else if (arg == "--provider-connect-to" && has_value) {
      transport_of(options).connect_to.emplace_back(argv[++i]);
    } else if (arg == "--provider-clock-ms" && has_value) {
      auto ms = read_milliseconds(argv[++i]);
      if (!ms) return false;
      options.layers.provider_clock = [ms = *ms] { return ms; };
    } else if (arg == "--update-clock-ms" && has_value) {
      auto ms = read_milliseconds(argv[++i]);
      if (!ms) return false;
      options.layers.update_clock = [ns = *ms * 1000000] { return ns; };
    } else if (arg == "--provider-timeout-ms" && has_value) {
      char* end = nullptr;
      long ms = std::strtol(argv[++i], &end, 10);
      if (end == argv[i] || *end != '\0' || ms <= 0) return false;
      transport_of(options).connect_timeout = transport_of(options).total_timeout = std::chrono::milliseconds(ms);
    } else if (arg == "--offline-recognizer" && has_value) {
      options.layers.offline_recognizer = read_offline_recognizer(argv[++i]);
      if (!options.layers.offline_recognizer) return false;
    } else if (arg == "--stt-echo-recognizer") {
      echo_recognizer = true;
    } else if (arg == "--stt-echo-delay-ms" && has_value) {
      char* end = nullptr;
      echo_delay_ms = std::strtol(argv[++i], &end, 10);
      if (end == argv[i] || *end != '\0' || echo_delay_ms < 0) return false;
    } else if (arg == "--stt-echo-segments" && has_value) {
      char* end = nullptr;
      echo_segments = std::strtol(argv[++i], &end, 10);
      if (end == argv[i] || *end != '\0' || echo_segments < 1 || echo_segments > 16) return false;
    } else if (arg == "--stt-echo-speakers") {
      echo_speakers = true;
    } else if (arg == "--stt-echo-hold" && has_value) {
      echo_hold = argv[++i];
    } else if (arg == "--capture-wav" && has_value) {
      capture_wav = argv[++i];
    } else if (arg == "--capture-speed" && has_value) {
      char* end = nullptr;
      capture_speed = std::strtod(argv[++i], &end);
      if (end == argv[i] || *end != '\0' || !(capture_speed > 0) || capture_speed > 1000) return false;
    } else if (arg == "--idle-timeout-s" && has_value) {
      char* end = nullptr;
      long seconds = std::strtol(argv[++i], &end, 10);
      if (end == argv[i] || *end != '\0' || seconds <= 0) return false;
      options.idle_timeout = std::chrono::seconds(seconds);
    } else if (arg == "--isa-cap" && has_value) {
      auto cap = read_isa_cap(argv[++i]);
      if (!cap) return false;
      tessarine_kernels::detail::cpu_set_isa_cap(*cap);
    } else {
      return false;
    }
  }
  if (echo_recognizer) {
    options.layers.speech_engines =
        std::make_shared<taliven::harness::EchoSpeechEngines>(std::chrono::milliseconds(echo_delay_ms), std::move(echo_hold),
                                            static_cast<int>(echo_segments), echo_speakers);
  } else if (echo_delay_ms != 0 || echo_hold || echo_segments != 1 || echo_speakers) {
    return false;
  }
  // Paced as a device delivers it: a file played faster than the session drains it would overrun the
  // capture channel, which holds about a minute.
  if (capture_wav) {
    options.layers.audio_capture =
        taliven::make_wav_audio_capture({.wav = *capture_wav, .speed = capture_speed, .hold_at_end = true});
  }
  // Scripted answers and the page's own answers are two ways of answering the same dialogs: one at a time.
  return !(options.page_dialogs && options.dialog_answers != nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  taliven::disable_implicit_vulkan_layers();
  taliven::make_new_files_private();

  HarnessOptions options;
  if (!parse_harness_options(argc, argv, options)) {
    std::fputs(
        "usage: taliven_serve_harness [--port N] [--dialog-answers FILE | --page-dialogs] [--stt-catalogue FILE]\n"
        "       [--provider-ca FILE] [--provider-connect-to HOST:443:ADDR:PORT]... [--provider-timeout-ms N]\n"
        "       [--provider-clock-ms MS]"
        " [--file-system-fault PLAN] [--diarization-models FILE]\n"
        "       [--stt-echo-recognizer [--stt-echo-delay-ms MS] [--stt-echo-hold FOLDER] [--stt-echo-segments N]]\n"
        "       [--update-clock-ms MS] [--capture-wav FILE [--capture-speed X]]\n"
        "       [--offline-recognizer FILE] [--isa-cap portable|avx2|avx-vnni|avx512] [--idle-timeout-s S]\n",
        stderr);
    return 2;
  }
  if (options.transport) options.layers.provider_transport = options.transport;
  taliven::ServeProgramOptions serve;
  serve.port = options.port;
  if (options.idle_timeout) serve.idle_timeout = *options.idle_timeout;
  if (!options.page_dialogs) serve.dialogs = std::make_shared<taliven::ScriptedDialogs>();
  if (options.dialog_answers != nullptr) {
    auto answers = taliven::read_dialog_answers(options.dialog_answers);
    if (!answers) return taliven::serve_program_failed_to_start();
    serve.dialogs = std::make_shared<taliven::ScriptedDialogs>(std::move(*answers));
  }
  serve.setup = [layers = std::move(options.layers)](taliven::Shell& shell) {
    return taliven::setup_app_with(shell, layers);
  };
  return taliven::run_serve_program(std::move(serve));
}
