// Chunk names, loading and the timeline mix of a live session's audio; nothing here writes a file.
#include "infrastructure/diarization/session_audio.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <string>
#include <system_error>

#include "application/unicode_text.h"
#include "infrastructure/diarization/diarization_codes.h"
#include "tessarine/audio_load.h"

namespace taliven {

namespace {

// A folder's .wav files become one mono timeline in two steps. Collecting parses each name into a
// millisecond offset, loads the samples and checks where the chunk ends. Mixing then sorts the
// chunks, sizes the timeline by the furthest end and averages the samples that fall on the same
// position. Mixing repeats none of the checks, so it relies on collecting having bounded every
// offset and length first.
constexpr std::uint64_t kSamplesPerMs = 16;
constexpr std::uint8_t kMaxCount = 255;

AppError session_audio_error(const char* code) {
  return AppError{code, kMessageDiarizationFailed, true, std::nullopt, nullptr};
}

bool is_chunk_candidate(const std::filesystem::directory_entry& entry, std::error_code& ec) {
  // symlink_status does not follow links, so a symbolic link to a .wav file is not a regular file
  // here and is skipped.
  const auto status = entry.symlink_status(ec);
  if (ec || !std::filesystem::is_regular_file(status)) return false;
  return entry.path().extension() == ".wav";
}

}  // namespace

std::optional<std::int64_t> chunk_offset_ms(std::string_view stem) {
  if (!is_valid_utf8(stem)) return std::nullopt;
  const std::size_t first = stem.find('-');
  if (first == std::string_view::npos) return std::nullopt;
  const std::string_view kind = stem.substr(0, first);
  if (kind != "chunk" && kind != "desktop") return std::nullopt;
  std::string_view number = stem.substr(first + 1);
  // The number runs to the next hyphen or, without one, to the end of the stem: "desktop-1500-2"
  // and "desktop-1500" both give 1500.
  number = number.substr(0, number.find('-'));
  if (!number.empty() && number.front() == '+') number.remove_prefix(1);
  // Only digits pass, so the offset is never negative and can be cast to unsigned later. A number
  // too large for 64 bits is refused by from_chars below.
  if (number.empty() || !std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc{} || end != number.data() + number.size()) return std::nullopt;
  return value;
}

std::uint64_t chunk_end_sample(std::int64_t offset_ms, std::uint64_t samples) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t start = 0;
  // An offset of 1500 ms with 16000 samples ends at 24000 + 16000 = 40000. A huge offset must
  // saturate, because a wrapped result could look small and pass the length limit.
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(offset_ms), kSamplesPerMs, &start)) start = kMax;
  std::uint64_t end = 0;
  if (__builtin_add_overflow(start, samples, &end)) end = kMax;
  return end;
}

Result<std::vector<SessionChunk>> collect_session_chunks(const std::filesystem::path& folder,
                                                         const std::function<bool(const std::filesystem::path&)>& accept) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return fail(filesystem_error());
  std::vector<SessionChunk> chunks;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(filesystem_error());
    if (!is_chunk_candidate(*it, ec)) {
      if (ec) return fail(filesystem_error());
      continue;
    }
    auto offset = chunk_offset_ms(it->path().stem().string());
    if (!offset || (accept && !accept(it->path()))) continue;
    auto loaded = tessarine::load_audio_mono_16k(it->path());
    if (!loaded) return fail(session_audio_error(kCodeDiarizationAudioInvalid));
    if (loaded->samples.empty() || loaded->sample_rate != 16000) continue;
    if (chunk_end_sample(*offset, loaded->samples.size()) > kMaxTimelineSamples) {
      return fail(session_audio_error(kCodeDiarizationAudioTooLong));
    }
    chunks.push_back(SessionChunk{*offset, std::move(loaded->samples)});
  }
  // A failed increment turns the iterator into the end iterator, which leaves the loop before its
  // own check runs; the error is caught here.
  if (ec) return fail(filesystem_error());
  return chunks;
}

std::vector<float> mix_session_chunks(std::vector<SessionChunk> chunks) {
  // Chunks with equal offsets keep their listing order.
  std::stable_sort(chunks.begin(), chunks.end(),
                   [](const SessionChunk& a, const SessionChunk& b) { return a.offset_ms < b.offset_ms; });
  std::uint64_t length = 0;
  for (const SessionChunk& chunk : chunks) length = std::max(length, chunk_end_sample(chunk.offset_ms, chunk.samples.size()));
  std::vector<float> mix(length, 0.0f);
  std::vector<std::uint8_t> counts(length, 0);
  for (SessionChunk& chunk : chunks) {
    const std::uint64_t start = static_cast<std::uint64_t>(chunk.offset_ms) * kSamplesPerMs;
    for (std::size_t k = 0; k < chunk.samples.size(); ++k) {
      const std::uint64_t i = start + k;
      const float s = chunk.samples[k];
      const std::uint8_t c = counts[i];
      if (c == 0) {
        mix[i] = s;
      } else {
        const float d = c < kMaxCount ? static_cast<float>(c) + 1.0f : static_cast<float>(kMaxCount);
        // A running mean, weighted by the samples already merged: with c = 1, mix 0.2 and s 0.6
        // the result is (0.6 + 0.2) / 2 = 0.4.
        mix[i] = (s + static_cast<float>(c) * mix[i]) / d;
      }
      // A count that wrapped to 0 would mark the position as untouched, and the next sample would
      // overwrite the mix.
      if (c < kMaxCount) counts[i] = static_cast<std::uint8_t>(c + 1);
    }
    chunk.samples = {};
    // Assigning an empty list keeps the vector's capacity; this call is what asks for the memory
    // back while later chunks are still being mixed.
    chunk.samples.shrink_to_fit();
  }
  return mix;
}

}  // namespace taliven
