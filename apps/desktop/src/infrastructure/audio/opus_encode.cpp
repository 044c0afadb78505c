// Opus encoding of 48 kHz samples into one packet per 20 ms frame with libopus, frame by frame as a source is
// read; the two Opus header packets that both containers carry; the buffered file both write through. The
// containers themselves live in ogg_opus_writer.cpp and webm_opus_writer.cpp.
#include <opus.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <system_error>

#include "infrastructure/audio/little_endian.h"
#include "infrastructure/audio/opus_detail.h"

namespace taliven {

using namespace audio_detail;

namespace {

// Used both to create the encoder and as the input sample rate in the head packet, so the two
// agree.
constexpr std::uint32_t kOpusRate = 48000;            // Opus always runs at 48 kHz here
constexpr int kBitratePerChannel = 48000;             // 48 kbit/s per channel: clear speech, small files
constexpr int kComplexity = 9;                        // near the best quality at a modest cost
// Sizes packet_ once, and that size is also the limit passed to opus_encode_float, so a packet
// cannot run past the buffer.
constexpr std::size_t kMaxPacketBytes = 4000;         // the largest packet libopus advises reserving room for
constexpr std::size_t kOutputBufferBytes = 8192;      // containers stream to the file through one 8 KiB buffer

AppError conversion_failed() { return audio_error(kCodeAudioConversionFailed, kMessageAudioConversionFailed); }

}  // namespace

std::string opus_vendor_string() { return opus_get_version_string(); }

// The in-memory path: the whole buffer goes through one push and one finish, and the packets are
// kept in order. Nothing is resampled here, so any rate other than 48 kHz is refused.
Result<OpusEncoding> encode_opus_packets(const SampleBuffer& input) {
  if (input.sample_rate != kOpusRate || input.samples.empty()) return fail(audio_error(kCodeAudioInvalid));
  auto encoder = OpusFrameEncoder::create(input.channels);
  if (!encoder) return fail(encoder.error());
  OpusEncoding encoding;
  // Narrowing to one byte loses nothing, as create has already refused any count but 1 or 2.
  encoding.channels = static_cast<std::uint8_t>(input.channels);
  // The span points into the encoder's reused packet_ buffer, so each packet is copied before the
  // next frame overwrites it.
  const OpusPacketSink keep = [&](std::span<const std::uint8_t> packet) -> Status {
    encoding.packets.emplace_back(packet.begin(), packet.end());
    return {};
  };
  if (auto ok = encoder->push(input.samples, keep); !ok) return fail(ok.error());
  auto count = encoder->finish(keep);
  if (!count) return fail(count.error());
  encoding.sample_count = *count;
  return encoding;
}

// Fixed layout of 8 + 1 + 1 + 2 + 4 + 2 + 1 = 19 bytes, with the multi-byte fields little-endian.
std::vector<std::uint8_t> opus_head_packet(const OpusEncoding& encoding) {
  std::vector<std::uint8_t> head(kOpusHeadBytes, 0);
  std::memcpy(head.data(), "OpusHead", 8);
  head[8] = 1;  // version
  head[9] = encoding.channels;
  store_le16(head.data() + 10, encoding.pre_skip);
  store_le32(head.data() + 12, kOpusRate);  // input sample rate
  store_le16(head.data() + 16, 0);          // output gain
  head[18] = 0;                        // mapping family 0: mono or stereo, no table
  return head;
}

std::vector<std::uint8_t> opus_tags_packet() {
  const std::string vendor = opus_vendor_string();
  // Magic, vendor length, vendor text, comment count. A 14-byte vendor string gives 30 bytes, with
  // the count at offset 26.
  std::vector<std::uint8_t> tags(8 + 4 + vendor.size() + 4, 0);
  std::memcpy(tags.data(), "OpusTags", 8);
  store_le32(tags.data() + 8, static_cast<std::uint32_t>(vendor.size()));
  std::memcpy(tags.data() + 12, vendor.data(), vendor.size());
  store_le32(tags.data() + 12 + vendor.size(), 0);  // no user comments
  return tags;
}

namespace audio_detail {

std::optional<std::uint32_t> opus_packet_duration(std::span<const std::uint8_t> packet) {
  if (packet.empty()) return std::nullopt;
  const std::uint8_t toc = packet[0];
  // The top five bits choose mode and frame length, the low two say how frames are counted. Bit 2
  // marks stereo and is ignored, since durations are per channel. For 0xFC, config is 31 and the
  // code is 0, so the packet holds one frame of 960 samples.
  const unsigned config = toc >> 3;
  std::uint32_t count = 0;
  switch (toc & 0x3) {
    case 0:
      count = 1;
      break;
    case 1:
    case 2:
      count = 2;
      break;
    default:
      // Code 3 keeps its frame count in the low six bits of a second byte, so that byte must exist
      // and the count must not be zero.
      if (packet.size() < 2 || (packet[1] & 0x3F) == 0) return std::nullopt;
      count = packet[1] & 0x3F;
  }
  // Frame length by configuration: SILK 10/20/40/60 ms, hybrid 10/20 ms, CELT 2.5/5/10/20 ms.
  static constexpr std::uint32_t kSilk[] = {480, 960, 1920, 2880};
  static constexpr std::uint32_t kHybrid[] = {480, 960};
  static constexpr std::uint32_t kCelt[] = {120, 240, 480, 960};
  // Each mode's range starts at a multiple of its table's length, so the remainder is the index:
  // config 9 gives kSilk[1] = 960, config 13 gives kHybrid[1] = 960.
  std::uint32_t frame = config < 12 ? kSilk[config % 4] : config < 16 ? kHybrid[config % 2] : kCelt[config % 4];
  std::uint32_t duration = count * frame;
  // Seven frames of 960 make 6720 samples and are refused; six make exactly 5760 and pass.
  if (duration > kMaxOpusPacketDuration) return std::nullopt;
  return duration;
}

// ---- the frame-by-frame encoder ----

void OpusFrameEncoder::EncoderDeleter::operator()(OpusEncoder* encoder) const { opus_encoder_destroy(encoder); }

OpusFrameEncoder::OpusFrameEncoder(std::unique_ptr<OpusEncoder, EncoderDeleter> encoder, std::uint16_t channels)
    : encoder_(std::move(encoder)), channels_(channels), frame_(kOpusFrameSamples * channels), packet_(kMaxPacketBytes) {}

Result<OpusFrameEncoder> OpusFrameEncoder::create(std::uint16_t channels) {
  if (channels != 1 && channels != 2) return fail(conversion_failed());
  int error = OPUS_OK;
  // Owned from the start, so each early return below also destroys the encoder.
  std::unique_ptr<OpusEncoder, EncoderDeleter> encoder(
      opus_encoder_create(static_cast<opus_int32>(kOpusRate), channels, OPUS_APPLICATION_AUDIO, &error));
  if (!encoder || error != OPUS_OK) return fail(conversion_failed());
  if (opus_encoder_ctl(encoder.get(), OPUS_SET_BITRATE(kBitratePerChannel * channels)) != OPUS_OK ||
      opus_encoder_ctl(encoder.get(), OPUS_SET_COMPLEXITY(kComplexity)) != OPUS_OK) {
    return fail(conversion_failed());
  }
  return OpusFrameEncoder(std::move(encoder), channels);
}

Status OpusFrameEncoder::encode_frame(const OpusPacketSink& sink) {
  // libopus takes only whole frames. A full frame is left as it is, a partial one gets a silent
  // tail, and with filled_ at 0 the whole frame is silence.
  std::fill(frame_.begin() + static_cast<std::ptrdiff_t>(filled_), frame_.end(), 0.0f);
  opus_int32 bytes = opus_encode_float(encoder_.get(), frame_.data(), static_cast<int>(kOpusFrameSamples),
                                       packet_.data(), static_cast<opus_int32>(packet_.size()));
  if (bytes < 0) return fail(conversion_failed());
  // The frame counts as consumed before the sink runs, so a sink failure does not make it pending
  // again.
  filled_ = 0;
  ++frames_encoded_;
  return sink(std::span<const std::uint8_t>(packet_.data(), static_cast<std::size_t>(bytes)));
}

// A partial frame stays in frame_ between calls, so block sizes need not match frames. In stereo a
// frame is 1920 floats: pushing 3000 encodes one frame and leaves 1080 for the next push or
// finish.
Status OpusFrameEncoder::push(std::span<const float> samples, const OpusPacketSink& sink) {
  samples_pushed_ += samples.size();
  while (!samples.empty()) {
    const std::size_t count = std::min(samples.size(), frame_.size() - filled_);
    std::copy_n(samples.begin(), count, frame_.begin() + static_cast<std::ptrdiff_t>(filled_));
    filled_ += count;
    samples = samples.subspan(count);
    if (filled_ == frame_.size()) {
      if (auto ok = encode_frame(sink); !ok) return ok;
    }
  }
  return {};
}

Result<std::uint64_t> OpusFrameEncoder::finish(const OpusPacketSink& sink) {
  // samples_pushed_ counts interleaved values, so dividing by the channels gives the length per
  // channel, without any padding.
  const std::uint64_t sample_count = samples_pushed_ / channels_;
  if (sample_count == 0) return fail(audio_error(kCodeAudioInvalid));
  // Enough frames that, after the pre-skip a player drops, every input sample is decoded.
  const std::uint64_t frames = (sample_count + kOpusPreSkip + kOpusFrameSamples - 1) / kOpusFrameSamples;
  // The first pass encodes whatever partial frame push left, later ones pure silence. If samples
  // plus pre-skip come to 1921, the rounding up gives 3 frames.
  while (frames_encoded_ < frames) {
    if (auto ok = encode_frame(sink); !ok) return fail(ok.error());
  }
  return sample_count;
}

// The reader must run the first callback before it delivers samples, because the second uses the
// encoder and to_writer the writer, both empty until then.
Status encode_opus_file(const std::filesystem::path& source, const OpusWriterFactory& open_writer) {
  std::optional<OpusFrameEncoder> encoder;
  std::unique_ptr<OpusPacketWriter> writer;
  const OpusPacketSink to_writer = [&](std::span<const std::uint8_t> packet) { return writer->add(packet); };
  auto read = read_conversion_source_blocks(
      source,
      [&](std::uint16_t channels, std::uint64_t frames) -> Status {
        // An empty source and a bad channel count are refused before open_writer runs, so neither
        // leads to an output being opened.
        if (frames == 0) return fail(audio_error(kCodeAudioInvalid));
        auto made = OpusFrameEncoder::create(channels);
        if (!made) return fail(made.error());
        encoder.emplace(std::move(*made));
        auto opened = open_writer(static_cast<std::uint8_t>(channels));
        if (!opened) return fail(opened.error());
        writer = std::move(*opened);
        return {};
      },
      [&](std::span<const float> samples) { return encoder->push(samples, to_writer); });
  if (!read) return read;
  // The padding frames reach the writer first; it is then told the unpadded length, from which the
  // Ogg writer sets its final granule.
  auto sample_count = encoder->finish(to_writer);
  if (!sample_count) return fail(sample_count.error());
  return writer->finish(*sample_count);
}

// ---- the buffered output file ----

BufferedFile::BufferedFile(FileStream file, std::filesystem::path path)
    : file_(std::move(file)), path_(std::move(path)) {
  buffer_.reserve(kOutputBufferBytes);
}

// The exchange leaves the source's path empty, so its destructor does not remove the file that now
// belongs to the new object.
BufferedFile::BufferedFile(BufferedFile&& other) noexcept
    : file_(std::move(other.file_)), path_(std::exchange(other.path_, {})), buffer_(std::move(other.buffer_)) {}

// A path still set means finish did not succeed. The file is closed before removal because some
// platforms refuse to delete an open one, and a removal error is dropped since a destructor cannot
// report it.
BufferedFile::~BufferedFile() {
  if (path_.empty()) return;
  (void)file_.close();
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
}

// When creation fails no BufferedFile exists, so a file already at the path is not removed by the
// destructor.
Result<BufferedFile> BufferedFile::create_new(const std::filesystem::path& path) {
  auto file = FileStream::create_new(path);
  if (!file) return fail(filesystem_error());
  return BufferedFile(std::move(*file), path);
}

bool BufferedFile::write(std::span<const std::uint8_t> bytes) {
  // Flushing first keeps the bytes in order: with 8000 buffered, 300 more would exceed 8192, so
  // the 8000 go out and the 300 start a new buffer.
  if (buffer_.size() + bytes.size() > kOutputBufferBytes && !flush()) return false;
  // The buffer is empty by now, so a large block can go straight to the file without overtaking
  // earlier bytes.
  if (bytes.size() >= kOutputBufferBytes) return file_.write(bytes).has_value();
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  return true;
}

bool BufferedFile::flush() {
  if (buffer_.empty()) return true;
  bool ok = file_.write(buffer_).has_value();
  // Cleared even when the write failed, so those bytes are not retried.
  buffer_.clear();
  return ok;
}

bool BufferedFile::finish() {
  if (!flush() || !file_.sync() || !file_.close()) return false;
  // Cleared only after flush, sync and close have all succeeded; until then the destructor still
  // removes the file.
  path_.clear();
  return true;
}

}  // namespace audio_detail

}  // namespace taliven
