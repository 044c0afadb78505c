// The mono sink shared by the WAV and the general decoding paths.
#include "audio_sink.h"

#include <cerrno>
#include <unistd.h>

#include "huge_pages.h"
#include "text_form.h"

namespace tessarine {

// Gathers decoded mono blocks into one 16 kHz result. The calls go start, push for each block,
// then finish once, which moves the samples out. Input at 16 kHz is appended directly; other rates
// go through a resampler made at the first non-empty push. Reads cut short by a signal before any
// data arrived are repeated.
long read_retrying(int fd, void* buffer, std::size_t size) {
  for (;;) {
    const ssize_t got = ::read(fd, buffer, size);
    if (got >= 0 || errno != EINTR) return got;
  }
}

void MonoSink::start(std::uint32_t rate, std::optional<std::uint64_t> declared_frames) {
  rate_ = rate;
  declared_ = declared_frames;
  if (rate_ == 16000 && declared_) {
    direct_.reserve(*declared_);
    advise_huge_pages(direct_.data(), direct_.capacity() * sizeof(float));
  }
}

std::expected<void, AudioLoadError> MonoSink::push(std::span<const float> mono) {
  if (mono.empty()) return {};
  frames_ += mono.size();
  if (rate_ == 0) return {};  // reported at the end, unless nothing was decoded
  // The running total is checked on each block, so a wrong or absent declared length cannot get
  // past the limit.
  const double seconds = static_cast<double>(frames_) / static_cast<double>(rate_);
  if (seconds > kMaxAudioSeconds) return std::unexpected(AudioLoadError{AudioLoadError::TooLong{seconds, kMaxAudioSeconds}});
  if (rate_ == 16000) {
    direct_.insert(direct_.end(), mono.begin(), mono.end());
    return {};
  }
  if (!resampler_) {
    auto made = Resampler::create(rate_, 16000);
    if (!made) {
      return std::unexpected(AudioLoadError{AudioLoadError::Resample{
          "construct resampler " + text_form::decimal(rate_) + "\u2192" + "16000: " + made.error()}});
    }
    resampler_ = std::move(*made);
    if (declared_) resampler_->reserve_for(*declared_);
  }
  resampler_->push(mono);
  return {};
}

std::expected<MonoAudio, AudioLoadError> MonoSink::finish() {
  // This test must stay first: with no frames pushed, no resampler exists and the last line would
  // dereference null.
  if (frames_ == 0) return MonoAudio{};
  if (rate_ == 16000) return MonoAudio{std::move(direct_), 16000};
  if (rate_ == 0) return std::unexpected(AudioLoadError{AudioLoadError::Decode{"sample rate is zero"}});
  return MonoAudio{resampler_->finish(), 16000};
}

}  // namespace tessarine
