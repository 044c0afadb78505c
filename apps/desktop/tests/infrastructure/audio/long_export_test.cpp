// Exports of a source longer than the whole-file read takes (256 MiB), each in a child process whose peak
// memory is read back: the writers stream from the file, so the peak grows by a small fraction of what the
// samples would take in memory. The source is a sparse file of silence, so the test writes little to disk.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>

#include "application/temp_folder.h"
#include "infrastructure/audio/audio.h"
#include "infrastructure/audio/wav_fixtures.h"
#include "platform/media_converter/media_converter.h"

namespace taliven {
namespace {

constexpr std::uint64_t kSourceDataBytes = 300ull << 20;  // past the whole read's 256 MiB
constexpr std::uint32_t kSourceRate = 192000;             // 32-bit float stereo: 1.5 MB a second
// The samples at 48 kHz alone would take ~79 MB; a streamed export grows by the encoder's and the muxer's own
// needs (under 2 MB for Opus; for MP4 about 25 MB, most of it the media libraries loaded on first use).
constexpr long kGrowthLimitKib = 48 * 1024;

long peak_resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Runs the export in a child and answers its peak growth in KiB and its failure code ("" for success).
std::pair<long, std::string> export_in_child(const std::function<Status()>& export_once) {
  int fds[2];
  if (::pipe(fds) != 0) return {-1, "pipe"};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    const long idle = peak_resident_kib();
    const Status ok = export_once();
    char line[128];
    const int n = std::snprintf(line, sizeof line, "%ld %s", peak_resident_kib() - idle, ok ? "" : ok.error().code);
    [[maybe_unused]] ssize_t w = ::write(fds[1], line, static_cast<std::size_t>(n));
    ::_exit(0);
  }
  ::close(fds[1]);
  char buffer[128] = {};
  const ssize_t n = ::read(fds[0], buffer, sizeof buffer - 1);
  ::close(fds[0]);
  ::waitpid(child, nullptr, 0);
  if (n <= 0) return {-1, "no answer"};
  long growth = -1;
  char code[96] = {};
  std::sscanf(buffer, "%ld %95s", &growth, code);
  return {growth, code};
}

TEST(LongExports, StreamInBoundedMemory) {
  testing::TempFolder dir;
  const auto source = dir.path() / "long.wav";
  {
    testing::Bytes head = testing::riff({{"fmt ", testing::fmt_body(3, 2, kSourceRate, 32)}, {"data", {}}});
    testing::write_bytes(source, head);
    const std::uint64_t data_size_at = head.size() - 4;
    std::fstream f(source, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(data_size_at));
    const auto size = static_cast<std::uint32_t>(kSourceDataBytes);
    const char bytes[4] = {static_cast<char>(size), static_cast<char>(size >> 8), static_cast<char>(size >> 16),
                           static_cast<char>(size >> 24)};
    f.write(bytes, 4);
    const auto riff_size = static_cast<std::uint32_t>(head.size() - 8 + kSourceDataBytes);
    const char riff_bytes[4] = {static_cast<char>(riff_size), static_cast<char>(riff_size >> 8),
                                static_cast<char>(riff_size >> 16), static_cast<char>(riff_size >> 24)};
    f.seekp(4);
    f.write(riff_bytes, 4);
    f.close();
    std::filesystem::resize_file(source, head.size() + kSourceDataBytes);
  }
  ASSERT_STREQ(read_conversion_source(source).error().code, kCodeAudioConversionSourceSize)
      << "the whole read keeps its bound";

  struct Case {
    AudioFormat format;
    std::function<Status(const std::filesystem::path&)> write;
  };
  const std::vector<Case> cases = {
      {AudioFormat::ogg, [&](const auto& target) { return write_ogg_opus_file(source, target); }},
      {AudioFormat::webm, [&](const auto& target) { return write_webm_opus_file(source, target); }},
      {AudioFormat::mp4, [&](const auto& target) { return libav_media_converter().transcode(source, target); }},
  };
  for (const auto& c : cases) {
    const auto target = dir.path() / ("out." + std::string(to_text(c.format)));
    const auto [growth_kib, code] = export_in_child([&] { return c.write(target); });
    ASSERT_EQ(code, "") << to_text(c.format);
    EXPECT_GE(growth_kib, 0) << to_text(c.format);
    EXPECT_LT(growth_kib, kGrowthLimitKib) << to_text(c.format);
    EXPECT_TRUE(probe_audio_file(target, c.format)) << to_text(c.format);
  }
  // The whole length went out: the Ogg stream's last granule is the pre-skip and every source frame at 48 kHz.
  const testing::Bytes ogg = testing::read_bytes(dir.path() / "out.ogg");
  ASSERT_GT(ogg.size(), 27u);
  std::size_t last = ogg.size() - 27;
  while (last > 0 && std::string(ogg.begin() + static_cast<std::ptrdiff_t>(last),
                                 ogg.begin() + static_cast<std::ptrdiff_t>(last) + 4) != "OggS") {
    --last;
  }
  std::uint64_t granule = 0;
  for (int i = 0; i < 8; ++i) granule |= static_cast<std::uint64_t>(ogg[last + 6 + i]) << (8 * i);
  const std::uint64_t source_frames = kSourceDataBytes / 8;
  EXPECT_EQ(granule, kOpusPreSkip + (source_frames * 48000 + kSourceRate / 2) / kSourceRate);
}

}  // namespace
}  // namespace taliven
