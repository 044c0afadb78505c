// JSON writers of the shared records: each appends one object, keys in the record's fixed order, every key
// present, absent values as null. The same writers serve compact answers and indented files.
//
//   JsonWriter w;                       // or JsonWriter(JsonStyle::indented)
//   write_project_summary(w, summary);
//   std::string text = w.take();        // or: to_json(summary)
#pragma once

#include <string>
#include <vector>

#include "application/json_writer.h"
#include "records/records.h"

namespace taliven {

// ---- one writer per record ----

void write_project_summary(JsonWriter& w, const ProjectSummary& r);
void write_job_record(JsonWriter& w, const JobRecord& r);
void write_voice_summary(JsonWriter& w, const VoiceSummary& r);
void write_pronunciation_rule(JsonWriter& w, const PronunciationRule& r);
void write_audio_input_device(JsonWriter& w, const AudioInputDevice& r);
void write_stt_bookmark(JsonWriter& w, const SttBookmark& r);
void write_provider_profile(JsonWriter& w, const ProviderProfile& r);
void write_history_event(JsonWriter& w, const HistoryEvent& r);
void write_update_status(JsonWriter& w, const UpdateStatus& r);
void write_app_settings(JsonWriter& w, const AppSettings& r);
void write_stt_session(JsonWriter& w, const SttSession& r);
void write_transcript_segment(JsonWriter& w, const TranscriptSegment& r);
void write_export_resolution(JsonWriter& w, const ExportResolution& r);

// ---- lists ----

void write_job_list(JsonWriter& w, const std::vector<JobRecord>& jobs);
void write_voice_list(JsonWriter& w, const std::vector<VoiceSummary>& voices);
void write_pronunciation_list(JsonWriter& w, const std::vector<PronunciationRule>& rules);
void write_project_list(JsonWriter& w, const std::vector<ProjectSummary>& projects);
void write_provider_list(JsonWriter& w, const std::vector<ProviderProfile>& providers);
void write_history_list(JsonWriter& w, const std::vector<HistoryEvent>& events);
void write_stt_bookmark_list(JsonWriter& w, const std::vector<SttBookmark>& bookmarks);
// The history page answer: {"items": [...], "nextBefore": integer or null}.
void write_history_page(JsonWriter& w, const std::vector<HistoryEvent>& items, const std::optional<std::int64_t>& next_before);

// ---- whole texts ----

std::string to_json(const ProjectSummary& r, JsonStyle style = JsonStyle::compact);
std::string to_json(const JobRecord& r, JsonStyle style = JsonStyle::compact);
std::string to_json(const VoiceSummary& r, JsonStyle style = JsonStyle::compact);
std::string to_json(const PronunciationRule& r, JsonStyle style = JsonStyle::compact);
std::string to_json(const AudioInputDevice& r, JsonStyle style = JsonStyle::compact);
std::string to_json(const SttBookmark& r, JsonStyle style = JsonStyle::compact);
std::string to_json(const ProviderProfile& r, JsonStyle style = JsonStyle::compact);
std::string to_json(const HistoryEvent& r, JsonStyle style = JsonStyle::compact);
std::string to_json(const UpdateStatus& r, JsonStyle style = JsonStyle::compact);
std::string to_json(const AppSettings& r, JsonStyle style = JsonStyle::compact);
std::string to_json(const SttSession& r, JsonStyle style = JsonStyle::compact);
std::string to_json(const TranscriptSegment& r, JsonStyle style = JsonStyle::compact);
std::string to_json(const ExportResolution& r, JsonStyle style = JsonStyle::compact);

}  // namespace taliven
