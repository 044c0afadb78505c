// The import's check of a picked WAV file over the audio files' chunk walk, and the streamed 16 kHz mono reading
// of its samples, cut into recognition windows. What the recogniser does with a window is the recogniser's.
#include "transcription/import_audio.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "infrastructure/audio/little_endian.h"

namespace taliven {

namespace {

constexpr std::uint64_t kMinWavBytes = 44;
constexpr std::uint64_t kFmtBytes = 16;
constexpr std::size_t kReadBlockBytes = 65536;

AppError fixed_error(const char* code, const char* key, bool retryable) {
  return AppError{code, key, retryable, std::nullopt, nullptr};
}
AppError invalid_media() { return fixed_error(kCodeMediaInvalid, kMessageMediaInvalid, false); }
AppError unsupported_media() { return fixed_error(kCodeMediaCodecUnsupported, kMessageMediaUnsupported, false); }
AppError whisper_invalid() { return fixed_error(kCodeWhisperAudioInvalid, kMessageGeneric, false); }

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) return std::numeric_limits<std::uint64_t>::max();
  return out;
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) return std::numeric_limits<std::int64_t>::max();
  return out;
}

// floor(pos) as a frame index; negative gives 0.
std::uint64_t floor_index(double pos) {
  const double floored = std::floor(pos);
  return floored <= 0.0 ? 0 : static_cast<std::uint64_t>(floored);
}

}  // namespace

// ---- the probe ----

Result<ImportMedia> probe_import_media(const std::filesystem::path& path, const std::function<bool()>& stopped) {
  auto file = FileStream::open_read(path);
  // A FIFO, socket or device named like a recording is no recording.
  if (!file) return fail(file.error() == not_regular_file_error() ? invalid_media() : filesystem_error());
  auto length = file->size();
  if (!length) return fail(filesystem_error());
  if (*length < kMinWavBytes || *length > kMaxImportBytes) return fail(invalid_media());
  RiffWindow window(*file, *length);
  std::array<std::uint8_t, kRiffHeaderBytes> riff{};
  if (!window.read(0, riff)) return fail(filesystem_error());
  if (!is_riff_wave(riff)) return fail(invalid_media());
  ImportMedia media;
  media.byte_size = *length;
  bool has_format = false;
  bool has_data = false;
  // A tail of gigabytes of empty chunks takes seconds to walk: a stop is seen at the next block.
  std::function<Status()> before_block;
  if (stopped) {
    before_block = [&stopped]() -> Status {
      if (stopped()) return fail(import_cancelled_error());
      return {};
    };
  }
  auto walked = walk_riff_chunks(window, [&](const RiffChunk& chunk) -> Result<RiffStep> {
    if (chunk.end() > *length) return fail(invalid_media());  // at most 20 GiB + 4 GiB: no overflow
    // Every other chunk is skipped, on a branch of its own: folded into conditional moves, the data case slowed
    // a tail of empty chunks by a fifth.
    if (!chunk.is("fmt ") && !chunk.is("data")) [[likely]] return RiffStep::next;
    if (chunk.is("fmt ") && chunk.length >= kFmtBytes) {
      std::array<std::uint8_t, kFmtBytes> fmt{};
      if (!window.read(chunk.offset, fmt)) return fail(filesystem_error());
      const std::uint16_t tag = load_le16(fmt.data());
      const std::uint16_t channels = load_le16(fmt.data() + 2);
      const std::uint32_t rate = load_le32(fmt.data() + 4);
      const std::uint32_t byte_rate = load_le32(fmt.data() + 8);
      const std::uint16_t bits = load_le16(fmt.data() + 14);
      if (tag != 1 || channels == 0 || rate == 0 || byte_rate == 0 ||
          (bits != 8 && bits != 16 && bits != 24 && bits != 32)) {
        return fail(unsupported_media());
      }
      // The last format chunk gives the format.
      media.channels = channels;
      media.sample_rate = rate;
      media.byte_rate = byte_rate;
      media.bits_per_sample = bits;
      has_format = true;
    } else if (chunk.is("data") && chunk.length != 0) {
      // The last non-empty data chunk gives the samples.
      media.data_offset = chunk.offset;
      media.data_size = chunk.length;
      has_data = true;
    }
    return RiffStep::next;
  }, before_block);
  if (!walked) return fail(walked.error());
  if (!has_format || !has_data) return fail(invalid_media());
  media.duration_ms = saturating_mul(media.data_size, 1000) / media.byte_rate;
  return media;
}

// ---- streamed 16 kHz mono ----

Pcm16MonoReader::Pcm16MonoReader(FileStream file, const ImportMedia& media)
    : file_(std::move(file)),
      channels_(media.channels),
      rate_(media.sample_rate),
      data_offset_(media.data_offset),
      frames_((media.data_size / 2) / media.channels) {
  if (rate_ == kRecognitionRate) {
    out_count_ = frames_;
  } else {
    out_count_ = saturating_mul(frames_, kRecognitionRate) / rate_;
    step_ = static_cast<double>(rate_) / 16000.0;
  }
}

Result<Pcm16MonoReader> Pcm16MonoReader::open(const std::filesystem::path& path, const ImportMedia& media) {
  if (media.bits_per_sample != 16 || media.channels == 0 || media.sample_rate == 0) {
    return fail(fixed_error(kCodeWhisperAudioUnsupported, kMessageGeneric, false));
  }
  auto file = FileStream::open_read(path);
  if (!file) return fail(whisper_invalid());
  return Pcm16MonoReader(std::move(*file), media);
}

std::uint64_t Pcm16MonoReader::first_frame_of(std::uint64_t j) const {
  return rate_ == kRecognitionRate ? j : floor_index(static_cast<double>(j) * step_);
}

Status Pcm16MonoReader::read_block() {
  // Frames before the next output's first frame are never needed again.
  const std::uint64_t keep_from = std::max(window_base_, std::min(first_frame_of(next_out_), next_frame_));
  frames_window_.erase(frames_window_.begin(),
                       frames_window_.begin() + static_cast<std::ptrdiff_t>(keep_from - window_base_));
  window_base_ = keep_from;

  const std::uint64_t frame_bytes = 2ULL * channels_;
  const std::uint64_t frames_per_block = std::max<std::uint64_t>(1, kReadBlockBytes / frame_bytes);
  const std::uint64_t count = std::min(frames_per_block, frames_ - next_frame_);
  bytes_.resize(static_cast<std::size_t>(count * frame_bytes));
  if (!file_.read_at(data_offset_ + next_frame_ * frame_bytes, bytes_)) return fail(whisper_invalid());
  const std::uint8_t* p = bytes_.data();
  for (std::uint64_t f = 0; f < count; ++f) {
    float sum = 0.0f;
    for (std::uint16_t c = 0; c < channels_; ++c, p += 2) {
      sum += static_cast<float>(static_cast<std::int16_t>(load_le16(p))) * 0x1p-15f;
    }
    frames_window_.push_back(sum / static_cast<float>(channels_));
  }
  next_frame_ += count;
  return {};
}

Result<std::size_t> Pcm16MonoReader::read(std::vector<float>& out, std::size_t max) {
  const std::uint64_t end = std::min<std::uint64_t>(out_count_, next_out_ + max);
  const std::size_t produced = static_cast<std::size_t>(end - next_out_);
  const std::uint64_t last = frames_ == 0 ? 0 : frames_ - 1;
  while (next_out_ < end) {
    // Every output whose frames are in the window now; frames past the end read as 0 and are never loaded.
    const float* window = frames_window_.data();
    auto frame = [&](std::uint64_t index) {
      return index >= frames_ ? 0.0f : window[static_cast<std::size_t>(index - window_base_)];
    };
    if (rate_ == kRecognitionRate) {
      const std::uint64_t stop = std::min(end, next_frame_);
      for (; next_out_ < stop; ++next_out_) out.push_back(frame(next_out_));
    } else {
      for (; next_out_ < end; ++next_out_) {
        const double pos = static_cast<double>(next_out_) * step_;
        const std::uint64_t i0 = floor_index(pos);
        const std::uint64_t i1 = std::min(i0 + 1, last);
        if (std::min(std::max(i0, i1), last) >= next_frame_) break;
        const float s0 = frame(i0);
        const float s1 = frame(i1);
        const auto frac = static_cast<float>(pos - static_cast<double>(i0));
        out.push_back(s1 * frac + (1.0f - frac) * s0);
      }
    }
    if (next_out_ < end) {
      if (auto filled = read_block(); !filled) return fail(filled.error());
    }
  }
  return produced;
}

// ---- windows ----

bool is_silent_window(std::span<const float> samples) {
  if (samples.empty()) return true;
  float sum = 0.0f;
  for (float x : samples) sum += x * x;
  return std::sqrt(sum / static_cast<float>(samples.size())) < kSilenceRms;
}

std::size_t window_cut(std::span<const float> window) {
  if (window.size() < kCutBlockSamples) return window.size();
  const std::size_t search = static_cast<std::size_t>(std::min<std::uint64_t>(kCutSearchSamples, window.size()));
  std::size_t best = window.size() - kCutBlockSamples;
  double best_energy = std::numeric_limits<double>::infinity();
  for (std::size_t block = window.size() - search; block + kCutBlockSamples <= window.size();
       block += kCutBlockSamples) {
    double energy = 0.0;
    for (std::size_t i = block; i < block + kCutBlockSamples; ++i) energy += static_cast<double>(window[i]) * window[i];
    if (energy < best_energy) {
      best_energy = energy;
      best = block;
    }
  }
  return best + kCutBlockSamples / 2;
}

AppError import_cancelled_error() { return fixed_error(kCodeImportCancelled, kMessageImportCancelled, false); }

Result<std::vector<RecognizedSegment>> recognize_in_windows(Pcm16MonoReader& reader, const RecognizeWindow& recognize,
                                                            std::uint64_t window_samples, const WindowWatch* watch) {
  auto stopped = [watch] { return watch != nullptr && watch->stopped && watch->stopped(); };
  const AppError cancelled = import_cancelled_error();
  auto report = [watch](std::uint64_t start, std::uint64_t length, std::uint64_t total) {
    if (watch != nullptr && watch->on_window) watch->on_window(start, length, total);
  };
  std::vector<RecognizedSegment> segments;
  std::vector<float> buffer;
  const std::uint64_t total = reader.total_samples();
  // One allocation of the largest window: growing into it would touch and copy about twice as much.
  buffer.reserve(static_cast<std::size_t>(std::min(total, window_samples)));
  std::uint64_t consumed = 0;  // samples read from the file so far
  std::uint64_t offset = 0;    // file position of buffer[0], in samples
  for (;;) {
    if (stopped()) return fail(cancelled);
    while (buffer.size() < window_samples && consumed < total) {
      auto n = reader.read(buffer, static_cast<std::size_t>(window_samples - buffer.size()));
      if (!n) return fail(n.error());
      if (*n == 0) break;
      consumed += *n;
    }
    if (buffer.empty()) break;
    const bool last = consumed >= total;
    const std::size_t cut = last ? buffer.size() : window_cut(buffer);
    std::span<const float> window(buffer.data(), cut);
    report(offset, cut, total);
    if (!is_silent_window(window)) {
      auto found = recognize(window);
      // A recogniser stopped inside its window fails; the stop is the reason.
      if (!found) return fail(stopped() ? cancelled : found.error());
      // Cuts fall on whole milliseconds at 16 kHz, so the offset is exact.
      const auto offset_ms = static_cast<std::int64_t>(offset / (kRecognitionRate / 1000));
      for (RecognizedSegment& segment : *found) {
        segment.start_ms = saturating_add(segment.start_ms, offset_ms);
        segments.push_back(std::move(segment));
      }
    }
    if (last) break;
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(cut));
    offset += cut;
  }
  if (stopped()) return fail(cancelled);
  report(total, 0, total);
  return segments;
}

}  // namespace taliven
