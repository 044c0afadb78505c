// The chunk files of a live session as this program writes and reads them: 16-bit PCM with the canonical
// 44-byte header, written in one go; read only through a descriptor that is a regular file, the header checked
// byte for byte before anything is allocated from it; and the name that places a chunk on the timeline.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <fstream>

#include "application/ids.h"
#include "application/paths.h"
#include "infrastructure/audio/audio.h"
#include "infrastructure/audio/little_endian.h"
#include "transcription/live_chunks.h"
#include "transcription/live_pipeline.h"

namespace fs = std::filesystem;

namespace taliven {

namespace {

constexpr std::size_t kWavHeaderBytes = 44;

std::int16_t to_pcm16(float x) {
  if (std::isnan(x)) return 0;
  float v = std::round(std::clamp(x, -1.0f, 1.0f) * 32767.0f);
  return static_cast<std::int16_t>(std::clamp(v, -32768.0f, 32767.0f));
}

// The bytes of the longest chunk a run writes in this format.
std::uint64_t chunk_cap_bytes(std::uint32_t sample_rate, std::uint16_t channels) {
  return std::uint64_t{sample_rate} * channels * 2 * kLongestChunkMs / 1000;
}

}  // namespace

std::int64_t add_saturating(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

std::vector<std::int16_t> to_pcm16(std::span<const float> samples) {
  std::vector<std::int16_t> out(samples.size());
  std::transform(samples.begin(), samples.end(), out.begin(), [](float x) { return to_pcm16(x); });
  return out;
}

Status write_pcm16_chunk(const fs::path& path, std::span<const std::int16_t> pcm, std::uint64_t channels,
                         std::uint32_t sample_rate) {
  if (channels > 65535 || pcm.size() > 2147483647ull || pcm.size() * 2 > 4294967259ull || channels >= 32768 ||
      std::uint64_t{sample_rate} * channels * 2 > 4294967295ull) {
    return fail(validation_error("audio"));
  }
  const std::uint64_t data_size = pcm.size() * 2;
  const auto header = pcm16_wav_header(sample_rate, static_cast<std::uint16_t>(channels),
                                       static_cast<std::uint32_t>(data_size));
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return fail(filesystem_error());
  out.write(reinterpret_cast<const char*>(header.data()), static_cast<std::streamsize>(header.size()));
  std::vector<std::uint8_t> bytes(data_size);
  for (std::size_t i = 0; i < pcm.size(); ++i) store_le16(bytes.data() + 2 * i, static_cast<std::uint16_t>(pcm[i]));
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) return fail(filesystem_error());
  return {};
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// ---- reading chunk files: only as written here ----

// Exactly out.size() bytes at the offset; false on a short file or a failed read.
bool read_exactly(int fd, std::uint64_t offset, std::span<std::uint8_t> out) {
  while (!out.empty()) {
    const ssize_t n = ::pread(fd, out.data(), out.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out = out.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

// A file of the chunk folder opened for reading: never through a link and never waiting on a FIFO's writer;
// anything but a regular file is refused on the descriptor itself, so nothing can be swapped in between the
// look and the read. None, with the reason, when it is not one.
std::optional<Fd> open_own_file(const fs::path& path, std::uint64_t& size, const char*& refusal) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    refusal = errno == ELOOP || errno == ENXIO ? "not a regular file" : "cannot be opened";
    return std::nullopt;
  }
  Fd file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    refusal = "cannot be read";
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) {
    refusal = "not a regular file";
    return std::nullopt;
  }
  size = static_cast<std::uint64_t>(st.st_size);
  return file;
}

// The one reader of chunk headers. A regular file only, never through a link and never opened blocking; the
// header byte for byte as write_pcm16_chunk writes it, in a format a run captures; a length that matches the
// header (a crash's half-written chunk claims more than it holds) and no longer than a chunk. Nothing is
// allocated from the header before all of that holds.
CheckedChunk check_chunk_file(const fs::path& path) {
  CheckedChunk out;
  auto refuse = [&out](const char* reason) {
    out.file.reset();
    out.refusal = reason;
    return std::move(out);
  };
  std::uint64_t size = 0;
  const char* refusal = nullptr;
  out.file = open_own_file(path, size, refusal);
  if (!out.file) return refuse(refusal);
  const int fd = out.file->get();
  std::array<std::uint8_t, kWavHeaderBytes> h{};
  if (size < kWavHeaderBytes || !read_exactly(fd, 0, h)) return refuse("shorter than a chunk header");
  out.header = ChunkHeader{load_le16(h.data() + 22), load_le32(h.data() + 24), load_le32(h.data() + 40)};
  const ChunkHeader& c = out.header;
  if (c.channels == 0 || c.channels > kMaxCaptureChannels) return refuse("channel count no capture has");
  if (c.sample_rate < kMinCaptureSampleRate || c.sample_rate > kMaxCaptureSampleRate) {
    return refuse("sample rate no capture has");
  }
  if (h != pcm16_wav_header(c.sample_rate, c.channels, c.data_bytes) || c.data_bytes % (2u * c.channels) != 0) {
    return refuse("not a 16-bit PCM chunk as this program writes them");
  }
  if (c.data_bytes > chunk_cap_bytes(c.sample_rate, c.channels)) return refuse("longer than a chunk");
  if (size - kWavHeaderBytes < c.data_bytes) return refuse("shorter than its header says");
  if (size - kWavHeaderBytes > c.data_bytes) return refuse("longer than its header says");
  return out;
}

// The audio of a sound chunk file, or why it is set aside.
std::variant<ChunkAudio, std::string> read_chunk_audio(const fs::path& path) {
  CheckedChunk chunk = check_chunk_file(path);
  if (!chunk.file) return std::move(chunk.refusal);
  std::vector<std::uint8_t> bytes(chunk.header.data_bytes);
  if (!read_exactly(chunk.file->get(), kWavHeaderBytes, bytes)) return std::string("cannot be read");
  ChunkAudio audio;
  audio.channels = chunk.header.channels;
  audio.sample_rate = chunk.header.sample_rate;
  audio.pcm.resize(bytes.size() / 2);
  for (std::size_t i = 0; i < audio.pcm.size(); ++i) audio.pcm[i] = static_cast<std::int16_t>(load_le16(&bytes[2 * i]));
  return audio;
}

std::string live_chunk_file_name(std::int64_t offset_ms) {
  return kChunkPrefix + std::to_string(offset_ms) + "-" + new_uuid_v4() + ".wav";
}

Status write_wav_chunk(const fs::path& path, std::span<const float> samples, std::uint64_t channels,
                       std::uint32_t sample_rate) {
  return write_pcm16_chunk(path, to_pcm16(samples), channels, sample_rate);
}

ChunkNameOffset parse_chunk_name(std::string_view name) {
  if (!name.starts_with(kChunkPrefix) || !name.ends_with(".wav")) return {};
  const char* first = name.data() + std::char_traits<char>::length(kChunkPrefix);
  const char* last = name.data() + name.size();
  const bool negative = first != last && *first == '-';
  const char* digits = negative ? first + 1 : first;
  const char* end = digits;
  while (end != last && *end >= '0' && *end <= '9') ++end;
  if (end == digits || end == last || *end != '-') return {};
  std::int64_t offset = 0;
  auto [parsed, error] = std::from_chars(digits, end, offset);
  // Too many digits for 64 bits is as far off the timeline as a negative start.
  if (negative || error == std::errc::result_out_of_range || offset > kLatestChunkStartMs) {
    return {ChunkName::off_timeline, 0};
  }
  if (error != std::errc() || parsed != end) return {};
  return {ChunkName::chunk, offset};
}

}  // namespace taliven
