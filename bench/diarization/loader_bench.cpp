// Loading one hour of 44.1 kHz stereo WAV to 16 kHz mono: ours against sox converting the same file in the same
// run. The goal is a ratio of at most 1 (ours no slower). The file is made once by sox (pink noise, so neither side
// gets to skip silence) in the folder given as the first argument, /tmp by default; a second argument makes it that
// many seconds instead of the hour (`diarization_loader_bench DIR 5` only shows that both sides run).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "tessarine/audio_load.h"

namespace {

double seconds_of(const std::function<bool()>& work, bool& ok) {
  const auto start = std::chrono::steady_clock::now();
  ok = work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path dir = argc > 1 ? argv[1] : "/tmp";
  const int seconds = argc > 2 ? std::max(std::atoi(argv[2]), 1) : 3600;
  const auto input =
      dir / (seconds == 3600 ? std::string("diarization-loader-bench-1h.wav")
                             : "diarization-loader-bench-" + std::to_string(seconds) + "s.wav");
  const auto output = dir / "diarization-loader-bench-sox.wav";
  if (!std::filesystem::exists(input)) {
    std::printf("making %s ...\n", input.c_str());
    const std::string make = "sox -n -r 44100 -c 2 -b 16 '" + input.string() + "' synth " + std::to_string(seconds) +
                             " pinknoise vol 0.3";
    if (std::system(make.c_str()) != 0) return 1;
  }
  bool ok = false;
  // sox first, so both read the file from a warm page cache.
  const std::string convert = "sox '" + input.string() + "' -r 16000 -c 1 '" + output.string() + "'";
  const double sox = seconds_of([&] { return std::system(convert.c_str()) == 0; }, ok);
  if (!ok) return 1;
  std::size_t samples = 0;
  const double ours = seconds_of(
      [&] {
        auto audio = tessarine::load_audio_mono_16k(input);
        if (audio) samples = audio->samples.size();
        return audio.has_value();
      },
      ok);
  if (!ok) return 1;
  std::filesystem::remove(output);
  std::printf("ours %.2f s (%zu samples), sox %.2f s, ratio ours / sox %.3f (goal <= 1)\n", ours, samples, sox,
              ours / sox);
  return 0;
}
