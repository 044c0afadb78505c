// Peak memory of exporting one WAV file to each format, each export in a child process of its own:
//
//   export_memory_bench [megabytes]     # a 16-bit mono 48 kHz WAV of that size (default 250), in a temp folder
//   export_memory_bench 2048            # the 2 GB case: about six hours of audio, minutes per format
//
// Prints, per format, the child's peak resident size before the export (idle, the source written) and after,
// the growth and the export's wall time. Goal: growth <= 64 MB for every format at 2 GB.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "infrastructure/audio/audio.h"
#include "platform/media_converter/media_converter.h"
#include "synthesis/audio_export.h"

namespace fs = std::filesystem;
using namespace taliven;

namespace {

long peak_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// A tone, written in blocks so the bench's own process stays small.
void write_source(const fs::path& path, std::uint64_t megabytes) {
  const std::uint64_t data = megabytes * 1024 * 1024 / 2 * 2;
  std::ofstream out(path, std::ios::binary);
  const auto header = pcm16_wav_header(48000, 1, static_cast<std::uint32_t>(data));
  out.write(reinterpret_cast<const char*>(header.data()), static_cast<std::streamsize>(header.size()));
  std::vector<std::int16_t> block(48000);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::int16_t>((i * 440 % 48000) * 1 - 24000);
  for (std::uint64_t written = 0; written < data;) {
    std::uint64_t n = std::min<std::uint64_t>(block.size() * 2, data - written);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    written += n;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t megabytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 250;
  const fs::path folder = fs::temp_directory_path() / ("export-memory-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  const fs::path source = folder / "source.wav";
  write_source(source, megabytes);
  std::printf("source: %llu MB WAV (16-bit mono 48 kHz)\n", static_cast<unsigned long long>(megabytes));

  struct Format {
    const char* name;
    std::function<Status(const fs::path&, const fs::path&)> write;
  };
  const Format formats[] = {
      {"wav", copy_file_synced},
      {"ogg", write_ogg_opus_file},
      {"webm", write_webm_opus_file},
      {"mp4", [](const fs::path& s, const fs::path& t) { return libav_media_converter().transcode(s, t); }},
  };
  for (const auto& format : formats) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return 1;
    pid_t child = ::fork();
    if (child == 0) {
      ::close(pipe_fds[0]);
      const long idle = peak_kib();
      const auto began = std::chrono::steady_clock::now();
      const fs::path target = folder / (std::string("out.") + format.name);
      Status ok = format.write(source, target);
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
      const long peak = peak_kib();
      std::error_code ignored;
      fs::remove(target, ignored);
      char line[256];
      int n = std::snprintf(line, sizeof line, "%-5s idle %7.1f MB  peak %7.1f MB  growth %7.1f MB  %7.1f s  %s\n",
                            format.name, idle / 1024.0, peak / 1024.0, (peak - idle) / 1024.0, seconds,
                            ok ? "written" : ok.error().code);
      [[maybe_unused]] ssize_t w = ::write(pipe_fds[1], line, static_cast<std::size_t>(n));
      ::_exit(0);
    }
    ::close(pipe_fds[1]);
    char buffer[256];
    ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    ::close(pipe_fds[0]);
    ::waitpid(child, nullptr, 0);
    if (n > 0) std::fwrite(buffer, 1, static_cast<std::size_t>(n), stdout);
  }
  fs::remove_all(folder);
  return 0;
}
