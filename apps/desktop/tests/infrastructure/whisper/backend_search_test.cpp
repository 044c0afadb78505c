// Backend modules are loaded only from the program's own folder: a module in the working folder, or one named
// by GGML_BACKEND_PATH, is never loaded, through a whole model load and recognition. Each case runs in a child
// process, since backends are loaded once per process.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>

#include "application/temp_folder.h"
#include "infrastructure/audio/wav_fixtures.h"
#include "infrastructure/whisper/whisper.h"
#include "infrastructure/whisper/whisper_fixtures.h"

namespace taliven {
namespace {

using testing::TempFolder;

class StrayModule : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Under the names ggml's own search looks for: libggml-<backend>-*.so.
    for (const char* name : {"libggml-cpu-stray.so", "libggml-vulkan.so", "libggml-blas.so"}) {
      std::filesystem::copy_file(TALIVEN_STRAY_MODULE_PATH, folder_.path() / name);
    }
    marker_ = folder_.path() / "loaded";
  }
  TempFolder folder_;
  std::filesystem::path marker_;
};

TEST_F(StrayModule, MarksItsLoading) {
  // The fixture itself: loaded by hand, it leaves its marker.
  EXPECT_EXIT(
      {
        ::setenv("TALIVEN_STRAY_MODULE_MARKER", marker_.c_str(), 1);
        void* handle = ::dlopen((folder_.path() / "libggml-cpu-stray.so").c_str(), RTLD_NOW);
        std::_Exit(handle != nullptr && std::filesystem::exists(marker_) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(StrayModule, NeverLoadedFromTheWorkingFolderOrTheEnvironment) {
  const auto model = testing::make_whisper_test_model({});
  const auto catalogue = testing::whisper_test_catalogue({model, "", ""});
  const auto model_path = testing::install_whisper_test_model(folder_.path() / "data", catalogue, "base-en-q5", model);
  std::vector<std::int16_t> tone(16000);
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<std::int16_t>(8000 * std::sin(i * 0.05));
  const auto wav = testing::write_bytes(folder_.path() / "tone.wav", testing::wav_pcm16(1, 16000, tone));
  EXPECT_EXIT(
      {
        ::setenv("TALIVEN_STRAY_MODULE_MARKER", marker_.c_str(), 1);
        ::setenv("GGML_BACKEND_PATH", (folder_.path() / "libggml-cpu-stray.so").c_str(), 1);
        if (::chdir(folder_.path().c_str()) != 0) std::_Exit(2);
        auto loaded = load_whisper_model(catalogue, model_path);
        if (!loaded) std::_Exit(3);
        auto segments = run_whisper_recognition(*loaded, wav, "en");
        if (!segments || segments->empty()) std::_Exit(4);
        std::_Exit(std::filesystem::exists(marker_) ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace taliven
