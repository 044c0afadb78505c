// Opus encoding of a 48 kHz sample buffer into one packet per 20 ms frame with libopus, and the two Opus
// header packets that both containers carry. The containers themselves live in ogg_opus_writer.cpp and
// webm_opus_writer.cpp.
#include <opus.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "infrastructure/audio/opus_detail.h"
#include "infrastructure/audio/wav_chunks.h"

namespace taliven {

using namespace audio_detail;

namespace {

constexpr std::uint32_t kOpusRate = 48000;            // Opus always runs at 48 kHz here
constexpr int kBitratePerChannel = 48000;             // 48 kbit/s per channel: clear speech, small files
constexpr int kComplexity = 9;                        // near the best quality at a modest cost
constexpr std::size_t kMaxPacketBytes = 4000;         // the largest packet libopus advises reserving room for

struct EncoderDeleter {
  void operator()(OpusEncoder* e) const { opus_encoder_destroy(e); }
};

AppError conversion_failed() { return audio_error(kCodeAudioConversionFailed, kMessageAudioConversionFailed); }

}  // namespace

std::string opus_vendor_string() { return opus_get_version_string(); }

Result<OpusEncoding> encode_opus_packets(const SampleBuffer& input) {
  if (input.sample_rate != kOpusRate || input.samples.empty()) return fail(audio_error(kCodeAudioInvalid));
  if (input.channels != 1 && input.channels != 2) return fail(conversion_failed());
  const std::size_t channels = input.channels;
  const std::size_t frame_samples = kOpusFrameSamples * channels;

  int error = OPUS_OK;
  std::unique_ptr<OpusEncoder, EncoderDeleter> encoder(
      opus_encoder_create(static_cast<opus_int32>(kOpusRate), static_cast<int>(channels), OPUS_APPLICATION_AUDIO,
                          &error));
  if (!encoder || error != OPUS_OK) return fail(conversion_failed());
  if (opus_encoder_ctl(encoder.get(), OPUS_SET_BITRATE(kBitratePerChannel * static_cast<int>(channels))) != OPUS_OK ||
      opus_encoder_ctl(encoder.get(), OPUS_SET_COMPLEXITY(kComplexity)) != OPUS_OK) {
    return fail(conversion_failed());
  }

  OpusEncoding encoding;
  encoding.channels = static_cast<std::uint8_t>(channels);
  encoding.sample_count = input.samples.size() / channels;
  // Enough frames that, after the pre-skip a player drops, every input sample is decoded.
  const std::uint64_t frames = (encoding.sample_count + kOpusPreSkip + kOpusFrameSamples - 1) / kOpusFrameSamples;
  encoding.packets.reserve(static_cast<std::size_t>(frames));
  std::vector<float> frame(frame_samples);
  std::vector<std::uint8_t> packet(kMaxPacketBytes);
  for (std::uint64_t k = 0; k < frames; ++k) {
    std::fill(frame.begin(), frame.end(), 0.0f);
    const std::uint64_t start = k * frame_samples;
    if (start < input.samples.size()) {
      const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(frame_samples, input.samples.size() - start));
      std::copy_n(input.samples.begin() + static_cast<std::ptrdiff_t>(start), count, frame.begin());
    }
    opus_int32 bytes = opus_encode_float(encoder.get(), frame.data(), static_cast<int>(kOpusFrameSamples),
                                         packet.data(), static_cast<opus_int32>(packet.size()));
    if (bytes < 0) return fail(conversion_failed());
    encoding.packets.emplace_back(packet.begin(), packet.begin() + bytes);
  }
  return encoding;
}

std::vector<std::uint8_t> opus_head_packet(const OpusEncoding& encoding) {
  std::vector<std::uint8_t> head(kOpusHeadBytes, 0);
  std::memcpy(head.data(), "OpusHead", 8);
  head[8] = 1;  // version
  head[9] = encoding.channels;
  put16(head.data() + 10, encoding.pre_skip);
  put32(head.data() + 12, kOpusRate);  // input sample rate
  put16(head.data() + 16, 0);          // output gain
  head[18] = 0;                        // mapping family 0: mono or stereo, no table
  return head;
}

std::vector<std::uint8_t> opus_tags_packet() {
  const std::string vendor = opus_vendor_string();
  std::vector<std::uint8_t> tags(8 + 4 + vendor.size() + 4, 0);
  std::memcpy(tags.data(), "OpusTags", 8);
  put32(tags.data() + 8, static_cast<std::uint32_t>(vendor.size()));
  std::memcpy(tags.data() + 12, vendor.data(), vendor.size());
  put32(tags.data() + 12 + vendor.size(), 0);  // no user comments
  return tags;
}

namespace audio_detail {

std::optional<std::uint32_t> opus_packet_duration(std::span<const std::uint8_t> packet) {
  if (packet.empty()) return std::nullopt;
  const std::uint8_t toc = packet[0];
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
      if (packet.size() < 2 || (packet[1] & 0x3F) == 0) return std::nullopt;
      count = packet[1] & 0x3F;
  }
  // Frame length by configuration: SILK 10/20/40/60 ms, hybrid 10/20 ms, CELT 2.5/5/10/20 ms.
  static constexpr std::uint32_t kSilk[] = {480, 960, 1920, 2880};
  static constexpr std::uint32_t kHybrid[] = {480, 960};
  static constexpr std::uint32_t kCelt[] = {120, 240, 480, 960};
  std::uint32_t frame = config < 12 ? kSilk[config % 4] : config < 16 ? kHybrid[config % 2] : kCelt[config % 4];
  std::uint32_t duration = count * frame;
  if (duration > kMaxOpusPacketDuration) return std::nullopt;
  return duration;
}

}  // namespace audio_detail

}  // namespace taliven
