// The audio files of synthesis: the RIFF chunk walk, checking them, reading them as 48 kHz samples, writing
// 16-bit PCM, joining parts, the waveform peaks, the local voice effects, and Opus encoding into Ogg and WebM.
//
//   if (auto ok = probe_wav_file(path); !ok) return fail(ok.error());
//   Result<SampleBuffer> samples = read_conversion_source(path);        // any accepted WAV, now at 48 kHz
//   auto ok = join_wav_files({part_a, part_b}, joined);                // streams, never loads a part
//   auto ok = apply_voice_effects(joined, final_path, request.text_effects);   // the local effects only
//   auto ok = write_ogg_opus_file(final_path, target);                  // or write_webm_opus_file
#pragma once

#include <array>
#include <cstddef>
#include <cstring>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "application/app_error.h"
#include "infrastructure/audio/little_endian.h"
#include "records/records.h"

namespace taliven {

struct TtsTextEffect;  // records/synthesis_records.h

// ---- failure codes ----

inline constexpr const char* kCodeAudioInvalid = "audio_invalid";
inline constexpr const char* kCodeAudioTooLarge = "audio_too_large";
inline constexpr const char* kCodeAudioFormatMismatch = "audio_format_mismatch";
inline constexpr const char* kCodeAudioConversionSourceSize = "audio_conversion_source_size";
inline constexpr const char* kCodeAudioConversionPcmRequired = "audio_conversion_pcm_required";
inline constexpr const char* kCodeAudioConversionFailed = "audio_conversion_failed";
inline constexpr const char* kMessageAudioConversionSource = "error.audioConversionSource";
inline constexpr const char* kMessageAudioConversionFailed = "error.audioConversionFailed";

// A failure of the audio work that retrying cannot mend (no details, no remediation).
AppError audio_error(const char* code, const char* message_key = kMessageGeneric);

// ---- values ----

// Interleaved samples in -1..1, frame after frame.
struct SampleBuffer {
  std::vector<float> samples;
  std::uint16_t channels = 1;
  std::uint32_t sample_rate = 48000;
};

// Where a WAV file keeps its format and its samples.
struct WavLayout {
  std::vector<std::uint8_t> fmt_body;  // the first "fmt " chunk's body, of any length
  std::uint64_t data_offset = 0;       // file offset of the first "data" chunk's body
  std::uint64_t data_length = 0;
};

// The local voice effects of a file, gathered from its text effects (each applies to the whole file).
struct VoiceEffectPlan {
  bool soft = false;
  std::optional<float> timbre = std::nullopt;  // amount in -1..1, from the last timbre effect
  bool whisper = false;
  bool drc = false;
  int emphasis_level = 0;  // 0 none, 1 reduced, 2 moderate, 3 strong
  bool breath = false;
};

// One text effect as the planner reads it: its kind text ("soft", "timbre", "emphasis", ...) and value.
struct VoiceEffectEntry {
  std::string_view kind;
  std::optional<std::string_view> value;
};

// ---- byte streams ----

class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Up to buffer.size() bytes; 0 at the end.
  virtual std::expected<std::size_t, std::error_code> read(std::span<std::uint8_t> buffer) = 0;
};

class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  // All of the bytes, or an error.
  virtual std::expected<void, std::error_code> write(std::span<const std::uint8_t> bytes) = 0;
};

// What FileStream::open_read answers for a path that is not a regular file (a folder, FIFO, socket or device).
std::error_code not_regular_file_error();

// An open file that owns its descriptor.
class FileStream final : public ByteReader, public ByteWriter {
 public:
  // A regular file only: anything else fails at once with not_regular_file_error(), before a byte is read.
  static std::expected<FileStream, std::error_code> open_read(const std::filesystem::path& path);
  // Creates the file when missing and truncates it when present.
  static std::expected<FileStream, std::error_code> create_truncate(const std::filesystem::path& path);
  // Fails with "file exists" when anything stands at the path.
  static std::expected<FileStream, std::error_code> create_new(const std::filesystem::path& path);

  FileStream(FileStream&& other) noexcept;
  FileStream& operator=(FileStream&& other) noexcept;
  FileStream(const FileStream&) = delete;
  FileStream& operator=(const FileStream&) = delete;
  ~FileStream();

  std::expected<std::size_t, std::error_code> read(std::span<std::uint8_t> buffer) override;
  std::expected<void, std::error_code> write(std::span<const std::uint8_t> bytes) override;
  // Exactly buffer.size() bytes at the offset; a short file is an error.
  std::expected<void, std::error_code> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer);
  std::expected<void, std::error_code> seek(std::uint64_t offset);
  std::expected<std::uint64_t, std::error_code> size();
  std::expected<void, std::error_code> sync();
  // Closes now and reports a failure that the destructor would swallow.
  std::expected<void, std::error_code> close();

 private:
  explicit FileStream(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The SHA-256 of a file in lowercase hexadecimal, read through one 64 KiB buffer, and into bytes_read (when
// given) the count of bytes it read; "filesystem_operation_failed" when it cannot be opened or read.
Result<std::string> sha256_of_file(const std::filesystem::path& path, std::uint64_t* bytes_read = nullptr);

// A reader that ends after a number of bytes of another reader.
class LimitedReader final : public ByteReader {
 public:
  LimitedReader(ByteReader& inner, std::uint64_t limit) : inner_(inner), remaining_(limit) {}
  std::expected<std::size_t, std::error_code> read(std::span<std::uint8_t> buffer) override;

 private:
  ByteReader& inner_;
  std::uint64_t remaining_;
};

// Copies through one 8 KiB buffer until the reader ends; interrupted reads are retried.
std::expected<std::uint64_t, std::error_code> copy_reader_to_writer(ByteReader& reader, ByteWriter& writer);
// The same, for the data body of a WAV part: until the limit is reached.
std::expected<std::uint64_t, std::error_code> copy_wav_data(LimitedReader& reader, ByteWriter& writer);

// ---- RIFF chunks ----

inline constexpr std::uint64_t kRiffHeaderBytes = 12;      // "RIFF", the 32-bit RIFF size, "WAVE"
inline constexpr std::uint64_t kRiffChunkHeaderBytes = 8;  // a 4-byte id and a 32-bit body size

// True when the first 12 bytes read "RIFF", any size, then "WAVE".
bool is_riff_wave(std::span<const std::uint8_t, kRiffHeaderBytes> head);

// A file's bytes, or bytes already in memory, read through one window of bounded size: the headers of small
// chunks lie close together (a tail of empty chunks holds one every 8 bytes), and one read of the file serves
// all those in the window. The file is never read whole.
class RiffWindow {
 public:
  static constexpr std::size_t kDefaultBytes = 65536;

  RiffWindow(FileStream& file, std::uint64_t length, std::size_t window_bytes = kDefaultBytes);
  explicit RiffWindow(std::span<const std::uint8_t> bytes);
  RiffWindow(const RiffWindow&) = delete;  // held_ points into window_
  RiffWindow& operator=(const RiffWindow&) = delete;

  std::uint64_t length() const { return length_; }
  // The count bytes from at where the window (or memory) holds them already, valid until the next read; none
  // when reading them needs the file.
  const std::uint8_t* held(std::uint64_t at, std::size_t count) const {
    if (at < start_ || at - start_ > filled_ || count > filled_ - (at - start_)) return nullptr;
    return held_ + (at - start_);
  }
  // out.size() bytes from at: asking past the length is io_error, and so is a failed read of the file. A span
  // longer than the window is read straight from the file.
  std::expected<void, std::error_code> read(std::uint64_t at, std::span<std::uint8_t> out) {
    const std::uint8_t* bytes = held(at, out.size());
    if (bytes == nullptr) return read_file(at, out);
    if (!out.empty()) std::memcpy(out.data(), bytes, out.size());
    return {};
  }

 private:
  std::expected<void, std::error_code> read_file(std::uint64_t at, std::span<std::uint8_t> out);

  FileStream* file_ = nullptr;  // none when the bytes are in memory
  std::uint64_t length_ = 0;
  std::vector<std::uint8_t> window_;
  const std::uint8_t* held_ = nullptr;  // the bytes from start_ on: the window's, or all of them in memory
  std::uint64_t start_ = 0;
  std::size_t filled_ = 0;
};

// One chunk as its header gives it. Its body may run past the end of the bytes: each caller judges that.
struct RiffChunk {
  std::array<std::uint8_t, 4> id{};
  std::uint64_t header_offset = 0;  // where the id stands; the 32-bit size follows it
  std::uint64_t offset = 0;         // where the body starts
  std::uint32_t length = 0;         // the body's size as declared

  // tag: four characters, such as "fmt ".
  bool is(const char* tag) const { return std::memcmp(id.data(), tag, 4) == 0; }
  // Where the body ends, before any pad byte.
  std::uint64_t end() const { return offset + length; }
};

enum class RiffStep { next, stop };

// Hands each chunk from offset 12 on to on_chunk, in order, while a whole chunk header lies within the length;
// after an odd body the next chunk starts one pad byte later. Ends at the end, when on_chunk answers stop or
// fails (its failure is the walk's), or with "filesystem_operation_failed" when a header cannot be read.
// before_block, when given, is asked before each header that needs a further block of the file, so that a walk
// over gigabytes of small chunks can be stopped; its failure ends the walk and is the walk's. on_chunk is any
// callable giving Result<RiffStep>: a template, so that a tail of empty chunks (one every 8 bytes) costs no call
// per chunk.
template <typename OnChunk>
Status walk_riff_chunks(RiffWindow& window, OnChunk&& on_chunk, const std::function<Status()>& before_block = {}) {
  std::uint64_t at = kRiffHeaderBytes;
  while (at + kRiffChunkHeaderBytes <= window.length()) {
    // Most headers are read in place; the chunk is a copy, as on_chunk may read through the window and move it.
    std::array<std::uint8_t, kRiffChunkHeaderBytes> header;
    const std::uint8_t* bytes = window.held(at, kRiffChunkHeaderBytes);
    if (bytes == nullptr) {
      if (before_block) {
        if (auto ok = before_block(); !ok) return ok;
      }
      if (!window.read(at, header)) return fail(filesystem_error());
      bytes = header.data();
    }
    RiffChunk chunk;
    std::memcpy(chunk.id.data(), bytes, 4);
    chunk.header_offset = at;
    chunk.offset = at + kRiffChunkHeaderBytes;
    chunk.length = load_le32(bytes + 4);
    Result<RiffStep> step = on_chunk(chunk);
    if (!step) return fail(step.error());
    if (*step == RiffStep::stop) return {};
    at = chunk.end() + (chunk.length & 1U);  // odd bodies carry one pad byte
  }
  return {};
}

// ---- checking ----

Status probe_wav_file(const std::filesystem::path& path);
// For wav the chunk walk; for the compressed formats the first bytes only.
Status probe_audio_file(const std::filesystem::path& path, AudioFormat format);
Result<WavLayout> read_wav_layout(const std::filesystem::path& path);

// ---- reading ----

// Any accepted WAV (8/16/24/32-bit PCM or 32-bit float, 1 or 2 channels, 8..192 kHz) as samples at 48 kHz.
Result<SampleBuffer> read_conversion_source(const std::filesystem::path& path);
// The same in blocks, so no caller need hold the whole file: `start` gets the channel count and the number of
// 48 kHz frames to come, then `block` gets the interleaved samples in order, some thousands of frames at a time.
// The first failure of either ends the read with it. Holding one block, it takes a file of any length (the
// 256 MiB bound is the whole read's), so exports of long jobs stream.
Status read_conversion_source_blocks(const std::filesystem::path& path,
                                     const std::function<Status(std::uint16_t channels, std::uint64_t frames)>& start,
                                     const std::function<Status(std::span<const float> samples)>& block);
// Linear interpolation to 48 kHz, the last frame repeated at the end.
Result<std::vector<float>> resample_to_48k(std::span<const float> samples, std::uint16_t channels,
                                           std::uint32_t sample_rate);

// ---- writing ----

// A 44-byte header and signed 16-bit samples; synced to disk and probed.
Status write_wav_pcm16(const SampleBuffer& buffer, const std::filesystem::path& path);
// duration_ms (1..2000) of mono silence at 48 kHz.
Status write_silence_wav(const std::filesystem::path& path, std::uint32_t duration_ms);
// duration_ms (1..2000) of 16-bit silence at the sample rate and channel count of the WAV part it goes
// between, so that the two join.
Status write_silence_wav_like(const std::filesystem::path& path, std::uint32_t duration_ms,
                              const std::filesystem::path& part);
// The one writer of WAV headers. The bytes before a WAV file's samples: the RIFF header, one "fmt " chunk
// holding fmt_body as given (no pad byte follows an odd body) and the header of a "data" chunk of data_bytes.
// The RIFF size is fmt_body.size() + 20 + data_bytes, taken modulo 2^32: callers bound their sizes first.
std::vector<std::uint8_t> wav_file_header(std::span<const std::uint8_t> fmt_body, std::uint32_t data_bytes);
// The 16-byte fmt body of 16-bit integer PCM.
std::array<std::uint8_t, 16> pcm16_fmt_body(std::uint32_t sample_rate, std::uint16_t channels);
// The 44-byte header of a 16-bit PCM WAV holding data_bytes of samples.
std::array<std::uint8_t, 44> pcm16_wav_header(std::uint32_t sample_rate, std::uint16_t channels,
                                              std::uint32_t data_bytes);
// For a writer that learns its sizes only after the samples: writes the RIFF size (file_bytes less 8) and
// data_bytes into the size field of the data chunk whose header starts at data_header_offset, each as four
// little-endian bytes through write_at(offset, bytes). False, nothing written, when a size does not fit in 32 bits
// or the file ends before that chunk's header does; false too when a write fails.
using WavWriteAt = std::function<bool(std::uint64_t offset, std::span<const std::uint8_t> bytes)>;
bool set_wav_sizes(std::uint64_t file_bytes, std::uint64_t data_header_offset, std::uint64_t data_bytes,
                   const WavWriteAt& write_at);
// The size and SHA-256 of a finished audio file.
struct ArtifactDigest {
  std::int64_t byte_size = 0;
  std::string sha256;  // 64 lower-case hexadecimal characters
};

// Parts sharing one fmt body, their data in order; no other chunk is carried over. With `written`, the size
// and digest of the joined file, taken from the bytes as they go out (the join knows every size before it
// writes the header), so the file need not be read back.
Status join_wav_files(const std::vector<std::filesystem::path>& parts, const std::filesystem::path& output,
                      ArtifactDigest* written = nullptr);

// ---- waveform ----

inline constexpr std::size_t kWaveformPeakCount = 96;  // bars the page draws
Result<std::vector<float>> compute_waveform_peaks(const std::filesystem::path& path);

// ---- voice effects ----

VoiceEffectPlan plan_voice_effects(std::span<const VoiceEffectEntry> effects);
VoiceEffectPlan plan_voice_effects(std::span<const TtsTextEffect> effects);
// Reads the source at 48 kHz, applies the plan and writes 16-bit PCM to the destination (always rewritten).
Status apply_voice_effects(const std::filesystem::path& source, const std::filesystem::path& destination,
                           const VoiceEffectPlan& plan);
Status apply_voice_effects(const std::filesystem::path& source, const std::filesystem::path& destination,
                           std::span<const TtsTextEffect> effects);
// The plan's steps in their fixed order on a buffer at its own rate.
Status apply_voice_effect_plan(SampleBuffer& buffer, const VoiceEffectPlan& plan);
void apply_timbre(SampleBuffer& buffer, float amount);
void apply_drc(SampleBuffer& buffer);
void apply_whisper(SampleBuffer& buffer);

// ---- Opus in Ogg and WebM ----

inline constexpr std::uint16_t kOpusPreSkip = 312;  // the encoder's look-ahead at 48 kHz: 120 + 192 samples

struct OpusEncoding {
  std::uint8_t channels = 1;
  std::uint16_t pre_skip = kOpusPreSkip;
  std::vector<std::vector<std::uint8_t>> packets;  // one per 20 ms frame
  std::uint64_t sample_count = 0;                  // input samples per channel
};

Result<OpusEncoding> encode_opus_packets(const SampleBuffer& input);
std::vector<std::uint8_t> opus_head_packet(const OpusEncoding& encoding);
std::vector<std::uint8_t> opus_tags_packet();
// The name and version of the Opus encoder, as written into the tags.
std::string opus_vendor_string();
// The Ogg page checksum: CRC-32 of polynomial 0x04C11DB7, initial 0, no reflection, no final inversion.
std::uint32_t ogg_crc32(std::span<const std::uint8_t> bytes);

// Both create the target as a new file: one that exists already is "filesystem_operation_failed".
Status write_ogg_opus_file(const std::filesystem::path& source, const std::filesystem::path& target);
Status write_webm_opus_file(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace taliven
