// The import's chunk walk over a recording followed by a long tail of empty chunks (8 bytes each, left sparse
// on the disk, so the page cache fills with zeros and the figure is the walk's own): the time of one probe
// for tails of 1 GiB and 8 GiB, the minimum of 3 runs. A plain program; `import_probe_bench MIB` walks one tail of
// that many MiB instead (`import_probe_bench 8` only shows that the walk runs).
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "application/ids.h"
#include "infrastructure/audio/audio.h"
#include "transcription/import_audio.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  const fs::path folder = fs::temp_directory_path() / ("taliven-probe-bench-" + taliven::new_uuid_v4());
  fs::create_directories(folder);
  const fs::path file = folder / "tail.wav";
  // RIFF, a 16 kHz mono format chunk and 32 bytes of data: 76 bytes, then the tail.
  const auto head = taliven::pcm16_wav_header(16000, 1, 32);
  std::vector<std::uint64_t> tails_mib = {1024, 8192};
  if (argc > 1) tails_mib = {static_cast<std::uint64_t>(std::max(std::atoll(argv[1]), 1LL))};
  for (std::uint64_t mib : tails_mib) {
    {
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(head.data()), static_cast<std::streamsize>(head.size()));
      out.write(std::string(32, '\0').data(), 32);
    }
    fs::resize_file(file, fs::file_size(file) + (mib << 20));
    double best = 1e9;
    for (int run = 0; run < 3; ++run) {
      const auto start = std::chrono::steady_clock::now();
      auto media = taliven::probe_import_media(file);
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (!media) {
        std::fprintf(stderr, "probe failed: %s\n", media.error().code);
        return 1;
      }
      best = std::min(best, seconds);
    }
    std::printf("zero tail of %llu MiB: %.3f s\n", static_cast<unsigned long long>(mib), best);
  }
  fs::remove_all(folder);
  return 0;
}
