// Texts of the shared enumerations and their exact parsers.
#include "records/records.h"

#include <array>

namespace taliven {

namespace {

// Turns each enumeration into its text and back through one table per enumeration, where a text's
// index equals the enumerator's value. to_text indexes the table with the value. The parse
// functions go through match, which scans the table from the front and casts the index of the
// first equal text back to the enumerator, so "archived", found at index 1, becomes
// ProjectStatus::archived. Text that equals no entry, the empty text included, gives nullopt. The
// tables and the enum declarations must therefore keep the same order and length.
template <typename E, std::size_t N>
std::optional<E> match(std::string_view text, const std::array<const char*, N>& texts) {
  for (std::size_t i = 0; i < N; ++i) {
    if (text == texts[i]) return static_cast<E>(i);
  }
  return std::nullopt;
}

constexpr std::array<const char*, 3> kProjectTypes{"tts_document", "stt_live", "stt_import"};
constexpr std::array<const char*, 3> kProjectStatuses{"active", "archived", "trashed"};
// JobKind::export_ has the text "export" at index 2; the underscore exists only in C++, where
// export is a keyword.
constexpr std::array<const char*, 4> kJobKinds{"tts_synthesis", "stt_transcription", "export", "backup"};
constexpr std::array<const char*, 5> kJobStatuses{"queued", "running", "completed", "failed", "cancelled"};
constexpr std::array<const char*, 2> kEngineLocations{"local", "cloud"};
constexpr std::array<const char*, 5> kAudioFormats{"wav", "mp3", "mp4", "ogg", "webm"};
constexpr std::array<const char*, 2> kPronunciationScopes{"global", "project"};

}  // namespace

// The index is not checked, so the value must be a declared enumerator. The result points at a
// string literal, which lives as long as the program and is not freed by the caller.
const char* to_text(ProjectType value) { return kProjectTypes[static_cast<std::size_t>(value)]; }
const char* to_text(ProjectStatus value) { return kProjectStatuses[static_cast<std::size_t>(value)]; }
const char* to_text(JobKind value) { return kJobKinds[static_cast<std::size_t>(value)]; }
const char* to_text(JobStatus value) { return kJobStatuses[static_cast<std::size_t>(value)]; }
const char* to_text(EngineLocation value) { return kEngineLocations[static_cast<std::size_t>(value)]; }
const char* to_text(AudioFormat value) { return kAudioFormats[static_cast<std::size_t>(value)]; }
const char* to_text(PronunciationScope value) { return kPronunciationScopes[static_cast<std::size_t>(value)]; }

std::optional<ProjectType> parse_project_type(std::string_view t) { return match<ProjectType>(t, kProjectTypes); }
std::optional<ProjectStatus> parse_project_status(std::string_view t) {
  return match<ProjectStatus>(t, kProjectStatuses);
}
std::optional<JobKind> parse_job_kind(std::string_view t) { return match<JobKind>(t, kJobKinds); }
std::optional<JobStatus> parse_job_status(std::string_view t) { return match<JobStatus>(t, kJobStatuses); }
std::optional<EngineLocation> parse_engine_location(std::string_view t) {
  return match<EngineLocation>(t, kEngineLocations);
}
std::optional<AudioFormat> parse_audio_format(std::string_view t) { return match<AudioFormat>(t, kAudioFormats); }
std::optional<PronunciationScope> parse_pronunciation_scope(std::string_view t) {
  return match<PronunciationScope>(t, kPronunciationScopes);
}

}  // namespace taliven
