// The program's start-up: the Vulkan loader rule that runs before anything else, the application context
// built on its own large-stack thread, and the setup step that turns a data root into a working state.
//
//   disable_implicit_vulkan_layers();                  // first thing in main
//   AppContext context = build_app_context_on_thread();
//   ... the shell runs setup_app(shell) once its event loop is ready
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "application/app_error.h"
#include "platform/shell/app_context.h"
#include "platform/shell/serve_shell.h"
#include "platform/shell/shell.h"

namespace taliven {

class CredentialVault;
struct HttpTransport;
class NativeSpeech;
class FileSystem;
struct SttCatalogue;
class OfflineRecognizer;
class AudioDeviceQuery;
class AudioCapture;
class SpeechEngines;
struct DiarizationModels;

// ---- Vulkan loader layers ----

inline constexpr const char* kVulkanLayersDisableVariable = "VK_LOADER_LAYERS_DISABLE";
// The loader's name for every implicit layer.
inline constexpr std::string_view kImplicitLayers = "~implicit~";

// The value the variable must get, or none when it already disables implicit layers. current is the
// variable's value (null when unset; text that is not UTF-8 counts as empty).
std::optional<std::string> vulkan_layers_disable_value(const char* current);
// Applies the rule to this process's environment; call before any other thread exists.
void disable_implicit_vulkan_layers();

// ---- setup ----

// Empties and re-creates temp/previews, refusing to delete anything but the data root's own previews folder.
Status reset_previews_folder(const std::filesystem::path& data_root);
// The platform layers the setup step hands to the shared state; an empty one is replaced by the system's own.
struct PlatformLayers {
  std::shared_ptr<CredentialVault> credential_vault;
  std::shared_ptr<NativeSpeech> native_speech = nullptr;  // none: espeak-ng
  std::shared_ptr<const SttCatalogue> stt_catalogue = nullptr;   // none: the public model files
  std::shared_ptr<OfflineRecognizer> offline_recognizer = nullptr;  // none: the system's (lists no recogniser)
  std::shared_ptr<AudioDeviceQuery> audio_devices = nullptr;     // none: the system's
  std::shared_ptr<const HttpTransport> stt_download_transport = nullptr;  // none: the release download transport
  std::shared_ptr<const HttpTransport> provider_transport = nullptr;  // none: the release transport
  std::function<std::int64_t()> provider_clock = nullptr;               // none: the system clock
  std::shared_ptr<FileSystem> file_system = nullptr;                  // none: the POSIX one
  std::shared_ptr<AudioCapture> audio_capture = nullptr;              // none: PulseAudio
  std::shared_ptr<SpeechEngines> speech_engines = nullptr;            // none: the system's engines
  std::shared_ptr<const DiarizationModels> diarization_models = nullptr;  // none: the installed model files
};

// The setup step, run once on the event-loop thread before any command.
Status setup_app(Shell& shell);
// The same with some layers given (tests pass their stand-ins).
Status setup_app_with(Shell& shell, PlatformLayers layers);

}  // namespace taliven
