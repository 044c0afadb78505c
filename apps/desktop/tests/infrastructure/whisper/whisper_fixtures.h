// Test catalogues over synthetic model files, and speech WAV files from espeak-ng, for the recognition,
// model and import tests.
//
//   auto model = make_whisper_test_model({});
//   SttCatalogue catalogue = whisper_test_catalogue({model, "", ""});   // base-en-q5 is this file
//   install_whisper_test_model(data_root, catalogue, "base-en-q5", model);
//   auto wav = speak_wav(folder / "speech.wav", "hello there");
#pragma once

#include <array>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "application/temp_folder.h"
#include "infrastructure/audio/outside_tools.h"
#include "infrastructure/whisper/whisper.h"
#include "infrastructure/whisper/whisper_test_model.h"

namespace taliven::testing {

// A catalogue whose entries describe the given files (an empty one keeps a size and digest nothing matches).
inline SttCatalogue whisper_test_catalogue(const std::array<std::string, 3>& files,
                                           const std::string& url_base = "https://models.test/") {
  static const std::array<const char*, 3> kNames = {"ggml-base.en-q5_1.bin", "ggml-small-q5_1.bin",
                                                    "ggml-medium-q5_0.bin"};
  std::array<SttModelSettings, 3> settings;
  for (std::size_t i = 0; i < 3; ++i) {
    settings[i].download_url = url_base + kNames[i];
    settings[i].sha256 = files[i].empty() ? std::string(64, '0') : sha256_hex(files[i]);
    settings[i].byte_size = files[i].empty() ? 1000 + i : files[i].size();
  }
  return make_stt_catalogue(settings, "models.test", "dl.test");
}

// Writes the model's file into the data root's model folder under its catalogue name.
inline std::filesystem::path install_whisper_test_model(const std::filesystem::path& data_root,
                                                        const SttCatalogue& catalogue, const std::string& id,
                                                        const std::string& bytes) {
  auto entry = find_stt_model(catalogue, id);
  auto path = stt_models_dir(data_root) / (*entry)->file_name;
  write_binary(path, bytes);
  return path;
}

// The serve harness's --stt-catalogue settings for the given files by model id (URL base + id as address).
inline nlohmann::json serve_stt_catalogue(const std::vector<std::pair<std::string, const std::string*>>& files,
                                          const std::string& url_base = "https://models.test/") {
  nlohmann::json catalogue = {{"repositoryHost", "models.test"}, {"downloadDomain", "dl.test"},
                              {"models", nlohmann::json::object()}};
  for (const auto& [id, bytes] : files) {
    catalogue["models"][id] = {{"url", url_base + id}, {"sha256", sha256_hex(*bytes)}, {"byteSize", bytes->size()}};
  }
  return catalogue;
}

// Mesa's software Vulkan driver (lavapipe) and the settings that name its device to ggml, which passes over a
// software device unless one is named: only that driver visible to the loader, its device 0 named, and Mesa's
// shader cache in shader_cache (a folder of the build), so the second run compiles no shader. Given to the GPU
// tests alone; every other test stays on the CPU as a machine without a GPU does.
inline constexpr const char* kLavapipeDriverFile = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json";
inline std::vector<std::pair<std::string, std::string>> software_vulkan_environment(
    const std::filesystem::path& shader_cache) {
  return {{"VK_DRIVER_FILES", kLavapipeDriverFile},
          {"VK_ICD_FILENAMES", kLavapipeDriverFile},
          {"GGML_VK_VISIBLE_DEVICES", "0"},
          {"MESA_SHADER_CACHE_DIR", shader_cache.string()}};
}

// Sets variables for a test and puts the old values back after it (none: unset).
class ScopedEnvironment {
 public:
  ScopedEnvironment() = default;
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
  ~ScopedEnvironment() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) put(it->first, it->second);
  }
  void set(const std::string& name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    put(name, value);
  }

 private:
  static void put(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// An implicit Vulkan layer as a user's would be installed, under xdg_data_home, whose library is `library`.
inline void install_implicit_vulkan_layer(const std::filesystem::path& xdg_data_home,
                                          const std::filesystem::path& library) {
  nlohmann::json manifest = {{"file_format_version", "1.0.0"},
                             {"layer",
                              {{"name", "VK_LAYER_TALIVEN_test"},
                               {"type", "GLOBAL"},
                               {"library_path", library.string()},
                               {"api_version", "1.3.0"},
                               {"implementation_version", "1"},
                               {"description", "a layer installed for the test"},
                               {"disable_environment", {{"TALIVEN_TEST_LAYER_OFF", "1"}}}}}};
  write_text(xdg_data_home / "vulkan" / "implicit_layer.d" / "taliven-test-layer.json", manifest.dump());
}

// espeak-ng's speech of the text as a 22050 Hz mono 16-bit WAV; false when espeak-ng failed.
inline bool speak_wav(const std::filesystem::path& path, const std::string& text) {
  auto run = run_tool({"espeak-ng", "-w", path.string(), text});
  return run.status == 0 && std::filesystem::exists(path);
}

}  // namespace taliven::testing
