// Peak memory of an hour of audio, each measured in a child process of its own: loading a 48 kHz stereo WAV, and
// segmenting one hour on one and on eight processors.
#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <string>

#include "support/temp_dir.h"
#include "support/wav_writer.h"
#include "tessarine/audio_load.h"
#include "tessarine/segmenter.h"

namespace tessarine {
namespace {

// VmHWM of /proc/self/status: the peak resident set since the last reset, in kilobytes.
long peak_kilobytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// The child's peak resident set in megabytes after `work`, or -1 when the child failed.
double child_peak_megabytes(const std::function<bool()>& work) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    // Start from what the work itself holds: hand back the heap the parent freed before the fork, and reset the
    // peak mark (Linux: "5" into clear_refs).
    ::malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
    long peak = -1;
    if (work()) peak = peak_kilobytes();
    [[maybe_unused]] auto written = ::write(pipe_fds[1], &peak, sizeof peak);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  long peak = -1;
  if (::read(pipe_fds[0], &peak, sizeof peak) != sizeof peak) peak = -1;
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return peak < 0 ? -1 : static_cast<double>(peak) / 1024.0;
}

TEST(Memory, LoadingAnHourOf48kHzStereo) {
  testing::TempDir dir;
  const std::uint64_t frames = 3600ull * 48000;
  testing::write_sparse_wav(dir / "hour.wav", testing::WavFormat{1, 16, 2, 48000}, frames * 4);
  const double peak = child_peak_megabytes([&] {
    auto audio = load_audio_mono_16k(dir / "hour.wav");
    return audio.has_value() && audio->samples.size() == 3600u * 16000;
  });
  ASSERT_GT(peak, 0) << "the load failed";
  EXPECT_LT(peak, 300.0);
  std::cout << "peak resident memory loading 1 h of 48 kHz stereo: " << peak << " MB\n";
}

// Speech on slot 0 everywhere: the cheapest network that still gives the aggregation a full hour of turns.
class SpeechEverywhere final : public WindowNetwork {
 public:
  std::expected<WindowLogits, std::string> forward(std::span<const float>, std::uint64_t windows,
                                                   std::uint64_t) const override {
    WindowLogits out;
    out.frames = 589;
    out.values.assign(windows * 589 * 7, std::log(0.1f / 6));
    for (std::uint64_t f = 0; f < windows * 589; ++f) out.values[f * 7 + 1] = std::log(0.9f);
    return out;
  }
};

TEST(Memory, SegmentingAnHour) {
  for (std::uint64_t processors : {1u, 8u}) {
    const double peak = child_peak_megabytes([&] {
      const std::vector<float> hour(3600u * 16000, 0.0f);
      const NativeSegmenter segmenter{std::make_shared<SpeechEverywhere>(), "m.onnx", processors};
      auto turns = segmenter.segment(hour);
      return turns.has_value() && turns->size() == 1 && turns->front().end == 3600.0;
    });
    ASSERT_GT(peak, 0) << "segmentation failed on " << processors << " processors";
    EXPECT_LT(peak, 600.0) << processors << " processors";
    std::cout << "peak resident memory segmenting 1 h on " << processors << " processors: " << peak << " MB\n";
  }
}

}  // namespace
}  // namespace tessarine
