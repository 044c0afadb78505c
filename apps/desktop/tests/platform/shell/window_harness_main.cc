// The test build of the program's window: the same start-up as `taliven` with no option, plus what only
// tests may use: WebDriver automation (WebKitWebDriver starts this program with --automation), a
// command "harness_emit_event" {name, payload} that sends a core event, so a test sees one arrive, and
// --file-system-fault PLAN, the file-system stand-in of the serve harness (its stop steps hold the program at a
// moment of its work or of its end), --stt-catalogue FILE, the serve harness's speech-model catalogue,
// --capture-wav FILE, both capture sources playing the WAV file four times as fast as a device, then silent,
// --dialog-answers FILE, the serve harness's scripted dialog answers in place of the desktop's dialogs, and
// --stt-echo-recognizer [--stt-echo-hold FOLDER] [--stt-echo-speakers], the serve harness's echo recogniser.
#include <cstdio>
#include <optional>
#include <string_view>

#include "application/json_writer.h"
#include "harness/echo_speech_engines.h"
#include "harness/stt_catalogue_option.h"
#include "application/paths.h"
#include "ipc/dispatcher.h"
#include "ipc/runtime.h"
#include "lib/app_end.h"
#include "lib/commands.h"
#include "lib/startup.h"
#include "platform/shell/window_front_end.h"
#include "support/application/faulty_file_system.h"
#include "support/platform/audio_capture/wav_audio_capture.h"
#include "support/platform/shell/scripted_dialogs.h"

namespace {

taliven::InvokeHandler with_event_hook(taliven::InvokeHandler inner, taliven::Shell& shell) {
  return [inner = std::move(inner), &shell](taliven::Invoke invoke) {
    if (invoke.command != "harness_emit_event") return inner(std::move(invoke));
    const taliven::JsonValue& args = invoke.arguments.value;
    const taliven::JsonValue* name = args.kind == taliven::JsonKind::object ? args.find("name") : nullptr;
    const taliven::JsonValue* payload = args.kind == taliven::JsonKind::object ? args.find("payload") : nullptr;
    if (name == nullptr || name->kind != taliven::JsonKind::string || payload == nullptr ||
        payload->kind != taliven::JsonKind::string) {
      taliven::answer_error_string(invoke, "harness_emit_event needs the texts name and payload");
      return true;
    }
    shell.emitter().emit(name->text, payload->text);
    taliven::answer_null(invoke);
    return true;
  };
}

}  // namespace

int main(int argc, char** argv) {
  taliven::disable_implicit_vulkan_layers();
  taliven::make_new_files_private();
  taliven::WindowSeams seams;
  seams.wrap_handler = with_event_hook;
  taliven::PlatformLayers layers;
  bool echo_recognizer = false, echo_speakers = false;
  std::optional<std::filesystem::path> echo_hold;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--stt-echo-recognizer") echo_recognizer = true;
    if (std::string_view(argv[i]) == "--stt-echo-speakers") echo_speakers = true;
    if (std::string_view(argv[i]) == "--stt-echo-hold" && i + 1 < argc) echo_hold = argv[++i];
    if (std::string_view(argv[i]) == "--automation") seams.automation = true;
    if (std::string_view(argv[i]) == "--file-system-fault" && i + 1 < argc) {
      auto plan = taliven::parse_fault_plan(argv[++i]);
      if (!plan) return 2;
      layers.file_system = std::make_shared<taliven::FaultyFileSystem>(taliven::make_posix_file_system(), *plan);
    }
    if (std::string_view(argv[i]) == "--dialog-answers" && i + 1 < argc) {
      auto answers = taliven::read_dialog_answers(argv[++i]);
      if (!answers) return 2;
      seams.dialogs = std::make_shared<taliven::ScriptedDialogs>(std::move(*answers));
    }
    if (std::string_view(argv[i]) == "--capture-wav" && i + 1 < argc) {
      layers.audio_capture = taliven::make_wav_audio_capture({.wav = argv[++i], .speed = 4, .hold_at_end = true});
    }
    if (std::string_view(argv[i]) == "--stt-catalogue" && i + 1 < argc &&
        !taliven::harness::read_stt_catalogue(argv[++i], layers)) {
      return 2;
    }
  }
  if (echo_recognizer) {
    layers.speech_engines = std::make_shared<taliven::harness::EchoSpeechEngines>(
        std::chrono::milliseconds(0), std::move(echo_hold), 1, echo_speakers);
  } else if (echo_hold || echo_speakers) {
    return 2;
  }
  // The window module as the program loads it, so the window tests run through the same load.
  const taliven::WindowFrontEnd* window = taliven::load_window_front_end();
  if (window == nullptr) return 1;
  if (!window->display_available(argc, argv)) {
    std::fputs("taliven_window_harness: no display\n", stderr);
    return 1;
  }
  taliven::AppContext context = taliven::build_app_context_on_thread();
  taliven::Runtime runtime;
  auto setup = [layers](taliven::Shell& shell) { return taliven::setup_app_with(shell, layers); };
  return window->run(context, runtime, taliven::invoke_handler_entry, setup, taliven::end_app, seams);
}
