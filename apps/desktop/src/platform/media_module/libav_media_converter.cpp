// The real media conversion, inside the media module: the WAV source read as 48 kHz samples, encoded by
// libavcodec's AAC encoder and muxed by libavformat into an MP4 file. No shell, no outside program.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

#include <algorithm>
#include <memory>
#include <span>
#include <vector>

#include "infrastructure/audio/audio.h"
#include "platform/media_converter/media_converter.h"

namespace taliven {

namespace {

constexpr int kRate = 48000;                    // the reader always gives 48 kHz
constexpr std::int64_t kBitratePerChannel = 96000;  // 192 kbit/s for stereo: a high-quality music profile
// A plain MP4 indexes every packet in the moov written at the end, and the muxer holds that index (64 bytes a
// packet, ~11 MB an hour of mono) until then. Up to an hour the file stays plain; a longer source is written as
// a fragmented MP4 (an empty moov, then a moof of its own every ten seconds, and the fragment index at the end),
// whose index the muxer holds one fragment at a time, so an export of any length stays in bounded memory. A
// fragmented file carries no edit list, so its decoders also give the encoder's 1,024 priming samples (21 ms).
constexpr std::uint64_t kPlainMp4Frames = 3600ull * kRate;
constexpr const char* kFragmentMicroseconds = "10000000";

AppError conversion_failed() { return audio_error(kCodeAudioConversionFailed, kMessageAudioConversionFailed); }
AppError conversion_unavailable() { return audio_error(kCodeAudioConversionUnavailable, kMessageAudioConversionFormat); }

struct CodecContextDeleter {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameDeleter {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketDeleter {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
// Closes the file (when opened) and frees the muxer.
struct OutputDeleter {
  void operator()(AVFormatContext* oc) const {
    if (oc->pb != nullptr) avio_closep(&oc->pb);
    avformat_free_context(oc);
  }
};

// Sends one frame (or the end, for nullptr) and writes every packet the encoder has ready.
bool encode_and_write(AVCodecContext* codec, AVFrame* frame, AVFormatContext* out, AVStream* stream, AVPacket* packet) {
  if (avcodec_send_frame(codec, frame) < 0) return false;
  for (;;) {
    int got = avcodec_receive_packet(codec, packet);
    if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return true;
    if (got < 0) return false;
    av_packet_rescale_ts(packet, codec->time_base, stream->time_base);
    packet->stream_index = stream->index;
    if (av_interleaved_write_frame(out, packet) < 0) return false;
  }
}

}  // namespace

// Declared where the module's entry point takes it (media_module_entry.cpp). The source is read in blocks and
// encoded as it comes, so memory stays bounded by the encoder's and the muxer's own needs.
Status libav_transcode(const std::filesystem::path& source, const std::filesystem::path& target) {
  {
    auto empty = FileStream::create_truncate(target);
    if (!empty || !empty->close()) return fail(filesystem_error());
  }
  const AVCodec* aac = avcodec_find_encoder(AV_CODEC_ID_AAC);
  std::unique_ptr<AVFormatContext, OutputDeleter> out;
  std::unique_ptr<AVCodecContext, CodecContextDeleter> codec;
  std::unique_ptr<AVFrame, FrameDeleter> frame(av_frame_alloc());
  std::unique_ptr<AVPacket, PacketDeleter> packet(av_packet_alloc());
  AVStream* stream = nullptr;
  int channels = 0;
  std::size_t frame_size = 1024;
  std::int64_t pts = 0;
  std::vector<float> pending;  // interleaved samples not yet a whole encoder frame

  // Encodes `count` interleaved frames (zero-padded to a full frame where the encoder needs it).
  auto encode = [&](const float* samples, std::size_t count) -> bool {
    const bool short_last = (aac->capabilities & AV_CODEC_CAP_SMALL_LAST_FRAME) != 0;
    frame->nb_samples = short_last ? static_cast<int>(count) : static_cast<int>(frame_size);
    frame->format = codec->sample_fmt;
    frame->sample_rate = kRate;
    if (av_channel_layout_copy(&frame->ch_layout, &codec->ch_layout) < 0) return false;
    if (av_frame_get_buffer(frame.get(), 0) < 0) return false;
    for (int c = 0; c < channels; ++c) {
      float* plane = reinterpret_cast<float*>(frame->data[c]);
      for (int i = 0; i < frame->nb_samples; ++i) {
        const auto at = static_cast<std::size_t>(i);
        plane[i] = at < count ? samples[at * channels + c] : 0.0f;
      }
    }
    frame->pts = pts;
    pts += static_cast<std::int64_t>(count);
    bool ok = encode_and_write(codec.get(), frame.get(), out.get(), stream, packet.get());
    av_frame_unref(frame.get());
    return ok;
  };

  auto start = [&](std::uint16_t source_channels, std::uint64_t frames) -> Status {
    if (frames == 0) return fail(audio_error(kCodeAudioInvalid));
    const AVOutputFormat* container = av_guess_format("mp4", nullptr, nullptr);
    if (container == nullptr || aac == nullptr) return fail(conversion_unavailable());
    if (!frame || !packet) return fail(conversion_failed());
    AVFormatContext* raw_out = nullptr;
    if (avformat_alloc_output_context2(&raw_out, container, nullptr, target.c_str()) < 0 || raw_out == nullptr) {
      return fail(conversion_failed());
    }
    out.reset(raw_out);
    stream = avformat_new_stream(out.get(), nullptr);
    codec.reset(avcodec_alloc_context3(aac));
    if (stream == nullptr || !codec) return fail(conversion_failed());

    channels = source_channels;
    codec->sample_fmt = AV_SAMPLE_FMT_FLTP;
    codec->sample_rate = kRate;
    av_channel_layout_default(&codec->ch_layout, channels);
    codec->bit_rate = kBitratePerChannel * channels;
    codec->time_base = AVRational{1, kRate};
    if (out->oformat->flags & AVFMT_GLOBALHEADER) codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (avcodec_open2(codec.get(), aac, nullptr) < 0) return fail(conversion_unavailable());
    if (avcodec_parameters_from_context(stream->codecpar, codec.get()) < 0) return fail(conversion_failed());
    stream->time_base = codec->time_base;
    if (codec->frame_size > 0) frame_size = static_cast<std::size_t>(codec->frame_size);

    if (avio_open(&out->pb, target.c_str(), AVIO_FLAG_WRITE) < 0) return fail(filesystem_error());
    AVDictionary* options = nullptr;
    if (frames > kPlainMp4Frames) {
      av_dict_set(&options, "movflags", "+empty_moov", 0);
      av_dict_set(&options, "frag_duration", kFragmentMicroseconds, 0);
    }
    const int written = avformat_write_header(out.get(), &options);
    av_dict_free(&options);
    if (written < 0) return fail(conversion_failed());
    return {};
  };

  auto block = [&](std::span<const float> samples) -> Status {
    pending.insert(pending.end(), samples.begin(), samples.end());
    const std::size_t whole = frame_size * static_cast<std::size_t>(channels);
    std::size_t used = 0;
    for (; pending.size() - used >= whole; used += whole) {
      if (!encode(pending.data() + used, frame_size)) return fail(conversion_failed());
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(used));
    return {};
  };

  if (auto read = read_conversion_source_blocks(source, start, block); !read) return read;
  if (!pending.empty() && !encode(pending.data(), pending.size() / static_cast<std::size_t>(channels))) {
    return fail(conversion_failed());
  }
  if (!encode_and_write(codec.get(), nullptr, out.get(), stream, packet.get())) return fail(conversion_failed());
  if (av_write_trailer(out.get()) < 0) return fail(conversion_failed());
  if (avio_closep(&out->pb) < 0) return fail(filesystem_error());
  return {};
}

}  // namespace taliven
