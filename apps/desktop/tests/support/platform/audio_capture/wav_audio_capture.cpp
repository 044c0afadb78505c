// The capture stand-in of the tests: a 16-bit PCM WAV file played into the data handler by a thread of the
// stream's own, block by block, at real pace or faster; at the end of the file the stream ends on its own.
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

#include "infrastructure/audio/audio.h"
#include "infrastructure/audio/little_endian.h"
#include "support/platform/audio_capture/wav_audio_capture.h"

namespace taliven {

namespace {

struct WavPcm {
  CaptureFormat format;
  std::vector<std::byte> data;  // the data chunk's body
};

std::optional<WavPcm> read_pcm16(const std::filesystem::path& path) {
  auto layout = read_wav_layout(path);
  if (!layout || layout->fmt_body.size() < 16) return std::nullopt;
  const auto& f = layout->fmt_body;
  const auto u16 = [&](std::size_t i) { return load_le16(f.data() + i); };
  const std::uint32_t rate = load_le32(f.data() + 4);
  if (u16(0) != 1 || u16(14) != 16) return std::nullopt;
  WavPcm pcm;
  pcm.format = CaptureFormat{u16(2), rate, CaptureSampleFormat::i16};
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(layout->data_offset));
  pcm.data.resize(layout->data_length);
  in.read(reinterpret_cast<char*>(pcm.data.data()), static_cast<std::streamsize>(pcm.data.size()));
  if (!in) return std::nullopt;
  return pcm;
}

class WavStream final : public CaptureStream {
 public:
  WavStream(const WavCaptureScript& script, WavPcm pcm, CaptureHandlers handlers)
      : script_(script), pcm_(std::move(pcm)), handlers_(std::move(handlers)) {}

  ~WavStream() override {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }

  bool start() override {
    if (script_.fail_to_start) return false;
    thread_ = std::thread([this] { play(); });
    return true;
  }

 private:
  void play() {
    const std::size_t frame_bytes = std::size_t{pcm_.format.channels} * 2;
    const std::size_t block_bytes = frame_bytes * script_.block_frames;
    const auto block_time = std::chrono::duration<double>(static_cast<double>(script_.block_frames) /
                                                          pcm_.format.sample_rate / (script_.speed > 0 ? script_.speed : 1));
    auto next = std::chrono::steady_clock::now();
    if (script_.overrun_first) handlers_.event(CaptureEvent::overrun);
    std::size_t blocks = 0;
    for (std::size_t at = 0; at < pcm_.data.size() && !stop_.load(); at += block_bytes) {
      if (script_.fail_after_blocks && blocks == *script_.fail_after_blocks) {
        handlers_.event(CaptureEvent::failed);
        break;
      }
      const std::size_t n = std::min(block_bytes, pcm_.data.size() - at);
      handlers_.data(std::span<const std::byte>(pcm_.data.data() + at, n));
      ++blocks;
      if (script_.speed > 0) {
        next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(block_time);
        std::this_thread::sleep_until(next);
      }
    }
    while (script_.hold_at_end && !stop_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The end on its own: the handlers go with the capture thread.
    handlers_ = CaptureHandlers{};
  }

  WavCaptureScript script_;
  WavPcm pcm_;
  CaptureHandlers handlers_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class WavAudioCapture final : public AudioCapture {
 public:
  explicit WavAudioCapture(WavCaptureScript script) : script_(std::move(script)) {}

  std::variant<CaptureFormat, CaptureLookupError> default_format(CaptureSource source) override {
    if (!has(source)) return CaptureLookupError::no_device;
    if (script_.reported_format) return *script_.reported_format;
    auto pcm = read_pcm16(script_.wav);
    if (!pcm) return CaptureLookupError::format_unreadable;
    return pcm->format;
  }

  std::unique_ptr<CaptureStream> open_stream(CaptureSource source, const CaptureFormat&,
                                             CaptureHandlers handlers) override {
    if (!has(source) || script_.fail_to_build) return nullptr;
    auto pcm = read_pcm16(script_.wav);
    if (!pcm) return nullptr;
    return std::make_unique<WavStream>(script_, std::move(*pcm), std::move(handlers));
  }

 private:
  bool has(CaptureSource source) const {
    return source == CaptureSource::microphone ? script_.has_microphone : script_.has_desktop;
  }

  WavCaptureScript script_;
};

}  // namespace

std::shared_ptr<AudioCapture> make_wav_audio_capture(WavCaptureScript script) {
  return std::make_shared<WavAudioCapture>(std::move(script));
}

}  // namespace taliven
