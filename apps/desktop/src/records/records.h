// The records the core shares between its database, its commands and its events, and the
// enumerations they carry. Their JSON writers live in answer_records.h; request records elsewhere.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace taliven {

// ---- enumerations (declaration order is the order of their texts) ----

enum class ProjectType { tts_document, stt_live, stt_import };
enum class ProjectStatus { active, archived, trashed };
// export_ carries an underscore because export is a C++ keyword; its text has none.
enum class JobKind { tts_synthesis, stt_transcription, export_, backup };
// Values double as table indexes: a status inserted in the middle needs its text at the same place
// in kJobStatuses, or each later status takes its neighbour's text.
enum class JobStatus { queued, running, completed, failed, cancelled };
enum class EngineLocation { local, cloud };
enum class AudioFormat { wav, mp3, mp4, ogg, webm };  // each text is also the file extension

const char* to_text(ProjectType value);
const char* to_text(ProjectStatus value);
const char* to_text(JobKind value);
const char* to_text(JobStatus value);
const char* to_text(EngineLocation value);
const char* to_text(AudioFormat value);

// Exact matches only: case, white space and length must agree.
std::optional<ProjectType> parse_project_type(std::string_view text);
// No match gives nullopt, not a default enumerator, so the caller decides what an unknown text
// means.
std::optional<ProjectStatus> parse_project_status(std::string_view text);
std::optional<JobKind> parse_job_kind(std::string_view text);
std::optional<JobStatus> parse_job_status(std::string_view text);
std::optional<EngineLocation> parse_engine_location(std::string_view text);
std::optional<AudioFormat> parse_audio_format(std::string_view text);

// ---- shared records ----

struct ProjectSummary {
  std::string id;
  std::string title;
  // The enumeration defaults name real enumerators, so a record that was only default-constructed
  // still converts with to_text.
  ProjectType project_type = ProjectType::tts_document;
  ProjectStatus status = ProjectStatus::active;
  std::string locale;
  std::int64_t updated_at = 0;
};

struct JobRecord {
  std::string id;
  // Absent is distinct from an empty string, so a job can be recorded without any project.
  std::optional<std::string> project_id;
  std::string label;
  JobKind kind = JobKind::tts_synthesis;
  JobStatus status = JobStatus::queued;
  EngineLocation engine_location = EngineLocation::local;
  // A fresh record holds 0 of 0 units, so a reader that computes a ratio must handle a zero total
  // first. The struct itself does not keep completed_units within total_units.
  std::int64_t completed_units = 0;
  std::int64_t total_units = 0;
  std::optional<std::string> error_code;
  bool retryable = false;
  std::int64_t retry_count = 0;
  std::int64_t queue_position = 0;
  std::int64_t updated_at = 0;
};

// The flags start false and the lists empty, so a voice claims no ability until the code that
// fills the record sets it.
struct VoiceSummary {
  std::string id;
  std::string display_name;
  std::string language;
  std::optional<std::string> gender;
  std::string engine_id;
  EngineLocation location = EngineLocation::local;
  std::optional<std::string> quality;
  std::vector<std::string> languages;
  std::vector<std::string> styles;
  std::vector<std::string> effects;
  bool supports_emphasis = false;
  bool supports_say_as = false;
  bool supports_text_effects = false;
};

enum class PronunciationScope { global, project };
const char* to_text(PronunciationScope value);
std::optional<PronunciationScope> parse_pronunciation_scope(std::string_view text);

// Scope and project_id are independent members: the struct does not tie a project scope to a
// present project_id, so code that builds a rule must set both consistently.
struct PronunciationRule {
  std::string id;
  std::string source;
  std::string replacement;
  PronunciationScope scope = PronunciationScope::global;
  std::optional<std::string> project_id;
  std::optional<std::string> locale;
  std::optional<std::string> engine_id;
  bool case_sensitive = false;
};

struct AudioInputDevice {
  std::string id;
  std::string label;
  bool is_default = false;
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
};

struct SttBookmark {
  std::string id;
  std::int64_t position_ms = 0;
  std::string label;
};

// There is no member for the credential, secret or session token that ProviderCredentialRequest
// reads; credential_hint is the only credential text a profile carries.
struct ProviderProfile {
  std::string id;
  std::string provider;
  std::string label;
  std::optional<std::string> region;
  bool connected = false;
  std::optional<std::int64_t> last_tested_at;
  std::optional<std::string> credential_hint;
  std::optional<std::string> endpoint;
  std::optional<std::string> routing_project;
  std::optional<std::string> routing_organization;
  bool acknowledged = false;
};

// Metadata is a map, so a key holds one value; adding an entry with insert keeps the old value,
// while assigning through operator[] replaces it.
struct HistoryEvent {
  std::string id;
  std::string event_type;
  std::optional<std::string> entity_id;
  std::map<std::string, std::string> safe_metadata;  // keys in byte order
  std::int64_t created_at = 0;
};

// update_available is stored on its own and not derived from the two version texts, so whoever
// fills the record must keep them in agreement.
struct UpdateStatus {
  std::string state;
  std::string current_version;
  std::optional<std::string> latest_version;
  bool update_available = false;
  std::optional<std::string> published_at;
  std::optional<std::string> last_checked_at;  // RFC 3339
  std::optional<std::string> notes;
  std::optional<std::string> download_page_url;
  std::optional<std::string> error_code;
};

// These initialisers are the settings in force for any member that nothing else has set.
struct AppSettings {
  std::string locale = "en";
  std::string theme = "system";
  bool raw_recording_enabled = false;
  std::int64_t history_retention_days = 90;
  std::int64_t logs_retention_days = 30;
  std::int64_t raw_recordings_retention_days = 90;
  std::int64_t recovery_retention_days = 14;
  std::int64_t generated_audio_retention_days = 90;
  std::int64_t cache_retention_days = 30;
  // Compares member by member, so a member added later joins the comparison by itself as long as
  // its type has ==.
  bool operator==(const AppSettings&) const = default;
};

struct SttSession {
  std::string id;
  std::string project_id;
  std::string source_kind;  // "live" or "import"
  std::string locale;
  std::string state;        // a stored session state
  std::optional<std::string> engine_id;
  std::optional<std::string> input_device_id;
  std::int64_t elapsed_ms = 0;
  bool raw_recording_enabled = false;
  std::optional<std::string> last_error_code;
  // The 8-bit width matches the speakerCount request field and caps the count at 255. Streaming a
  // uint8_t prints a character, so convert it to a wider integer before writing it as a number.
  std::uint8_t requested_speaker_count = 0;
  std::uint8_t detected_speaker_count = 0;
  std::string diarization_state;
  std::optional<std::string> diarization_error_code;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
};

// Original and edited text are held apart, and UpdateTranscriptSegmentRequest carries only the
// edited one, so an edit request has no field through which to replace the original.
struct TranscriptSegment {
  std::string id;
  std::string session_id;
  std::int64_t position = 0;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::string original_text;
  std::string edited_text;
  // Absent means no score was given, which differs from a score of 0.0; test the optional before
  // using the number.
  std::optional<double> confidence;
  std::optional<std::string> speaker_label;
  bool uncertain = false;
  // Same signed 64-bit width as the expectedRevision that the update and split requests carry, so
  // the two compare without conversion.
  std::int64_t revision = 0;
  bool deleted = false;
};

struct ExportResolution {
  std::string status;  // "completed", "cancelled" or "conflict"
  std::optional<std::string> conflict_token;
  std::optional<std::string> file_name;
};

// What one synthesis engine supports.
struct TtsCapabilities {
  std::string engine_id;
  EngineLocation location = EngineLocation::local;
  bool supports_rate = false;
  bool supports_pitch = false;
  bool supports_volume = false;
  bool supports_ssml = false;
  bool supports_timing = false;
  bool supports_styles = false;
  bool supports_emphasis = false;
  bool supports_say_as = false;
  bool supports_text_effects = false;
  bool supports_voice_effects = false;
  std::vector<AudioFormat> output_formats;
  std::uint64_t max_input_chars = 0;
};

}  // namespace taliven
