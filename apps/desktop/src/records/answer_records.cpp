// The JSON writers of the shared records. Key order here is the order the page, the event payloads and the
// cached voice catalog see; request readers live elsewhere.
#include "records/answer_records.h"

namespace taliven {

// Leaves one complete object in w and nothing around it, so the same function serves as a list
// element in write_project_list and as a whole text in to_json.
void write_project_summary(JsonWriter& w, const ProjectSummary& r) {
  w.begin_object();
  w.key("id").string(r.id);
  w.key("title").string(r.title);
  w.key("projectType").string(to_text(r.project_type));
  w.key("status").string(to_text(r.status));
  w.key("locale").string(r.locale);
  w.key("updatedAt").i64(r.updated_at);
  w.end_object();
}

void write_job_record(JsonWriter& w, const JobRecord& r) {
  w.begin_object();
  w.key("id").string(r.id);
  // The key is written before the value is looked at, so a job without a project still has the
  // member.
  w.key("projectId").optional_string(r.project_id);
  w.key("label").string(r.label);
  w.key("kind").string(to_text(r.kind));
  w.key("status").string(to_text(r.status));
  w.key("engineLocation").string(to_text(r.engine_location));
  w.key("completedUnits").i64(r.completed_units);
  w.key("totalUnits").i64(r.total_units);
  w.key("errorCode").optional_string(r.error_code);
  w.key("retryable").boolean(r.retryable);
  w.key("retryCount").i64(r.retry_count);
  w.key("queuePosition").i64(r.queue_position);
  w.key("updatedAt").i64(r.updated_at);
  w.end_object();
}

void write_voice_summary(JsonWriter& w, const VoiceSummary& r) {
  w.begin_object();
  w.key("id").string(r.id);
  w.key("displayName").string(r.display_name);
  w.key("language").string(r.language);
  // Absent when catalog_gender refused the provider's text; the member itself is still written.
  // The four cloud converters do set quality, the other optional member here.
  w.key("gender").optional_string(r.gender);
  w.key("engineId").string(r.engine_id);
  w.key("location").string(to_text(r.location));
  w.key("quality").optional_string(r.quality);
  // These three lists go out in the order the converters built them. For a Google voice the first
  // entry of languages is also its language.
  w.key("languages").string_list(r.languages);
  w.key("styles").string_list(r.styles);
  w.key("effects").string_list(r.effects);
  w.key("supportsEmphasis").boolean(r.supports_emphasis);
  w.key("supportsSayAs").boolean(r.supports_say_as);
  w.key("supportsTextEffects").boolean(r.supports_text_effects);
  w.end_object();
}

// projectId, locale and engineId are written whatever the scope is; nothing here checks that they
// fit it.
void write_pronunciation_rule(JsonWriter& w, const PronunciationRule& r) {
  w.begin_object();
  w.key("id").string(r.id);
  w.key("source").string(r.source);
  w.key("replacement").string(r.replacement);
  w.key("scope").string(to_text(r.scope));
  w.key("projectId").optional_string(r.project_id);
  w.key("locale").optional_string(r.locale);
  w.key("engineId").optional_string(r.engine_id);
  w.key("caseSensitive").boolean(r.case_sensitive);
  w.end_object();
}

void write_audio_input_device(JsonWriter& w, const AudioInputDevice& r) {
  w.begin_object();
  w.key("id").string(r.id);
  w.key("label").string(r.label);
  w.key("isDefault").boolean(r.is_default);
  // Channels and sample rate go through u64, whereas counts such as a job's completedUnits are
  // signed. The call has to follow the type of the field.
  w.key("channels").u64(r.channels);
  w.key("sampleRate").u64(r.sample_rate);
  w.end_object();
}

void write_stt_bookmark(JsonWriter& w, const SttBookmark& r) {
  w.begin_object();
  w.key("id").string(r.id);
  w.key("positionMs").i64(r.position_ms);
  w.key("label").string(r.label);
  w.end_object();
}

// Writes what the profile holds, including the credential hint. The credential itself is in
// SecretMaterial, a type that no writer in this file takes; adding it to ProviderProfile and to
// this list would send it to the page.
void write_provider_profile(JsonWriter& w, const ProviderProfile& r) {
  w.begin_object();
  w.key("id").string(r.id);
  w.key("provider").string(r.provider);
  w.key("label").string(r.label);
  w.key("region").optional_string(r.region);
  w.key("connected").boolean(r.connected);
  w.key("lastTestedAt").optional_i64(r.last_tested_at);
  w.key("credentialHint").optional_string(r.credential_hint);
  w.key("endpoint").optional_string(r.endpoint);
  w.key("routingProject").optional_string(r.routing_project);
  w.key("routingOrganization").optional_string(r.routing_organization);
  w.key("acknowledged").boolean(r.acknowledged);
  w.end_object();
}

void write_history_event(JsonWriter& w, const HistoryEvent& r) {
  w.begin_object();
  w.key("id").string(r.id);
  w.key("eventType").string(r.event_type);
  w.key("entityId").optional_string(r.entity_id);
  // The map goes out as it is, without a filter here, so whatever must not be shown has to be kept
  // out before the event reaches this writer.
  w.key("safeMetadata").string_map(r.safe_metadata);
  w.key("createdAt").i64(r.created_at);
  w.end_object();
}

// The state is already text and is written unchecked, unlike the job status, which goes through
// to_text.
void write_update_status(JsonWriter& w, const UpdateStatus& r) {
  w.begin_object();
  w.key("state").string(r.state);
  w.key("currentVersion").string(r.current_version);
  w.key("latestVersion").optional_string(r.latest_version);
  w.key("updateAvailable").boolean(r.update_available);
  // This time and the next are text, unlike the integer updatedAt and createdAt of other records,
  // so a reader cannot treat them alike.
  w.key("publishedAt").optional_string(r.published_at);
  w.key("lastCheckedAt").optional_string(r.last_checked_at);
  w.key("notes").optional_string(r.notes);
  w.key("downloadPageUrl").optional_string(r.download_page_url);
  w.key("errorCode").optional_string(r.error_code);
  w.end_object();
}

void write_app_settings(JsonWriter& w, const AppSettings& r) {
  w.begin_object();
  w.key("locale").string(r.locale);
  w.key("theme").string(r.theme);
  w.key("rawRecordingEnabled").boolean(r.raw_recording_enabled);
  // The six retention periods are passed on in days without conversion or range check: 30 goes out
  // as 30, and a zero or negative value would go out as well.
  w.key("historyRetentionDays").i64(r.history_retention_days);
  w.key("logsRetentionDays").i64(r.logs_retention_days);
  w.key("rawRecordingsRetentionDays").i64(r.raw_recordings_retention_days);
  w.key("recoveryRetentionDays").i64(r.recovery_retention_days);
  w.key("generatedAudioRetentionDays").i64(r.generated_audio_retention_days);
  w.key("cacheRetentionDays").i64(r.cache_retention_days);
  w.end_object();
}

void write_stt_session(JsonWriter& w, const SttSession& r) {
  w.begin_object();
  w.key("id").string(r.id);
  w.key("projectId").string(r.project_id);
  w.key("sourceKind").string(r.source_kind);
  w.key("locale").string(r.locale);
  w.key("state").string(r.state);
  w.key("engineId").optional_string(r.engine_id);
  w.key("inputDeviceId").optional_string(r.input_device_id);
  w.key("elapsedMs").i64(r.elapsed_ms);
  // Taken from the session and not from AppSettings, which has a member of the same name; the two
  // can differ.
  w.key("rawRecordingEnabled").boolean(r.raw_recording_enabled);
  w.key("lastErrorCode").optional_string(r.last_error_code);
  // The requested and the detected count are separate members and are not reconciled here, so 2
  // requested and 3 detected go out as they stand.
  w.key("requestedSpeakerCount").u64(r.requested_speaker_count);
  w.key("detectedSpeakerCount").u64(r.detected_speaker_count);
  w.key("diarizationState").string(r.diarization_state);
  w.key("diarizationErrorCode").optional_string(r.diarization_error_code);
  w.key("createdAt").i64(r.created_at);
  w.key("updatedAt").i64(r.updated_at);
  w.end_object();
}

void write_transcript_segment(JsonWriter& w, const TranscriptSegment& r) {
  w.begin_object();
  w.key("id").string(r.id);
  w.key("sessionId").string(r.session_id);
  w.key("position").i64(r.position);
  w.key("startMs").i64(r.start_ms);
  w.key("endMs").i64(r.end_ms);
  // Both texts are written even when they are equal, so a reader can always set the edit against
  // the original.
  w.key("originalText").string(r.original_text);
  w.key("editedText").string(r.edited_text);
  // The key stands alone because its value depends on the branch. Each branch has to write exactly
  // one value, or the key would be left without one and the object would be broken.
  w.key("confidence");
  if (r.confidence) {
    w.f64(*r.confidence);  // null when not finite
  } else {
    w.null();
  }
  w.key("speakerLabel").optional_string(r.speaker_label);
  w.key("uncertain").boolean(r.uncertain);
  w.key("revision").i64(r.revision);
  // A deleted segment is written in full with this flag set; the writer does not leave it out, so
  // readers have to look at the flag.
  w.key("deleted").boolean(r.deleted);
  w.end_object();
}

void write_export_resolution(JsonWriter& w, const ExportResolution& r) {
  w.begin_object();
  w.key("status").string(r.status);
  w.key("conflictToken").optional_string(r.conflict_token);
  w.key("fileName").optional_string(r.file_name);
  w.end_object();
}

namespace {

// Runs writer on each item in vector order, with w passed through so that all items land in the
// same text. An empty vector still opens and closes the array and gives an empty one, not null. No
// separator is written here; that is left to JsonWriter.
template <typename T, typename Writer>
void write_list(JsonWriter& w, const std::vector<T>& items, Writer writer) {
  w.begin_array();
  for (const auto& item : items) writer(w, item);
  w.end_array();
}

// Gives each call a JsonWriter of its own, so nothing carries over between texts. The style is set
// once at construction and holds for everything nested inside; take() comes last, when the record
// is closed.
template <typename T, typename Writer>
std::string whole(const T& r, JsonStyle style, Writer writer) {
  JsonWriter w(style);
  writer(w, r);
  return w.take();
}

}  // namespace

// The record writers have distinct names and are not overloads of one name, which lets the
// compiler deduce the Writer type when they are passed by name, here and in to_json.
void write_job_list(JsonWriter& w, const std::vector<JobRecord>& v) { write_list(w, v, write_job_record); }
void write_voice_list(JsonWriter& w, const std::vector<VoiceSummary>& v) { write_list(w, v, write_voice_summary); }
void write_pronunciation_list(JsonWriter& w, const std::vector<PronunciationRule>& v) {
  write_list(w, v, write_pronunciation_rule);
}
void write_project_list(JsonWriter& w, const std::vector<ProjectSummary>& v) {
  write_list(w, v, write_project_summary);
}
void write_provider_list(JsonWriter& w, const std::vector<ProviderProfile>& v) {
  write_list(w, v, write_provider_profile);
}
void write_history_list(JsonWriter& w, const std::vector<HistoryEvent>& v) { write_list(w, v, write_history_event); }
void write_stt_bookmark_list(JsonWriter& w, const std::vector<SttBookmark>& v) {
  write_list(w, v, write_stt_bookmark);
}

void write_history_page(JsonWriter& w, const std::vector<HistoryEvent>& items,
                        const std::optional<std::int64_t>& next_before) {
  w.begin_object();
  w.key("items");
  // The list writer supplies the whole array as the value of the key just written, so nothing may
  // be written between the two lines.
  write_history_list(w, items);
  // Comes from the caller and is not worked out from the last item, so the caller has to keep it
  // in step with items.
  w.key("nextBefore").optional_i64(next_before);
  w.end_object();
}

// The overload is picked by the record type, and each one pairs a record with its own writer. A
// new record needs its writer above and a line here. Lists and the history page have no such
// overload; they are written into a JsonWriter the caller holds.
std::string to_json(const ProjectSummary& r, JsonStyle s) { return whole(r, s, write_project_summary); }
std::string to_json(const JobRecord& r, JsonStyle s) { return whole(r, s, write_job_record); }
std::string to_json(const VoiceSummary& r, JsonStyle s) { return whole(r, s, write_voice_summary); }
std::string to_json(const PronunciationRule& r, JsonStyle s) { return whole(r, s, write_pronunciation_rule); }
std::string to_json(const AudioInputDevice& r, JsonStyle s) { return whole(r, s, write_audio_input_device); }
std::string to_json(const SttBookmark& r, JsonStyle s) { return whole(r, s, write_stt_bookmark); }
std::string to_json(const ProviderProfile& r, JsonStyle s) { return whole(r, s, write_provider_profile); }
std::string to_json(const HistoryEvent& r, JsonStyle s) { return whole(r, s, write_history_event); }
std::string to_json(const UpdateStatus& r, JsonStyle s) { return whole(r, s, write_update_status); }
std::string to_json(const AppSettings& r, JsonStyle s) { return whole(r, s, write_app_settings); }
std::string to_json(const SttSession& r, JsonStyle s) { return whole(r, s, write_stt_session); }
std::string to_json(const TranscriptSegment& r, JsonStyle s) { return whole(r, s, write_transcript_segment); }
std::string to_json(const ExportResolution& r, JsonStyle s) { return whole(r, s, write_export_resolution); }

}  // namespace taliven
