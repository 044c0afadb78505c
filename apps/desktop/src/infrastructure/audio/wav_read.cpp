// Reading a WAV file as floating-point samples at 48 kHz, and the linear resampler to 48 kHz.
// The data body is decoded and resampled as it streams in: the whole read holds only the 48 kHz result, the
// block read one block.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>

#include "infrastructure/audio/little_endian.h"
#include "infrastructure/audio/wav_chunks.h"

namespace taliven {

using namespace audio_detail;

namespace {

// Turns PCM or 32-bit float WAV files of one or two channels into interleaved float samples at 48
// kHz. One block loop serves both readers: it validates the headers, announces the channels and
// output frames through start, then decodes block by block and hands the samples to block, passing
// them through a Resampler48k when the rate differs. The whole-file reader collects these blocks
// in a buffer; the block reader forwards its caller's callbacks. The resampler keeps its last two
// frames between pushes, so block borders leave no mark on the output.
constexpr std::uint64_t kTargetRate = 48000;                   // every buffer the reader gives is at 48 kHz
constexpr std::uint64_t kMinSourceBytes = 44;                  // the plainest header with no room to spare
constexpr std::uint64_t kMaxSourceBytes = 268435456;           // 256 MiB bounds the memory of a whole-file read
constexpr std::uint64_t kNoSizeLimit = ~0ull;                  // a block read holds one block, whatever the length
constexpr std::uint32_t kMinSourceRate = 8000;                 // narrowest band a voice file is accepted at
constexpr std::uint32_t kMaxSourceRate = 192000;               // widest studio rate accepted
constexpr std::uint16_t kFormatPcm = 1;                        // WAVE_FORMAT_PCM
constexpr std::uint16_t kFormatFloat = 3;                      // WAVE_FORMAT_IEEE_FLOAT
constexpr std::uint16_t kFormatExtensible = 0xFFFE;            // WAVE_FORMAT_EXTENSIBLE
constexpr std::uint64_t kExtensibleFmtBytes = 40;              // the extensible fmt body holds the sub-format GUID
constexpr std::size_t kDecodeFrames = 16384;                   // frames read per block while decoding

// On overflow gives the largest value instead of wrapping, so a huge output position is clamped to
// the last source frame rather than jumping back to an early one.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) return std::numeric_limits<std::uint64_t>::max();
  return r;
}

// Streams frames in order and emits the 48 kHz frames as soon as both of their neighbours have arrived.
// Output frame j sits at position q = j * rate between source frames i0 = q / 48000 and i1 = i0 + 1.
class Resampler48k {
 public:
  // The output length is frames * 48000 / rate, rounded to nearest by adding half the rate first:
  // 100 frames at 44100 Hz give 4822050 / 44100 = 109 frames. Each product is checked for overflow
  // before it is used.
  static Result<Resampler48k> create(std::uint16_t channels, std::uint32_t rate, std::uint64_t frames) {
    std::uint64_t scaled = 0;
    std::uint64_t output = 0;
    std::uint64_t total = 0;
    if (__builtin_mul_overflow(frames, kTargetRate, &scaled) || __builtin_add_overflow(scaled, rate / 2, &scaled)) {
      return fail(validation_error("audio_conversion"));
    }
    output = scaled / rate;
    // Bounds the sample count so that output_samples() cannot overflow and its size in bytes fits
    // std::size_t.
    if (__builtin_mul_overflow(output, static_cast<std::uint64_t>(channels), &total) ||
        total > std::numeric_limits<std::size_t>::max() / sizeof(float)) {
      return fail(validation_error("audio_conversion"));
    }
    return Resampler48k(channels, rate, frames, output);
  }

  std::uint64_t output_samples() const { return output_frames_ * channels_; }

  // Must be called once per source frame, in order. One call may emit no frame, one or several:
  // with 8000 Hz input the first push emits nothing, each middle push six frames and the last one
  // twelve, because the tail has no further neighbour to wait for.
  void push(const float* frame, std::vector<float>& out) {
    std::copy(current_.begin(), current_.end(), previous_.begin());
    std::copy(frame, frame + channels_, current_.begin());
    std::uint64_t n = pushed_++;
    for (; next_ < output_frames_; ++next_) {
      std::uint64_t q = saturating_mul(next_, rate_);
      // Both indices stop at the last source frame, so output positions beyond it repeat that
      // frame. This needs frames_ to be at least 1, or the subtraction would wrap.
      std::uint64_t i0 = std::min(q / kTargetRate, frames_ - 1);
      std::uint64_t i1 = std::min(i0 + 1, frames_ - 1);
      // Outputs whose right neighbour came earlier were emitted by that earlier push, so two
      // stored frames are enough.
      if (i1 > n) break;  // its right neighbour has not arrived; i1 == n from here on
      // i0 equals n only at the last source frame; both ends are then the same frame and t has no
      // effect.
      const float* x0 = i0 == n ? current_.data() : previous_.data();
      const float* x1 = current_.data();
      // The remainder is the fraction between the two frames: at 24000 Hz output frame 1 has q =
      // 24000, so i0 = 0 and t = 0.5.
      float t = static_cast<float>(q % kTargetRate) / 48000.0f;
      for (std::uint16_t c = 0; c < channels_; ++c) out.push_back(x0[c] + (x1[c] - x0[c]) * t);
    }
  }

 private:
  Resampler48k(std::uint16_t channels, std::uint32_t rate, std::uint64_t frames, std::uint64_t output)
      : channels_(channels), rate_(rate), frames_(frames), output_frames_(output) {}

  std::uint16_t channels_;
  // Held in 64 bits so that the position product is computed at full width.
  std::uint64_t rate_;
  std::uint64_t frames_;
  std::uint64_t output_frames_;
  // The next output frame to emit; it carries over between pushes, so no frame is emitted twice.
  std::uint64_t next_ = 0;
  std::uint64_t pushed_ = 0;
  // Room for two channels, which is why callers refuse more before creating a resampler.
  std::array<float, 2> previous_{};
  std::array<float, 2> current_{};
};

struct SourceFormat {
  std::uint16_t code = 0;  // after resolving the extensible sub-format
  std::uint16_t channels = 0;
  std::uint32_t rate = 0;
  std::uint16_t block_align = 0;
  std::uint16_t bits = 0;
};

// fmt is the caller's zero-filled buffer and may be longer than the chunk, so the length tests use
// fmt_length, the size the file gives.
Result<SourceFormat> parse_source_format(std::span<const std::uint8_t> fmt, std::uint64_t fmt_length,
                                         std::uint64_t data_length) {
  const AppError refused = audio_error(kCodeAudioConversionPcmRequired, kMessageAudioConversionSource);
  if (fmt_length < 16) return fail(refused);
  SourceFormat f;
  f.code = load_le16(fmt.data());
  f.channels = load_le16(fmt.data() + 2);
  f.rate = load_le32(fmt.data() + 4);
  f.block_align = load_le16(fmt.data() + 12);
  f.bits = load_le16(fmt.data() + 14);
  if (f.code == kFormatExtensible) {
    if (fmt_length < kExtensibleFmtBytes) return fail(refused);
    // The sub-format GUID starts at byte 24, and its first two bytes hold the plain format code.
    // The rest of the GUID is not compared.
    f.code = load_le16(fmt.data() + 24);
  }
  bool bits_ok = (f.code == kFormatPcm && (f.bits == 8 || f.bits == 16 || f.bits == 24 || f.bits == 32)) ||
                 (f.code == kFormatFloat && f.bits == 32);
  if (!bits_ok) return fail(refused);
  if (f.channels != 1 && f.channels != 2) return fail(refused);
  if (f.rate < kMinSourceRate || f.rate > kMaxSourceRate) return fail(refused);
  // Frames must be tightly packed: 24-bit stereo needs (24 + 7) / 8 * 2 = 6 bytes. The block loop
  // relies on this when it derives the sample size from block_align.
  if (f.block_align != (f.bits + 7) / 8 * f.channels) return fail(refused);
  // Guarantees at least one frame and no partial one, which both the frame count and the
  // resampler's last-frame index depend on.
  if (data_length == 0 || data_length % f.block_align != 0) return fail(refused);
  return f;
}

// One sample of the source as -1..1; false for a float that is not finite.
bool decode_sample(const SourceFormat& f, const std::uint8_t* p, float& out) {
  float v = 0.0f;
  if (f.code == kFormatFloat) {
    std::uint32_t bits = load_le32(p);
    std::memcpy(&v, &bits, sizeof v);
    if (!std::isfinite(v)) return false;
  } else if (f.bits == 8) {
    // 8-bit WAV samples are unsigned with silence at 128, unlike the wider signed ones.
    v = static_cast<float>(static_cast<int>(p[0]) - 128) / 128.0f;
  } else if (f.bits == 16) {
    v = static_cast<float>(static_cast<std::int16_t>(load_le16(p))) / 32768.0f;
  } else if (f.bits == 24) {
    std::int32_t raw = static_cast<std::int32_t>(load_le24(p));
    // For example 0xFFFFFF is 16777215, and subtracting 16777216 gives -1.
    if (raw & 0x800000) raw -= 0x1000000;  // sign-extend
    v = static_cast<float>(raw) / 8388608.0f;
  } else {
    v = static_cast<float>(static_cast<std::int32_t>(load_le32(p))) / 2147483648.0f;
  }
  // Matters for float sources, which may go beyond full scale; the integer branches already stay
  // within -1..1.
  out = std::clamp(v, -1.0f, 1.0f);
  return true;
}

}  // namespace

Result<std::vector<float>> resample_to_48k(std::span<const float> samples, std::uint16_t channels,
                                           std::uint32_t sample_rate) {
  // At 48 kHz the samples are copied unchanged, before the channel count is looked at.
  if (sample_rate == kTargetRate) return std::vector<float>(samples.begin(), samples.end());
  if (channels == 0 || channels > 2 || samples.size() < channels) return fail(audio_error(kCodeAudioInvalid));
  // Samples left over after the last whole frame are dropped.
  std::uint64_t frames = samples.size() / channels;
  auto resampler = Resampler48k::create(channels, sample_rate, frames);
  if (!resampler) return fail(resampler.error());
  std::vector<float> out;
  out.reserve(static_cast<std::size_t>(resampler->output_samples()));
  for (std::uint64_t i = 0; i < frames; ++i) resampler->push(samples.data() + i * channels, out);
  return out;
}

namespace {

// Calls start once, after the format is accepted and before the first block. A failure from either
// callback ends the read and is returned unchanged. The span given to block is valid only during
// that call, since its storage is reused.
Status read_source_blocks(const std::filesystem::path& path, std::uint64_t max_bytes,
                          const std::function<Status(std::uint16_t channels, std::uint64_t frames)>& start,
                          const std::function<Status(std::span<const float> samples)>& block) {
  auto file = FileStream::open_read(path);
  if (!file) return fail(filesystem_error());
  auto length = file->size();
  if (!length) return fail(filesystem_error());
  if (*length < kMinSourceBytes || *length > max_bytes) {
    return fail(audio_error(kCodeAudioConversionSourceSize, kMessageAudioConversionSource));
  }
  if (auto ok = check_riff_header(*file, *length); !ok) return fail(ok.error());
  auto scan = scan_chunks(*file, *length);
  if (!scan) return fail(scan.error());
  const AppError refused = audio_error(kCodeAudioConversionPcmRequired, kMessageAudioConversionSource);
  if (!scan->has_fmt || !scan->has_data) return fail(refused);

  std::array<std::uint8_t, kExtensibleFmtBytes> fmt{};
  // A longer body is cut to 40 bytes, which covers every field the parser reads.
  std::size_t fmt_read = static_cast<std::size_t>(std::min<std::uint64_t>(scan->fmt_length, fmt.size()));
  if (!file->read_at(scan->fmt_offset, std::span<std::uint8_t>(fmt.data(), fmt_read))) return fail(filesystem_error());
  auto format = parse_source_format(fmt, scan->fmt_length, scan->data_length);
  if (!format) return fail(format.error());

  const std::uint64_t frames = scan->data_length / format->block_align;
  const std::size_t sample_bytes = format->block_align / format->channels;
  std::optional<Resampler48k> resampler;
  // Counts frames at 48 kHz, not source frames, once a resampler is in place.
  std::uint64_t output_frames = frames;
  if (format->rate != kTargetRate) {
    auto made = Resampler48k::create(format->channels, format->rate, frames);
    if (!made) return fail(made.error());
    resampler.emplace(*made);
    output_frames = resampler->output_samples() / format->channels;
  }
  if (auto ok = start(format->channels, output_frames); !ok) return ok;
  std::vector<float> samples;  // one block's, reused

  std::vector<std::uint8_t> raw(kDecodeFrames * format->block_align);
  std::uint64_t offset = scan->data_offset;
  std::uint64_t remaining = frames;
  std::array<float, 2> frame{};
  while (remaining > 0) {
    std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kDecodeFrames));
    std::span<std::uint8_t> bytes(raw.data(), count * format->block_align);
    if (!file->read_at(offset, bytes)) return fail(filesystem_error());
    samples.clear();
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint8_t* p = bytes.data() + i * format->block_align;
      for (std::uint16_t c = 0; c < format->channels; ++c) {
        // One non-finite float fails the whole read, even when earlier blocks have already been
        // handed out.
        if (!decode_sample(*format, p + c * sample_bytes, frame[c])) return fail(audio_error(kCodeAudioInvalid));
      }
      if (resampler) {
        resampler->push(frame.data(), samples);
      } else {
        samples.insert(samples.end(), frame.begin(), frame.begin() + format->channels);
      }
    }
    // When downsampling, a short last block may complete no output frame, and block is not called
    // with an empty span.
    if (!samples.empty()) {
      if (auto ok = block(samples); !ok) return ok;
    }
    offset += bytes.size();
    remaining -= count;
  }
  return {};
}

}  // namespace

Result<SampleBuffer> read_conversion_source(const std::filesystem::path& path) {
  SampleBuffer buffer;
  auto read = read_source_blocks(
      path, kMaxSourceBytes,
      [&](std::uint16_t channels, std::uint64_t frames) -> Status {
        buffer.channels = channels;
        // The announced count is the exact output length, so the inserts below need no
        // reallocation.
        buffer.samples.reserve(static_cast<std::size_t>(frames * channels));
        return {};
      },
      [&](std::span<const float> samples) -> Status {
        buffer.samples.insert(buffer.samples.end(), samples.begin(), samples.end());
        return {};
      });
  if (!read) return fail(read.error());
  // Set whatever the source rate was, because the samples are already at 48 kHz here.
  buffer.sample_rate = static_cast<std::uint32_t>(kTargetRate);
  return buffer;
}

Status read_conversion_source_blocks(const std::filesystem::path& path,
                                     const std::function<Status(std::uint16_t channels, std::uint64_t frames)>& start,
                                     const std::function<Status(std::span<const float> samples)>& block) {
  // Lifts only the upper size limit; the 44-byte minimum and the format checks still apply.
  return read_source_blocks(path, kNoSizeLimit, start, block);
}

}  // namespace taliven
