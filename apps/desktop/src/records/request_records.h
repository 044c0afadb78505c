// The request records the page sends in a command's "request" argument, their enumerations and their strict
// readers (JSON types and integer widths only; what the values mean is checked by each command).
//
//   auto request = deserialize_create_project_request(value);   // the record or the one failure text
//   if (!request) return refuse(request.error());
//
// The synthesis records (SynthesisRequest, PreviewRequest, TtsProjectSettings) are in synthesis_records.h;
// AppSettings in settings_reader.h; reading a command's named argument in command_argument.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "records/record_reader.h"
#include "records/records.h"
#include "records/synthesis_records.h"

namespace taliven {

// ---- enumerations ----

enum class MoveDirection { up, down };
// The enumerators are numbered from 0 in this order, txt 0 to vtt 4, so adding or moving one means
// updating to_text and read_transcript_format_value along with it.
enum class TranscriptFormat { txt, md, json, srt, vtt };
// One answer set shared by the audio and the transcript export; both resolve records start at
// cancel, so a choice nobody assigned cannot stand for replace.
enum class ExportConflictChoice { replace, keep_both, cancel };

const char* to_text(MoveDirection value);
const char* to_text(TranscriptFormat value);
const char* to_text(ExportConflictChoice value);

// ProjectType and ProjectStatus come from the included headers, while the three enumerations read
// below them are declared above.
ReadResult<ProjectType> read_project_type_value(const JsonValue& value);
ReadResult<ProjectStatus> read_project_status_value(const JsonValue& value);
ReadResult<MoveDirection> read_move_direction_value(const JsonValue& value);
ReadResult<TranscriptFormat> read_transcript_format_value(const JsonValue& value);
ReadResult<ExportConflictChoice> read_export_conflict_choice_value(const JsonValue& value);

// ---- records with one text ----

struct IdRequest { std::string id; };
// voice_id: the capability query narrows the engine's record to that voice.
struct TtsEngineRequest {
  std::string engine_id;
  // An absent voice is std::nullopt, which stays distinct from a voice id that was sent as an
  // empty text.
  std::optional<std::string> voice_id;
};
struct SttCapabilityRequest { std::string locale; };
struct SttModelRequest { std::string model_id; };
struct ProjectSttRequest { std::string project_id; };
// The workspace of a project: one named session of it, or its latest when none is named.
struct SttWorkspaceRequest {
  std::string project_id;
  std::optional<std::string> session_id;
};
struct SttSessionRequest { std::string session_id; };
struct ProviderRequest { std::string provider; };
struct StageRestoreRequest { std::string token; };
struct RetentionApplyRequest { std::string preview_token; };

// ---- records with several keys ----

struct CreateProjectRequest {
  // Enumeration, number and flag members carry initialisers because a plain local record would
  // otherwise leave them indeterminate until they are assigned.
  ProjectType project_type = ProjectType::tts_document;
  std::string title;
  std::string locale;
};

struct RenameProjectRequest {
  std::string id;
  std::string title;
};

struct UpdateProjectStatusRequest {
  std::string id;
  ProjectStatus status = ProjectStatus::active;
};

struct SaveDocumentRequest {
  std::string project_id;
  std::string original_text;
  // Both texts travel in one record, so a save carries the original together with its normalized
  // form; nothing in the record ties the two to each other.
  std::string normalized_text;
};

struct SaveTtsProjectSettingsRequest {
  std::string project_id;
  std::string text;
  // A whole nested settings record rather than a set of changes: its own reader in
  // synthesis_records.cpp marks style and voiceEffect as nullable and the other twelve keys as
  // required.
  TtsProjectSettings settings;
};

struct BeginAudioExportRequest {
  std::string artifact_id;
  std::string suggested_name;
  // The enumeration is shared with the synthesis records, whose read_audio_format_value accepts
  // wav, mp3, mp4, ogg and webm.
  AudioFormat target_format = AudioFormat::wav;
};

struct ResolveAudioExportRequest {
  std::string conflict_token;
  // Starting at cancel means a default-built record asks for no file to be replaced.
  ExportConflictChoice choice = ExportConflictChoice::cancel;
};

struct TranscriptPageRequest {
  std::string session_id;
  // Without a value there is no starting position at all, which differs from position 0; code that
  // tests the number alone would merge the two cases.
  std::optional<std::int64_t> after_position;
  // Sixteen bits hold 0 to 65535, so a limit of 70000 has no representation here. The 0 is just
  // the starting value, not a page size.
  std::uint16_t limit = 0;
};

struct StartSttSessionRequest {
  std::string project_id;
  std::string locale;
  std::string input_device_id;
  bool raw_recording_enabled = false;
  // Eight bits hold 0 to 255; a narrower meaningful range has to be enforced by the command that
  // uses the count.
  std::uint8_t speaker_count = 0;
};

struct SwitchSttSourceRequest {
  std::string session_id;
  std::string input_device_id;
};

struct UpdateTranscriptSegmentRequest {
  std::string id;
  std::string edited_text;
  // No label and an empty label are different states, so test has_value() before looking at the
  // text.
  std::optional<std::string> speaker_label;
  bool uncertain = false;
  // Signed 64-bit like the revision in SplitTranscriptSegmentRequest; the record merely carries
  // the number and compares it with nothing.
  std::int64_t expected_revision = 0;
};

struct SplitTranscriptSegmentRequest {
  std::string id;
  std::int64_t split_ms = 0;
  // The index is unsigned while split_ms is signed: a time of -1 fits its member, but an index of
  // -1 does not, so the two need different checks before use.
  std::uint64_t split_index = 0;
  std::int64_t expected_revision = 0;
};

struct SaveSttNotesRequest {
  std::string session_id;
  std::string notes;
};

struct AddSttBookmarkRequest {
  std::string session_id;
  // The signed type can hold a time before zero, so a lower bound is a matter for the command, not
  // for the type.
  std::int64_t position_ms = 0;
  std::string label;
};

struct ExportTranscriptRequest {
  std::string session_id;
  TranscriptFormat format = TranscriptFormat::txt;
  std::string suggested_name;
};

struct ResolveTranscriptExportRequest {
  std::string conflict_token;
  ExportConflictChoice choice = ExportConflictChoice::cancel;
};

struct MoveJobRequest {
  std::string id;
  MoveDirection direction = MoveDirection::up;
};

struct HistoryPageRequest {
  // std::nullopt means no bound was given; 0 is an ordinary value of the bound.
  std::optional<std::int64_t> before;
  std::uint16_t limit = 0;
};

struct ProviderCredentialRequest {
  std::string provider;
  std::string credential;
  // From here to routing_organization a member may be absent, unlike provider and credential,
  // which are plain texts. An absent member and an empty one are distinct, so keep the optional
  // when passing it on.
  std::optional<std::string> secret;
  std::optional<std::string> session_token;
  std::optional<std::string> region;
  std::optional<std::string> endpoint;
  std::optional<std::string> routing_project;
  std::optional<std::string> routing_organization;
  // False until assigned, so a default-built record does not count as acknowledged.
  bool acknowledged = false;
};

struct AddPronunciationRequest {
  std::string source;
  std::string replacement;
  std::string scope;
  // The three optional members are independent of each other and of scope: the type permits a
  // scope with none of them set, so which combination is valid has to be checked separately.
  std::optional<std::string> project_id;
  std::optional<std::string> locale;
  std::optional<std::string> engine_id;
  bool case_sensitive = false;
};

// Its "id" plus the remaining keys of the same object read as an AddPronunciationRequest; no array form.
struct UpdatePronunciationRequest {
  std::string id;
  // The rule is the same type the add command uses, so a member added to AddPronunciationRequest
  // becomes part of updates too. The id stays outside it because a new rule is sent without one.
  AddPronunciationRequest rule;
};

// ---- readers ----

ReadResult<IdRequest> deserialize_id_request(const JsonValue& value);
// Like its siblings, it returns either the complete record or a failure, so test the result before
// dereferencing it.
ReadResult<TtsEngineRequest> deserialize_tts_engine_request(const JsonValue& value);
ReadResult<SttCapabilityRequest> deserialize_stt_capability_request(const JsonValue& value);
ReadResult<SttModelRequest> deserialize_stt_model_request(const JsonValue& value);
ReadResult<ProjectSttRequest> deserialize_project_stt_request(const JsonValue& value);
ReadResult<SttWorkspaceRequest> deserialize_stt_workspace_request(const JsonValue& value);
ReadResult<SttSessionRequest> deserialize_stt_session_request(const JsonValue& value);
ReadResult<ProviderRequest> deserialize_provider_request(const JsonValue& value);
ReadResult<StageRestoreRequest> deserialize_stage_restore_request(const JsonValue& value);
ReadResult<RetentionApplyRequest> deserialize_retention_apply_request(const JsonValue& value);
ReadResult<CreateProjectRequest> deserialize_create_project_request(const JsonValue& value);
ReadResult<RenameProjectRequest> deserialize_rename_project_request(const JsonValue& value);
ReadResult<UpdateProjectStatusRequest> deserialize_update_project_status_request(const JsonValue& value);
ReadResult<SaveDocumentRequest> deserialize_save_document_request(const JsonValue& value);
// The settings inside are the same type that tts_project_settings_from_text reads from stored
// text, so a change to that record affects both paths.
ReadResult<SaveTtsProjectSettingsRequest> deserialize_save_tts_project_settings_request(const JsonValue& value);
ReadResult<BeginAudioExportRequest> deserialize_begin_audio_export_request(const JsonValue& value);
ReadResult<ResolveAudioExportRequest> deserialize_resolve_audio_export_request(const JsonValue& value);
ReadResult<TranscriptPageRequest> deserialize_transcript_page_request(const JsonValue& value);
ReadResult<StartSttSessionRequest> deserialize_start_stt_session_request(const JsonValue& value);
ReadResult<SwitchSttSourceRequest> deserialize_switch_stt_source_request(const JsonValue& value);
ReadResult<UpdateTranscriptSegmentRequest> deserialize_update_transcript_segment_request(const JsonValue& value);
ReadResult<SplitTranscriptSegmentRequest> deserialize_split_transcript_segment_request(const JsonValue& value);
ReadResult<SaveSttNotesRequest> deserialize_save_stt_notes_request(const JsonValue& value);
ReadResult<AddSttBookmarkRequest> deserialize_add_stt_bookmark_request(const JsonValue& value);
ReadResult<ExportTranscriptRequest> deserialize_export_transcript_request(const JsonValue& value);
ReadResult<ResolveTranscriptExportRequest> deserialize_resolve_transcript_export_request(const JsonValue& value);
ReadResult<MoveJobRequest> deserialize_move_job_request(const JsonValue& value);
ReadResult<HistoryPageRequest> deserialize_history_page_request(const JsonValue& value);
ReadResult<ProviderCredentialRequest> deserialize_provider_credential_request(const JsonValue& value);
ReadResult<AddPronunciationRequest> deserialize_add_pronunciation_request(const JsonValue& value);
ReadResult<UpdatePronunciationRequest> deserialize_update_pronunciation_request(const JsonValue& value);

}  // namespace taliven
