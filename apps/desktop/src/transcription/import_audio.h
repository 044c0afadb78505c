// The imported recording's audio: the check of a picked WAV file (over the audio files' chunk walk), and the
// streamed reading of its 16-bit samples as 16 kHz mono, cut into recognition windows of bounded size.
//
//   auto media = probe_import_media(path);                     // format, data chunk, durationMs
//   auto reader = Pcm16MonoReader::open(path, *media);         // "whisper_audio_unsupported" for 24-bit
//   recognize_in_windows(*reader, recognize_window);          // <= 600 s per call, segments on the file's time
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "application/app_error.h"
#include "infrastructure/audio/audio.h"
#include "infrastructure/stt/recognized_segment.h"
#include "infrastructure/whisper/whisper.h"
#include "records/records.h"

namespace taliven {

inline constexpr const char* kCodeMediaInvalid = "media_invalid_or_corrupt";
inline constexpr const char* kMessageMediaInvalid = "stt.invalidMedia";
inline constexpr const char* kCodeMediaCodecUnsupported = "media_codec_unsupported";
inline constexpr const char* kMessageMediaUnsupported = "stt.unsupportedMedia";

// Longest accepted recording: 20 GiB.
inline constexpr std::uint64_t kMaxImportBytes = 21474836480ULL;
// Recognition works on 16 kHz mono.
inline constexpr std::uint32_t kRecognitionRate = 16000;
// Longest audio handed to the recogniser in one call, and the tail in which each cut looks for quiet.
inline constexpr std::uint64_t kWindowSamples = 600ULL * kRecognitionRate;
inline constexpr std::uint64_t kCutSearchSamples = 5ULL * kRecognitionRate;
inline constexpr std::uint64_t kCutBlockSamples = kRecognitionRate / 50;  // 20 ms
// Below this RMS a window is silence and never reaches the recogniser.
inline constexpr float kSilenceRms = 0.001f;

// What the probe found in an accepted file.
struct ImportMedia {
  std::uint64_t byte_size = 0;
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint32_t byte_rate = 0;
  std::uint16_t bits_per_sample = 0;
  std::uint64_t data_offset = 0;  // of the last non-empty "data" chunk's body
  std::uint64_t data_size = 0;
  std::uint64_t duration_ms = 0;  // data size x 1000 (saturating) div byte rate
};

// Holds the file to the import rules: "media_invalid_or_corrupt", "media_codec_unsupported", or
// "filesystem_operation_failed" when it cannot be read. stopped, when given, is looked at before each block
// of the file the chunk walk reads: true ends the probe with "import_cancelled".
Result<ImportMedia> probe_import_media(const std::filesystem::path& path,
                                       const std::function<bool()>& stopped = {});

// Reads 16-bit PCM as 16 kHz mono in blocks: frames downmixed as (sum of sample x 2^-15) / channels, then
// linear interpolation at pos = j x (rate / 16000), exactly as a whole-file conversion would give them.
class Pcm16MonoReader {
 public:
  // "whisper_audio_unsupported" unless 16-bit; "whisper_audio_invalid" when the file cannot be opened.
  static Result<Pcm16MonoReader> open(const std::filesystem::path& path, const ImportMedia& media);

  // The output sample count of the whole file.
  std::uint64_t total_samples() const { return out_count_; }
  // Appends up to max samples to out; 0 at the end. "whisper_audio_invalid" when a read fails.
  Result<std::size_t> read(std::vector<float>& out, std::size_t max);

 private:
  Pcm16MonoReader(FileStream file, const ImportMedia& media);
  // The frame that output j starts from (floor of j x step).
  std::uint64_t first_frame_of(std::uint64_t j) const;
  // Drops the frames no later output needs and downmixes the next block of the file into the window.
  Status read_block();

  FileStream file_;
  std::uint16_t channels_ = 1;
  std::uint32_t rate_ = kRecognitionRate;
  std::uint64_t data_offset_ = 0;
  std::uint64_t frames_ = 0;     // whole frames in the data chunk
  std::uint64_t out_count_ = 0;  // output samples
  double step_ = 1.0;
  std::uint64_t next_out_ = 0;       // index j of the next output sample
  std::uint64_t next_frame_ = 0;     // next frame to read from the file
  std::uint64_t window_base_ = 0;    // frame index of frames_window_[0]
  std::vector<float> frames_window_;  // downmixed frames still needed
  std::vector<std::uint8_t> bytes_;
};

// An import stopped by the user.
inline constexpr const char* kCodeImportCancelled = "import_cancelled";
inline constexpr const char* kMessageImportCancelled = "stt.importCancelled";
AppError import_cancelled_error();

// Recognises one window of 16 kHz samples; segment times count from the window's start.
using RecognizeWindow = std::function<Result<std::vector<RecognizedSegment>>(std::span<const float> samples)>;

// True when the window is empty or its RMS (single precision) is below kSilenceRms.
bool is_silent_window(std::span<const float> samples);
// Where a full window ends: the middle of its quietest 20 ms block within the last 5 s.
std::size_t window_cut(std::span<const float> window);
// What the window walk reports and obeys: before each window where it starts and how long it is (then the end
// of the recording, with length 0), in samples of the whole recording; a stop asked for is seen before each
// window and ends the walk with "import_cancelled".
struct WindowWatch {
  std::function<void(std::uint64_t start, std::uint64_t length, std::uint64_t total)> on_window;
  std::function<bool()> stopped;
};
// Reads the whole recording window by window (one window when it fits), skips silent windows, and answers every
// window's segments moved by the window's start in milliseconds.
Result<std::vector<RecognizedSegment>> recognize_in_windows(Pcm16MonoReader& reader, const RecognizeWindow& recognize,
                                                            std::uint64_t window_samples = kWindowSamples,
                                                            const WindowWatch* watch = nullptr);

}  // namespace taliven
