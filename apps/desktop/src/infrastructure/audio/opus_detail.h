// What the Opus encoder and the two container writers share: frame sizes, the duration a packet's
// table-of-contents byte announces, the frame-by-frame encoder, the buffered output file and the container
// writer the encoder feeds. Private to infrastructure/audio.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "infrastructure/audio/audio.h"

struct OpusEncoder;  // libopus

namespace taliven::audio_detail {

inline constexpr std::uint32_t kOpusFrameSamples = 960;         // 20 ms per channel at 48 kHz
inline constexpr std::size_t kOpusHeadBytes = 19;               // OpusHead with mapping family 0
inline constexpr std::uint32_t kMaxOpusPacketDuration = 5760;   // 120 ms, the longest packet Opus allows

// Samples per channel at 48 kHz that the packet holds; none for an empty or malformed packet or one over 120 ms.
std::optional<std::uint32_t> opus_packet_duration(std::span<const std::uint8_t> packet);

using OpusPacketSink = std::function<Status(std::span<const std::uint8_t> packet)>;

// Encodes interleaved 48 kHz samples as they come, one packet per 20 ms frame, and at the end adds zero-padded
// frames until, after the pre-skip a player drops, every input sample is decoded. Only one frame is held.
class OpusFrameEncoder {
 public:
  // "audio_conversion_failed" for a channel count other than 1 or 2 or an encoder libopus refuses.
  static Result<OpusFrameEncoder> create(std::uint16_t channels);
  // Hands every frame these samples complete to the sink.
  Status push(std::span<const float> samples, const OpusPacketSink& sink);
  // The padded last frames; answers the input samples per channel ("audio_invalid" when there were none).
  Result<std::uint64_t> finish(const OpusPacketSink& sink);

 private:
  struct EncoderDeleter {
    void operator()(OpusEncoder* encoder) const;
  };
  OpusFrameEncoder(std::unique_ptr<OpusEncoder, EncoderDeleter> encoder, std::uint16_t channels);
  Status encode_frame(const OpusPacketSink& sink);

  std::unique_ptr<OpusEncoder, EncoderDeleter> encoder_;
  std::uint16_t channels_;
  std::vector<float> frame_;            // one frame's interleaved samples
  std::size_t filled_ = 0;              // samples of frame_ filled so far
  std::uint64_t samples_pushed_ = 0;    // interleaved, over the whole input
  std::uint64_t frames_encoded_ = 0;
  std::vector<std::uint8_t> packet_;    // the encoder's output, reused
};

// A container of Opus packets being written: packets in order, then the end with the input's length.
class OpusPacketWriter {
 public:
  virtual ~OpusPacketWriter() = default;
  virtual Status add(std::span<const std::uint8_t> packet) = 0;
  virtual Status finish(std::uint64_t sample_count) = 0;
};

// Makes the writer once the source's channel count is known.
using OpusWriterFactory = std::function<Result<std::unique_ptr<OpusPacketWriter>>(std::uint8_t channels)>;

// Reads a WAV source in blocks at 48 kHz, encodes it frame by frame and hands the packets to the writer, so an
// export of any length holds one block of samples and a page or cluster of packets at a time.
Status encode_opus_file(const std::filesystem::path& source, const OpusWriterFactory& open_writer);

// A file created new and written through one 8 KiB buffer. Unless finish() succeeds, the destructor removes
// it, so a failed export leaves nothing half-written behind.
class BufferedFile {
 public:
  // "filesystem_operation_failed" when anything stands at the path.
  static Result<BufferedFile> create_new(const std::filesystem::path& path);
  BufferedFile(BufferedFile&& other) noexcept;
  BufferedFile& operator=(BufferedFile&&) = delete;
  BufferedFile(const BufferedFile&) = delete;
  BufferedFile& operator=(const BufferedFile&) = delete;
  ~BufferedFile();

  bool write(std::span<const std::uint8_t> bytes);
  // Flushes, syncs to disk and closes.
  bool finish();

 private:
  BufferedFile(FileStream file, std::filesystem::path path);
  bool flush();

  FileStream file_;
  std::filesystem::path path_;  // empty once finished or moved from
  std::vector<std::uint8_t> buffer_;
};

// An Ogg Opus stream on a new file: the header pages at once, then the packets as they come. The last packet's
// granule is known only at finish, so one packet is held back.
Result<std::unique_ptr<OpusPacketWriter>> open_ogg_opus_writer(const std::filesystem::path& target,
                                                               std::uint8_t channels, std::uint16_t pre_skip);

// The Ogg pages of a whole encoding, written to a new file.
Status write_ogg_opus_stream(const OpusEncoding& encoding, const std::filesystem::path& target);

}  // namespace taliven::audio_detail
