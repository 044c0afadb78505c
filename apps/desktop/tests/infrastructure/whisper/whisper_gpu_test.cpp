// Recognition through ggml's Vulkan backend on Mesa's software device (lavapipe), which these tests alone name:
// the GPU decision and its silent fallback to the CPU, the force-CPU switch on the GPU road, the same segments
// as on the CPU, and implicit Vulkan layers kept out. Each case runs in a child process of its own: backends and
// the probe's answer are per process, and a fault of the software driver ends that child, not the suite. Each
// says which device ran; skipped, with the reason, where no software Vulkan device is installed.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>

#include "application/temp_folder.h"
#include "infrastructure/audio/wav_fixtures.h"
#include "infrastructure/whisper/whisper.h"
#include "infrastructure/whisper/whisper_fixtures.h"
#include "lib/startup.h"

namespace taliven {
namespace {

using testing::ScopedEnvironment;
using testing::TempFolder;

// Ends a child with the reason on standard error, which the parent's failure shows.
[[noreturn]] void child_fails(const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  std::_Exit(1);
}

std::filesystem::path shader_cache() {
  return std::filesystem::path(TALIVEN_BINARY_PATH).parent_path() / "mesa-shader-cache";
}

std::vector<std::int16_t> tone(std::size_t samples, double step) {
  std::vector<std::int16_t> pcm(samples);
  for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<std::int16_t>(8000 * std::sin(i * step));
  return pcm;
}

std::string describe(const std::vector<RecognizedSegment>& segments) {
  std::ostringstream out;
  for (const auto& s : segments) {
    out << "[" << s.text << " @" << s.start_ms << "+" << s.duration_ms << " c" << s.confidence << "]";
  }
  return out.str();
}

class SoftwareVulkan : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const auto& [name, value] : testing::software_vulkan_environment(shader_cache())) {
      environment_.set(name, value);
    }
    environment_.set(kWhisperForceCpuVariable, std::nullopt);
    const auto devices = probe_whisper_vulkan_devices();
    if (devices.empty()) {
      GTEST_SKIP() << "no software Vulkan device here (the Vulkan backend module and mesa-vulkan-drivers' lavapipe)";
    }
    // A fault of the software driver is told apart from ours by this line.
    std::cout << "Vulkan device: " << devices.front() << std::endl;
    RecordProperty("vulkan_device", devices.front());
  }

  // A crafted model under its catalogue name in a folder of its own, and its catalogue.
  std::pair<SttCatalogue, std::filesystem::path> install(const testing::WhisperTestModelOptions& options,
                                                         const std::string& name) {
    const auto bytes = testing::make_whisper_test_model(options);
    const std::string id = options.multilingual ? "small-multilingual-q5" : "base-en-q5";
    const std::array<std::string, 3> files = {options.multilingual ? "" : bytes, options.multilingual ? bytes : "", ""};
    auto catalogue = testing::whisper_test_catalogue(files);
    auto path = testing::install_whisper_test_model(folder_.path() / name, catalogue, id, bytes);
    return {catalogue, path};
  }

  ScopedEnvironment environment_;
  TempFolder folder_;
};

// The crafted models give the same segments, text and times, on the software device as on the CPU: narrow
// models and inputs of one 30 s window each, so every recognition ends within seconds even on a software device.
TEST_F(SoftwareVulkan, RecognisesWhatTheCpuRecognises) {
  struct Case {
    const char* name;
    testing::WhisperTestModelOptions model;
    const char* locale;
    testing::Bytes wav;
  };
  const auto speech = folder_.path() / "speech.wav";
  ASSERT_TRUE(testing::speak_wav(speech, "Recognition on the graphics device."));
  const auto speech_bytes = testing::read_bytes(speech);
  const std::vector<Case> cases = {
      {"narrow English, espeak-ng speech", {.segment_end_ms = 2000}, "en-US", speech_bytes},
      {"narrow multilingual, German", {.multilingual = true, .segment_end_ms = 1500}, "de-DE", speech_bytes},
      {"narrow English, 48 kHz stereo tone", {.segment_end_ms = 740, .seed = 7}, "en",
       testing::wav_pcm16(2, 48000, tone(2 * 48000 * 2, 0.03))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [catalogue, model] = install(c.model, c.name);
    const auto wav = folder_.path() / c.name / "input.wav";
    testing::write_bytes(wav, c.wav);
    const int segment_end = c.model.segment_end_ms;
    auto child = [&] {
      auto gpu = load_whisper_model(catalogue, model);
      if (!gpu || gpu->used_cpu) child_fails("no GPU context on the named software device");
      ::setenv(kWhisperForceCpuVariable, "1", 1);
      auto cpu = load_whisper_model(catalogue, model);
      if (!cpu || !cpu->used_cpu) child_fails("no CPU context with the GPU refused");
      auto on_gpu = run_whisper_recognition(*gpu, wav, c.locale);
      auto on_cpu = run_whisper_recognition(*cpu, wav, c.locale);
      if (!on_gpu || !on_cpu) child_fails("a recognition failed");
      const RecognizedSegment expected{"w1000 w2000 w3000", 1.0, 0, segment_end};
      auto same_as = [&](const std::vector<RecognizedSegment>& got) {
        if (got.size() != 1) return false;
        return got[0].text == expected.text && got[0].start_ms == expected.start_ms &&
               got[0].duration_ms == expected.duration_ms && std::abs(got[0].confidence - 1.0) < 1e-3;
      };
      if (!same_as(*on_gpu) || !same_as(*on_cpu)) {
        child_fails("GPU " + describe(*on_gpu) + " CPU " + describe(*on_cpu));
      }
      std::_Exit(0);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
  }
}

// Only the exact text "1" keeps the GPU out, here where a GPU context can be made.
TEST_F(SoftwareVulkan, ForceCpuSwitchSpellings) {
  auto [catalogue, model] = install({}, "model");
  struct Case {
    std::optional<std::string> value;
    bool used_cpu;
  };
  const Case cases[] = {
      {std::nullopt, false}, {"1", true}, {" 1", false}, {"true", false}, {"01", false}, {"0", false},
  };
  auto child = [&] {
    for (const auto& c : cases) {
      if (c.value) {
        ::setenv(kWhisperForceCpuVariable, c.value->c_str(), 1);
      } else {
        ::unsetenv(kWhisperForceCpuVariable);
      }
      auto loaded = load_whisper_model(catalogue, model);
      if (!loaded || !loaded->context) child_fails("no context for " + c.value.value_or("(unset)"));
      if (loaded->used_cpu != c.used_cpu) child_fails("wrong device for \"" + c.value.value_or("(unset)") + "\"");
    }
    std::_Exit(0);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

// A device that cannot hold the weights (ggml told its largest allocation and buffer are 64 KiB) gives no GPU
// context: the load lands on the CPU without an error, and recognises there.
TEST_F(SoftwareVulkan, GpuContextThatCannotBeMadeFallsBackToTheCpu) {
  environment_.set("GGML_VK_FORCE_MAX_ALLOCATION_SIZE", "65536");
  environment_.set("GGML_VK_FORCE_MAX_BUFFER_SIZE", "65536");
  auto [catalogue, model] = install({.segment_end_ms = 500}, "model");
  const auto wav = testing::write_bytes(folder_.path() / "tone.wav", testing::wav_pcm16(1, 16000, tone(20000, 0.05)));
  auto child = [&] {
    if (!whisper_gpu_backend_available()) child_fails("the device was not found");
    auto loaded = load_whisper_model(catalogue, model);
    if (!loaded) child_fails(std::string("load failed: ") + loaded.error().code);
    if (!loaded->used_cpu) child_fails("a GPU context despite the allocation limit");
    auto segments = run_whisper_recognition(*loaded, wav, "en");
    if (!segments || segments->size() != 1 || (*segments)[0].duration_ms != 500) child_fails("wrong segments");
    std::_Exit(0);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

// With the start-up rule applied, an implicit layer that the loader would find for the user (a manifest under
// XDG_DATA_HOME) is never loaded, by the probe or by recognition on the device; without the rule it is, which
// shows the layer is real.
TEST_F(SoftwareVulkan, ImplicitLayersStayOutUnderTheStartupRule) {
  testing::install_implicit_vulkan_layer(folder_.path() / "xdg", TALIVEN_STRAY_MODULE_PATH);
  environment_.set("XDG_DATA_HOME", (folder_.path() / "xdg").string());
  auto [catalogue, model] = install({}, "model");
  struct Case {
    const char* name;
    std::optional<std::string> disable;  // VK_LOADER_LAYERS_DISABLE before start-up
    bool rule;
    bool loaded;
  };
  const Case cases[] = {
      {"unset, with the rule", std::nullopt, true, false},
      {"another entry, with the rule", "VK_LAYER_other", true, false},
      {"unset, without the rule", std::nullopt, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto marker = folder_.path() / (std::string(c.name) + ".loaded");
    ScopedEnvironment local;
    local.set("TALIVEN_STRAY_MODULE_MARKER", marker.string());
    local.set("VK_LOADER_LAYERS_DISABLE", c.disable);
    auto child = [&] {
      if (c.rule) disable_implicit_vulkan_layers();
      auto loaded = load_whisper_model(catalogue, model);
      if (!loaded) child_fails("no context");
      if (c.rule && loaded->used_cpu) child_fails("the device was not used");
      std::_Exit(std::filesystem::exists(marker) == c.loaded ? 0 : 2);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace taliven
