// The real media conversion, inside the media module: the WAV source read as 48 kHz samples, encoded by
// libavcodec's AAC encoder and muxed by libavformat into an MP4 file. No shell, no outside program.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

#include <algorithm>
#include <memory>

#include "infrastructure/audio/audio.h"
#include "platform/media_converter/media_converter.h"

namespace taliven {

namespace {

constexpr int kRate = 48000;                    // the reader always gives 48 kHz
constexpr std::int64_t kBitratePerChannel = 96000;  // 192 kbit/s for stereo: a high-quality music profile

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

// Declared where the module's entry point takes it (media_module_entry.cpp).
Status libav_transcode(const std::filesystem::path& source, const std::filesystem::path& target) {
  {
    auto empty = FileStream::create_truncate(target);
    if (!empty || !empty->close()) return fail(filesystem_error());
  }
  auto input = read_conversion_source(source);
  if (!input) return fail(input.error());
  if (input->samples.empty()) return fail(audio_error(kCodeAudioInvalid));

  const AVOutputFormat* container = av_guess_format("mp4", nullptr, nullptr);
  const AVCodec* aac = avcodec_find_encoder(AV_CODEC_ID_AAC);
  if (container == nullptr || aac == nullptr) return fail(conversion_unavailable());

  AVFormatContext* raw_out = nullptr;
  if (avformat_alloc_output_context2(&raw_out, container, nullptr, target.c_str()) < 0 || raw_out == nullptr) {
    return fail(conversion_failed());
  }
  std::unique_ptr<AVFormatContext, OutputDeleter> out(raw_out);
  AVStream* stream = avformat_new_stream(out.get(), nullptr);
  std::unique_ptr<AVCodecContext, CodecContextDeleter> codec(avcodec_alloc_context3(aac));
  if (stream == nullptr || !codec) return fail(conversion_failed());

  const int channels = input->channels;
  codec->sample_fmt = AV_SAMPLE_FMT_FLTP;
  codec->sample_rate = kRate;
  av_channel_layout_default(&codec->ch_layout, channels);
  codec->bit_rate = kBitratePerChannel * channels;
  codec->time_base = AVRational{1, kRate};
  if (out->oformat->flags & AVFMT_GLOBALHEADER) codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  if (avcodec_open2(codec.get(), aac, nullptr) < 0) return fail(conversion_unavailable());
  if (avcodec_parameters_from_context(stream->codecpar, codec.get()) < 0) return fail(conversion_failed());
  stream->time_base = codec->time_base;

  if (avio_open(&out->pb, target.c_str(), AVIO_FLAG_WRITE) < 0) return fail(filesystem_error());
  if (avformat_write_header(out.get(), nullptr) < 0) return fail(conversion_failed());

  std::unique_ptr<AVFrame, FrameDeleter> frame(av_frame_alloc());
  std::unique_ptr<AVPacket, PacketDeleter> packet(av_packet_alloc());
  if (!frame || !packet) return fail(conversion_failed());
  const int frame_size = codec->frame_size > 0 ? codec->frame_size : 1024;
  const bool short_last = (aac->capabilities & AV_CODEC_CAP_SMALL_LAST_FRAME) != 0;
  const std::size_t total = input->samples.size() / channels;
  for (std::size_t start = 0; start < total; start += static_cast<std::size_t>(frame_size)) {
    const std::size_t count = std::min<std::size_t>(static_cast<std::size_t>(frame_size), total - start);
    frame->nb_samples = short_last ? static_cast<int>(count) : frame_size;
    frame->format = codec->sample_fmt;
    frame->sample_rate = kRate;
    if (av_channel_layout_copy(&frame->ch_layout, &codec->ch_layout) < 0) return fail(conversion_failed());
    if (av_frame_get_buffer(frame.get(), 0) < 0) return fail(conversion_failed());
    for (int c = 0; c < channels; ++c) {
      float* plane = reinterpret_cast<float*>(frame->data[c]);
      for (int i = 0; i < frame->nb_samples; ++i) {
        std::size_t at = start + static_cast<std::size_t>(i);
        plane[i] = static_cast<std::size_t>(i) < count ? input->samples[at * channels + c] : 0.0f;
      }
    }
    frame->pts = static_cast<std::int64_t>(start);
    bool ok = encode_and_write(codec.get(), frame.get(), out.get(), stream, packet.get());
    av_frame_unref(frame.get());
    if (!ok) return fail(conversion_failed());
  }
  if (!encode_and_write(codec.get(), nullptr, out.get(), stream, packet.get())) return fail(conversion_failed());
  if (av_write_trailer(out.get()) < 0) return fail(conversion_failed());
  if (avio_closep(&out->pb) < 0) return fail(filesystem_error());
  return {};
}

}  // namespace taliven
