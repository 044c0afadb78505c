// Writing WAV files: the one WAV header writer, 16-bit PCM from samples, the word-pause silence, and the join of
// parts that share a format (their data bodies are streamed, never loaded).
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "application/ids.h"
#include "infrastructure/audio/little_endian.h"
#include "infrastructure/audio/wav_chunks.h"

namespace taliven {

using namespace audio_detail;

namespace {

// Turns sample buffers into 16-bit PCM WAV files, writes silent pauses, and concatenates the data
// of WAV files whose fmt bodies are identical. Limits are checked before the output is created,
// because the header goes out first and already carries the final sizes. Both writing paths end in
// sync_and_probe, so success also means that the closed file passed the probe. The pause writers
// only build a zeroed buffer and leave the rest to write_wav_pcm16, while the join adds a digest
// of everything it writes.
constexpr std::size_t kPcmHeaderBytes = 44;              // RIFF header, a 16-byte fmt chunk, the data header
constexpr std::uint64_t kMaxPcmSamples = 1ull << 31;     // sample counts at or above this are refused
constexpr std::uint64_t kMaxPcmDataBytes = 4294967260ull;  // so that data length + 36 fits the RIFF size
constexpr std::uint64_t kMaxByteRateBase = 1ull << 31;   // sample rate x channels must stay below this
constexpr std::uint32_t kMinPauseMs = 1;                 // shortest word pause
constexpr std::uint32_t kMaxPauseMs = 2000;              // longest word pause
constexpr std::uint32_t kPauseSamplesPerMs = 48;         // pauses are mono at 48 kHz
constexpr std::size_t kWriteBufferSamples = 32768;       // 64 KiB of 16-bit samples per write
constexpr std::uint16_t kFormatPcm = 1;                  // WAVE_FORMAT_PCM

// Scales by 32767 on both sides, so 1.0 gives 32767, -1.0 gives -32767 and 0.5 (16383.5) gives
// 16384. NaN has to be caught first: clamp would let it through, and converting it to an integer
// is undefined. Infinities end at full scale.
std::int16_t to_pcm16(float x) {
  if (std::isnan(x)) return 0;
  float scaled = std::round(std::clamp(x, -1.0f, 1.0f) * 32767.0f);  // halves away from zero
  return static_cast<std::int16_t>(std::clamp(scaled, -32768.0f, 32767.0f));
}

// Hands every byte on to the file and into the digest.
class DigestingWriter final : public ByteWriter {
 public:
  DigestingWriter(ByteWriter& inner, Sha256& sha) : inner_(inner), sha_(sha) {}
  std::expected<void, std::error_code> write(std::span<const std::uint8_t> bytes) override {
    auto ok = inner_.write(bytes);
    if (ok) {
      // Only bytes that the inner writer accepted are hashed and counted, so the digest and the
      // length stay in step with each other.
      sha_.update(bytes.data(), bytes.size());
      written_ += bytes.size();
    }
    return ok;
  }
  std::uint64_t written() const { return written_; }

 private:
  // Both references are borrowed: the file and the digest must outlive this writer, and the caller
  // finishes the digest itself.
  ByteWriter& inner_;
  Sha256& sha_;
  std::uint64_t written_ = 0;
};

// The order matters: data is synced while the handle is open, a failing close is still reported,
// and the probe then reopens the file by its path. On failure the file stays where it is.
Status sync_and_probe(FileStream& file, const std::filesystem::path& path) {
  if (!file.sync()) return fail(filesystem_error());
  if (!file.close()) return fail(filesystem_error());
  return probe_wav_file(path);
}

}  // namespace

// Lays out the 12-byte RIFF header, the fmt chunk with its body copied unchanged, and the data
// chunk's header, 28 bytes plus the body. The RIFF size is computed in 32 bits and would wrap
// silently, so callers must first make sure that fmt size + 20 + data size fits.
std::vector<std::uint8_t> wav_file_header(std::span<const std::uint8_t> fmt_body, std::uint32_t data_bytes) {
  const auto fmt_bytes = static_cast<std::uint32_t>(fmt_body.size());
  std::vector<std::uint8_t> h(kRiffHeaderBytes + 2 * kRiffChunkHeaderBytes + fmt_body.size());
  std::memcpy(h.data(), "RIFF", 4);
  store_le32(h.data() + 4, fmt_bytes + 20 + data_bytes);  // all after this field: "WAVE", both chunks
  std::memcpy(h.data() + 8, "WAVEfmt ", 8);
  store_le32(h.data() + 16, fmt_bytes);
  std::copy(fmt_body.begin(), fmt_body.end(), h.begin() + 20);
  std::memcpy(h.data() + 20 + fmt_body.size(), "data", 4);
  store_le32(h.data() + 24 + fmt_body.size(), data_bytes);
  return h;
}

std::array<std::uint8_t, 16> pcm16_fmt_body(std::uint32_t sample_rate, std::uint16_t channels) {
  std::array<std::uint8_t, 16> f{};
  store_le16(f.data(), kFormatPcm);
  store_le16(f.data() + 2, channels);
  store_le32(f.data() + 4, sample_rate);
  // The product is 32-bit, so rate x channels must be below 2^31, which write_wav_pcm16 checks
  // beforehand. Stereo at 48000 Hz gives 192000 bytes per second and a block align of 4.
  store_le32(f.data() + 8, sample_rate * channels * 2u);                // byte rate
  store_le16(f.data() + 12, static_cast<std::uint16_t>(channels * 2));  // block align
  store_le16(f.data() + 14, 16);                                        // bits per sample
  return f;
}

// Fills in the two size fields of a file whose length is known only afterwards. With 1044 bytes in
// the file, the data header at 36 and 1000 data bytes, it writes 1036 at offset 4 and 1000 at
// offset 40. Sizes out of range are refused before the first write; if the second write fails, the
// RIFF size has already changed.
bool set_wav_sizes(std::uint64_t file_bytes, std::uint64_t data_header_offset, std::uint64_t data_bytes,
                   const WavWriteAt& write_at) {
  constexpr std::uint64_t kMaxSize = 0xFFFFFFFFull;
  // The length test comes first because file_bytes - 8 is unsigned and would wrap for a shorter
  // file.
  if (file_bytes < 8 || data_header_offset > file_bytes - 8) return false;
  if (file_bytes - 8 > kMaxSize || data_bytes > kMaxSize) return false;
  std::array<std::uint8_t, 4> field{};
  store_le32(field.data(), static_cast<std::uint32_t>(file_bytes - 8));
  if (!write_at(4, field)) return false;
  store_le32(field.data(), static_cast<std::uint32_t>(data_bytes));
  return write_at(data_header_offset + 4, field);
}

std::array<std::uint8_t, 44> pcm16_wav_header(std::uint32_t sample_rate, std::uint16_t channels,
                                              std::uint32_t data_bytes) {
  const auto h = wav_file_header(pcm16_fmt_body(sample_rate, channels), data_bytes);
  std::array<std::uint8_t, kPcmHeaderBytes> out{};
  // The fixed array holds exactly this header because the PCM fmt body is 16 bytes: 12 + 8 + 16 +
  // 8 = 44.
  std::copy(h.begin(), h.end(), out.begin());
  return out;
}

// Samples are counted across channels, so one second of stereo at 48 kHz is 96000 of them. An
// empty buffer or more than two channels is refused, and since all checks precede create_truncate,
// a refused buffer leaves an existing file at the path untouched.
Status write_wav_pcm16(const SampleBuffer& buffer, const std::filesystem::path& path) {
  const std::uint64_t count = buffer.samples.size();
  if (count == 0 || (buffer.channels != 1 && buffer.channels != 2)) return fail(audio_error(kCodeAudioInvalid));
  const std::uint64_t data_bytes = count * 2;
  const std::uint64_t rate_channels = static_cast<std::uint64_t>(buffer.sample_rate) * buffer.channels;
  if (count >= kMaxPcmSamples || data_bytes >= kMaxPcmDataBytes || rate_channels >= kMaxByteRateBase) {
    return fail(audio_error(kCodeAudioTooLarge));
  }

  const auto h = pcm16_wav_header(buffer.sample_rate, buffer.channels, static_cast<std::uint32_t>(data_bytes));

  auto file = FileStream::create_truncate(path);
  if (!file) return fail(filesystem_error());
  if (!file->write(h)) return fail(filesystem_error());
  std::vector<std::uint8_t> out(kWriteBufferSamples * 2);
  for (std::size_t start = 0; start < count; start += kWriteBufferSamples) {
    // The last round may be short: 40000 samples go out as 32768 and then 7232, and only the
    // filled part of the buffer is written.
    std::size_t n = std::min<std::size_t>(kWriteBufferSamples, count - start);
    for (std::size_t i = 0; i < n; ++i) {
      store_le16(out.data() + 2 * i, static_cast<std::uint16_t>(to_pcm16(buffer.samples[start + i])));
    }
    if (!file->write(std::span<const std::uint8_t>(out.data(), n * 2))) return fail(filesystem_error());
  }
  return sync_and_probe(*file, path);
}

Status write_silence_wav(const std::filesystem::path& path, std::uint32_t duration_ms) {
  if (duration_ms < kMinPauseMs || duration_ms > kMaxPauseMs) return fail(validation_error("word_pause_ms"));
  SampleBuffer silence;
  // Rate and channel count are left at SampleBuffer's defaults, which must agree with
  // kPauseSamplesPerMs for the length to be right. A 250 ms pause is 12000 samples.
  silence.samples.assign(static_cast<std::size_t>(duration_ms) * kPauseSamplesPerMs, 0.0f);
  return write_wav_pcm16(silence, path);
}

// Takes only the channel count and sample rate from the part; the pause itself is 16-bit PCM with
// a 16-byte fmt body. join_wav_files therefore accepts the two together only if the part's fmt
// body has those same bytes.
Status write_silence_wav_like(const std::filesystem::path& path, std::uint32_t duration_ms,
                              const std::filesystem::path& part) {
  if (duration_ms < kMinPauseMs || duration_ms > kMaxPauseMs) return fail(validation_error("word_pause_ms"));
  auto layout = read_wav_layout(part);
  if (!layout) return fail(layout.error());
  if (layout->fmt_body.size() < 16) return fail(audio_error(kCodeAudioInvalid));
  SampleBuffer silence;
  silence.channels = load_le16(layout->fmt_body.data() + 2);
  silence.sample_rate = load_le32(layout->fmt_body.data() + 4);
  // At least one frame is kept because write_wav_pcm16 refuses an empty buffer: 1 ms at 500 Hz
  // would round down to zero. 250 ms at 44100 Hz gives 11025 frames, or 22050 samples in stereo.
  const std::uint64_t frames = std::max<std::uint64_t>(1, std::uint64_t{duration_ms} * silence.sample_rate / 1000);
  silence.samples.assign(frames * silence.channels, 0.0f);
  return write_wav_pcm16(silence, path);
}

// Works in two passes: the first reads and checks every part's layout and sums the data lengths,
// the second copies the bodies. A mismatch or an excessive total is thus found before the output
// is touched. The parts must not change between the passes, since the header and offsets come from
// the first.
Status join_wav_files(const std::vector<std::filesystem::path>& parts, const std::filesystem::path& output,
                      ArtifactDigest* written) {
  if (parts.empty()) return fail(audio_error(kCodeAudioInvalid));
  auto first = read_wav_layout(parts.front());
  if (!first) return fail(first.error());
  std::vector<WavLayout> layouts;
  layouts.reserve(parts.size());
  std::uint64_t total = 0;
  for (const auto& part : parts) {
    auto layout = read_wav_layout(part);
    if (!layout) return fail(layout.error());
    // Compared byte for byte, so a differing extension in the fmt chunk is a mismatch even when
    // rate, channels and bit depth agree.
    if (layout->fmt_body != first->fmt_body) return fail(audio_error(kCodeAudioFormatMismatch));
    if (__builtin_add_overflow(total, layout->data_length, &total)) return fail(audio_error(kCodeAudioTooLarge));
    layouts.push_back(std::move(*layout));
  }
  const std::uint64_t fmt_bytes = first->fmt_body.size();
  // The first test keeps the sum in the second from wrapping. With a 16-byte fmt body the largest
  // total accepted is 4294967259 bytes.
  if (total >= (1ull << 32) || total + fmt_bytes + 20 > 0xFFFFFFFFull) return fail(audio_error(kCodeAudioTooLarge));

  const auto header = wav_file_header(first->fmt_body, static_cast<std::uint32_t>(total));

  // This empties the output before any part is copied, so the output must not be one of the parts.
  auto out = FileStream::create_truncate(output);
  if (!out) return fail(filesystem_error());
  Sha256 sha;
  DigestingWriter sink(*out, sha);
  if (!sink.write(header)) return fail(filesystem_error());
  for (std::size_t i = 0; i < parts.size(); ++i) {
    auto in = FileStream::open_read(parts[i]);
    if (!in) return fail(filesystem_error());
    if (!in->seek(layouts[i].data_offset)) return fail(filesystem_error());
    // The limit stops the copy at the end of the data body, so chunks that follow it in a part do
    // not end up in the joined audio.
    LimitedReader body(*in, layouts[i].data_length);
    if (!copy_wav_data(body, sink)) return fail(filesystem_error());
  }
  if (auto ok = sync_and_probe(*out, output); !ok) return ok;
  // Set only after the probe has succeeded; on failure the caller's value is left alone. Length
  // and hash include the header, which also went through the sink.
  if (written != nullptr) *written = ArtifactDigest{static_cast<std::int64_t>(sink.written()), sha.finish_hex()};
  return {};
}

}  // namespace taliven
