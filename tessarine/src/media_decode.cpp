// The general path: libavformat over the already open descriptor, the default audio track decoded by libavcodec.
// Demuxers are limited to the formats the loader promises, and no nested resource may be opened, so a playlist or
// reference file cannot make the library read other files or the network.
//
// How the libraries' results map onto the loader's packet cases:
//   av_read_frame: AVERROR_EOF -> end of stream (success); AVERROR(EIO), AVERROR(EAGAIN) and AVERROR_INVALIDDATA
//     -> an I/O or malformed packet, skipped; any other failure -> "demux: {}". The demuxer has no reset signal.
//   avcodec_send_packet / avcodec_receive_frame: AVERROR_INVALIDDATA -> malformed data, the packet skipped;
//     AVERROR_INPUT_CHANGED -> the decoder needs a reset: the loop ends as success; AVERROR(EAGAIN) and
//     AVERROR_EOF -> no frame yet; any other failure -> "decode: {}".
//   1,000 skipped packets in a row without a decoded frame end the loop: "demux: too many unreadable packets".
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
}

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "media_decode.h"

namespace tessarine {
namespace {

constexpr int kIoBufferBytes = 65536;
constexpr int kMaxSkippedPackets = 1000;
// One name per demuxer: AIFF, CAF, FLAC, Matroska, MP4/M4A, MP3, Ogg and WAV.
constexpr const char* kDemuxers = "aiff,caf,flac,matroska,mov,mp3,ogg,wav";
constexpr const char* kSupported =
    " (supported with audio-io: mp3, flac, ogg/vorbis, m4a/aac, wav, aiff, caf, mkv; Opus is not supported)";

std::string av_text(int code) {
  char buffer[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, buffer, sizeof buffer);
  return buffer;
}

AudioLoadError decode_error(std::string message) { return AudioLoadError{AudioLoadError::Decode{std::move(message)}}; }

int read_packet(void* opaque, std::uint8_t* buffer, int size) {
  const long got = read_retrying(*static_cast<int*>(opaque), buffer, static_cast<std::size_t>(size));
  if (got < 0) return AVERROR(errno);
  if (got == 0) return AVERROR_EOF;
  return static_cast<int>(got);
}

std::int64_t seek_packet(void* opaque, std::int64_t offset, int whence) {
  const int fd = *static_cast<int*>(opaque);
  if (whence & AVSEEK_SIZE) {
    struct stat info {};
    return ::fstat(fd, &info) == 0 ? static_cast<std::int64_t>(info.st_size) : AVERROR(errno);
  }
  const off_t at = ::lseek(fd, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
  return at < 0 ? AVERROR(errno) : static_cast<std::int64_t>(at);
}

struct IoContextFree {
  void operator()(AVIOContext* io) const {
    if (!io) return;
    av_freep(&io->buffer);
    avio_context_free(&io);
  }
};
struct FormatClose {
  void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};
struct CodecFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};

// The frame's samples as interleaved f32, in its own channel layout.
void frame_to_interleaved(const AVFrame& frame, std::vector<float>& out) {
  const int channels = std::max(frame.ch_layout.nb_channels, 1);
  const std::size_t n = static_cast<std::size_t>(frame.nb_samples);
  out.resize(n * channels);
  const auto format = static_cast<AVSampleFormat>(frame.format);
  const bool planar = av_sample_fmt_is_planar(format);
  auto value = [&](int c, std::size_t i) -> float {
    const std::size_t index = planar ? i : i * channels + c;
    const std::uint8_t* data = frame.extended_data[planar ? c : 0];
    switch (av_get_packed_sample_fmt(format)) {
      case AV_SAMPLE_FMT_U8: return (static_cast<float>(data[index]) - 128.0f) / 128.0f;
      case AV_SAMPLE_FMT_S16: return static_cast<float>(reinterpret_cast<const std::int16_t*>(data)[index]) / 32768.0f;
      case AV_SAMPLE_FMT_S32:
        return static_cast<float>(static_cast<double>(reinterpret_cast<const std::int32_t*>(data)[index]) / 2147483648.0);
      case AV_SAMPLE_FMT_S64:
        return static_cast<float>(static_cast<double>(reinterpret_cast<const std::int64_t*>(data)[index]) /
                                  9223372036854775808.0);
      case AV_SAMPLE_FMT_FLT: return reinterpret_cast<const float*>(data)[index];
      case AV_SAMPLE_FMT_DBL: return static_cast<float>(reinterpret_cast<const double*>(data)[index]);
      default: return 0.0f;
    }
  };
  for (std::size_t i = 0; i < n; ++i) {
    for (int c = 0; c < channels; ++c) out[i * channels + c] = value(c, i);
  }
}

}  // namespace

std::expected<void, AudioLoadError> decode_general(int fd, const std::filesystem::path& path, MonoSink& sink) {
  const std::string shown = path.string();
  int descriptor = fd;
  auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBufferBytes));
  if (!buffer) return std::unexpected(decode_error("out of memory"));
  std::unique_ptr<AVIOContext, IoContextFree> io(
      avio_alloc_context(buffer, kIoBufferBytes, 0, &descriptor, read_packet, nullptr, seek_packet));
  if (!io) {
    av_free(buffer);
    return std::unexpected(decode_error("out of memory"));
  }
  AVFormatContext* raw_format = avformat_alloc_context();
  if (!raw_format) return std::unexpected(decode_error("out of memory"));
  raw_format->pb = io.get();
  raw_format->flags |= AVFMT_FLAG_CUSTOM_IO;
  raw_format->format_whitelist = av_strdup(kDemuxers);
  raw_format->protocol_whitelist = av_strdup("none");
  // The probe takes the extension from the name it is given.
  const std::string extension = path.extension().string();
  const std::string hint = extension.empty() ? std::string() : "input" + extension;
  int rc = avformat_open_input(&raw_format, hint.c_str(), nullptr, nullptr);
  if (rc < 0) {  // the library has freed the context
    return std::unexpected(decode_error("unsupported or unreadable format for '" + shown + "': " + av_text(rc) + kSupported));
  }
  std::unique_ptr<AVFormatContext, FormatClose> format(raw_format);
  rc = avformat_find_stream_info(format.get(), nullptr);
  if (rc < 0) {
    return std::unexpected(decode_error("unsupported or unreadable format for '" + shown + "': " + av_text(rc) + kSupported));
  }
  const int track = av_find_best_stream(format.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (track < 0) return std::unexpected(decode_error("no decodable audio track found"));
  const AVStream* stream = format->streams[track];
  const AVCodecParameters* params = stream->codecpar;
  if (params->codec_type != AVMEDIA_TYPE_AUDIO) return std::unexpected(decode_error("track has no audio codec parameters"));
  // The library has one field for the rate: 0 is how it says none was found.
  if (params->sample_rate <= 0) return std::unexpected(decode_error("codec did not report a sample rate"));
  const auto rate = static_cast<std::uint32_t>(params->sample_rate);
  const std::uint64_t channels = params->ch_layout.nb_channels > 0 ? params->ch_layout.nb_channels : 1;
  std::optional<std::uint64_t> declared;
  if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0) {
    const double seconds = static_cast<double>(stream->duration) * av_q2d(stream->time_base);
    if (seconds > kMaxAudioSeconds) {
      return std::unexpected(AudioLoadError{AudioLoadError::TooLong{seconds, kMaxAudioSeconds}});
    }
    declared = static_cast<std::uint64_t>(seconds * rate + 0.5);
  }

  auto unsupported_codec = [&](const std::string& why) {
    return decode_error("unsupported codec for '" + shown + "': " + why + " (Opus/libopus is not bundled)");
  };
  if (params->codec_id == AV_CODEC_ID_OPUS) return std::unexpected(unsupported_codec("Opus is not supported"));
  const AVCodec* codec = avcodec_find_decoder(params->codec_id);
  if (!codec) return std::unexpected(unsupported_codec(std::string("no decoder for ") + avcodec_get_name(params->codec_id)));
  std::unique_ptr<AVCodecContext, CodecFree> decoder(avcodec_alloc_context3(codec));
  if (!decoder) return std::unexpected(unsupported_codec("out of memory"));
  if ((rc = avcodec_parameters_to_context(decoder.get(), params)) < 0) return std::unexpected(unsupported_codec(av_text(rc)));
  if ((rc = avcodec_open2(decoder.get(), codec, nullptr)) < 0) return std::unexpected(unsupported_codec(av_text(rc)));

  sink.start(rate, declared);
  std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
  std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
  if (!packet || !frame) return std::unexpected(decode_error("out of memory"));
  std::vector<float> interleaved;
  int skipped = 0;
  bool reset = false;

  // Hands every frame the decoder has ready to the sink; false when the decoder asks for a reset.
  auto drain = [&]() -> std::expected<bool, AudioLoadError> {
    for (;;) {
      const int got = avcodec_receive_frame(decoder.get(), frame.get());
      if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return true;
      if (got == AVERROR_INVALIDDATA) {
        ++skipped;
        return true;
      }
      if (got == AVERROR_INPUT_CHANGED) return false;
      if (got < 0) return std::unexpected(decode_error("decode: " + av_text(got)));
      skipped = 0;
      frame_to_interleaved(*frame, interleaved);
      av_frame_unref(frame.get());
      auto mono = downmix_to_mono(interleaved, channels);
      if (auto ok = sink.push(mono); !ok) return std::unexpected(ok.error());
    }
  };

  while (!reset) {
    if (skipped >= kMaxSkippedPackets) return std::unexpected(decode_error("demux: too many unreadable packets"));
    rc = av_read_frame(format.get(), packet.get());
    if (rc == AVERROR_EOF) break;
    if (rc < 0) {
      if (rc == AVERROR(EIO) || rc == AVERROR(EAGAIN) || rc == AVERROR_INVALIDDATA) {
        ++skipped;
        continue;
      }
      return std::unexpected(decode_error("demux: " + av_text(rc)));
    }
    if (packet->stream_index != track) {
      av_packet_unref(packet.get());
      continue;
    }
    rc = avcodec_send_packet(decoder.get(), packet.get());
    av_packet_unref(packet.get());
    if (rc == AVERROR_INVALIDDATA) {
      ++skipped;
      continue;
    }
    if (rc == AVERROR_INPUT_CHANGED) break;
    if (rc < 0 && rc != AVERROR(EAGAIN)) return std::unexpected(decode_error("decode: " + av_text(rc)));
    auto more = drain();
    if (!more) return std::unexpected(more.error());
    reset = !*more;
  }
  if (!reset) {
    // The decoder may still hold the last frames (codecs with delay).
    if (avcodec_send_packet(decoder.get(), nullptr) >= 0) {
      auto more = drain();
      if (!more) return std::unexpected(more.error());
    }
  }
  return {};
}

}  // namespace tessarine
