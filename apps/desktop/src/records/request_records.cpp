// Field tables and readers of the page's request records. The value rules and failure texts they share are
// in record_reader.cpp; the synthesis and settings records have their own files.
#include "records/request_records.h"

#include <array>

namespace taliven {

namespace {

// Enumeration texts in declaration order, which is also the order an unknown-variant failure lists them in.
constexpr std::array<const char*, 3> kProjectTypeTexts{"tts_document", "stt_live", "stt_import"};
// Repeats the texts that records.cpp uses for writing, while this table serves reading. A status
// added or reordered must change in both tables and in the enum, or a value would be written under
// one text and read back under another.
constexpr std::array<const char*, 3> kProjectStatusTexts{"active", "archived", "trashed"};
// This table and the two below serve both directions: to_text indexes them and read_enum searches
// them, so one edit here changes what is written and what is accepted.
constexpr std::array<const char*, 2> kMoveDirections{"up", "down"};
constexpr std::array<const char*, 5> kTranscriptFormats{"txt", "md", "json", "srt", "vtt"};
constexpr std::array<const char*, 3> kExportConflictChoices{"replace", "keep_both", "cancel"};

// Lets read_enum_value find the text and then casts its index to E. For "down" in kMoveDirections
// the index is 1, which becomes the second enumerator of MoveDirection. The cast cannot notice a
// mismatch, so each table must be passed with its own enumeration and hold exactly one text per
// enumerator.
template <typename E, std::size_t N>
ReadResult<E> read_enum(const JsonValue& value, const std::array<const char*, N>& texts) {
  auto index = read_enum_value(value, texts);
  if (!index) return std::unexpected(std::move(index.error()));
  return static_cast<E>(*index);
}

// Joins the outcome of a walk with the record it filled. On failure only the text is returned and
// the half-filled record is dropped, so callers never see partial data. Pass the record with
// std::move: given an lvalue, T would deduce to a reference type, which ReadResult cannot hold.
template <typename T>
ReadResult<T> finish(ReadStatus status, T&& record) {
  if (!status) return std::unexpected(std::move(status.error()));
  return std::move(record);
}

// Shared reader for requests made of one text. The visitor ignores the field index, so the shape
// must have exactly one field; with two, both values would be written to the same string and the
// later would win.
ReadStatus read_single_text(const JsonValue& value, const RecordShape& shape, std::string& field) {
  return read_record(value, shape, [&](std::size_t, const JsonValue& v) { return assign(field, read_text_value(v)); });
}

// Field tables: keys in declaration order (the order of the array form) and whether each must be present.
constexpr RecordField kIdRequestFields[] = {{"id", FieldNeed::required}};
// The shape holds a span onto the table and not a copy. That works because both are
// namespace-scope constants with static storage; a table local to a function would leave the span
// dangling.
constexpr RecordShape kIdRequestShape{"IdRequest", kIdRequestFields};

// The object {"engineId":"e"} is accepted and leaves voice_id absent, but the array ["e"] fails,
// because an optional_inner field must still have its array position.
constexpr RecordField kTtsEngineRequestFields[] = {{"engineId", FieldNeed::required}, {"voiceId", FieldNeed::optional_inner}};
constexpr RecordShape kTtsEngineRequestShape{"TtsEngineRequest", kTtsEngineRequestFields};

// The one-text requests keep separate tables even though they are read alike, since the accepted
// key and the record name in failure texts differ for each.
constexpr RecordField kSttCapabilityRequestFields[] = {{"locale", FieldNeed::required}};
constexpr RecordShape kSttCapabilityRequestShape{"SttCapabilityRequest", kSttCapabilityRequestFields};

constexpr RecordField kSttModelRequestFields[] = {{"modelId", FieldNeed::required}};
constexpr RecordShape kSttModelRequestShape{"SttModelRequest", kSttModelRequestFields};

constexpr RecordField kProjectSttRequestFields[] = {{"projectId", FieldNeed::required}};
constexpr RecordShape kProjectSttRequestShape{"ProjectSttRequest", kProjectSttRequestFields};

// sessionId comes last but is still optional_inner, not optional_end, so an array of one element
// is too short here as well.
constexpr RecordField kSttWorkspaceRequestFields[] = {
    {"projectId", FieldNeed::required},
    {"sessionId", FieldNeed::optional_inner},
};
constexpr RecordShape kSttWorkspaceRequestShape{"SttWorkspaceRequest", kSttWorkspaceRequestFields};

constexpr RecordField kSttSessionRequestFields[] = {{"sessionId", FieldNeed::required}};
constexpr RecordShape kSttSessionRequestShape{"SttSessionRequest", kSttSessionRequestFields};

constexpr RecordField kProviderRequestFields[] = {{"provider", FieldNeed::required}};
constexpr RecordShape kProviderRequestShape{"ProviderRequest", kProviderRequestFields};

constexpr RecordField kStageRestoreRequestFields[] = {{"token", FieldNeed::required}};
constexpr RecordShape kStageRestoreRequestShape{"StageRestoreRequest", kStageRestoreRequestFields};

constexpr RecordField kRetentionApplyRequestFields[] = {{"previewToken", FieldNeed::required}};
constexpr RecordShape kRetentionApplyRequestShape{"RetentionApplyRequest", kRetentionApplyRequestFields};

// Row order is a contract with the reader below: row 0 arrives in its visitor as field 0. It is
// also the array order, so ["stt_live","Talk","en"] gives type, title and locale. Moving a row
// means renumbering the cases of deserialize_create_project_request too.
constexpr RecordField kCreateProjectRequestFields[] = {
    {"projectType", FieldNeed::required},
    {"title", FieldNeed::required},
    {"locale", FieldNeed::required},
};
constexpr RecordShape kCreateProjectRequestShape{"CreateProjectRequest", kCreateProjectRequestFields};

constexpr RecordField kRenameProjectRequestFields[] = {
    {"id", FieldNeed::required},
    {"title", FieldNeed::required},
};
constexpr RecordShape kRenameProjectRequestShape{"RenameProjectRequest", kRenameProjectRequestFields};

constexpr RecordField kUpdateProjectStatusRequestFields[] = {
    {"id", FieldNeed::required},
    {"status", FieldNeed::required},
};
constexpr RecordShape kUpdateProjectStatusRequestShape{"UpdateProjectStatusRequest", kUpdateProjectStatusRequestFields};

constexpr RecordField kSaveDocumentRequestFields[] = {
    {"projectId", FieldNeed::required},
    {"originalText", FieldNeed::required},
    {"normalizedText", FieldNeed::required},
};
constexpr RecordShape kSaveDocumentRequestShape{"SaveDocumentRequest", kSaveDocumentRequestFields};

// The settings value is a whole nested record with rules of its own; this table only demands that
// the key be there.
constexpr RecordField kSaveTtsProjectSettingsRequestFields[] = {
    {"projectId", FieldNeed::required},
    {"text", FieldNeed::required},
    {"settings", FieldNeed::required},
};
constexpr RecordShape kSaveTtsProjectSettingsRequestShape{"SaveTtsProjectSettingsRequest", kSaveTtsProjectSettingsRequestFields};

constexpr RecordField kBeginAudioExportRequestFields[] = {
    {"artifactId", FieldNeed::required},
    {"suggestedName", FieldNeed::required},
    {"targetFormat", FieldNeed::required},
};
constexpr RecordShape kBeginAudioExportRequestShape{"BeginAudioExportRequest", kBeginAudioExportRequestFields};

constexpr RecordField kResolveAudioExportRequestFields[] = {
    {"conflictToken", FieldNeed::required},
    {"choice", FieldNeed::required},
};
constexpr RecordShape kResolveAudioExportRequestShape{"ResolveAudioExportRequest", kResolveAudioExportRequestFields};

// afterPosition sits between two required fields, so it cannot be left out of an array without
// shifting limit to the wrong index. In the object form the key may simply be missing.
constexpr RecordField kTranscriptPageRequestFields[] = {
    {"sessionId", FieldNeed::required},
    {"afterPosition", FieldNeed::optional_inner},
    {"limit", FieldNeed::required},
};
constexpr RecordShape kTranscriptPageRequestShape{"TranscriptPageRequest", kTranscriptPageRequestFields};

// Every field is required, the recording flag and the speaker count included, so the page must
// state them and no default is assumed for a missing key.
constexpr RecordField kStartSttSessionRequestFields[] = {
    {"projectId", FieldNeed::required},
    {"locale", FieldNeed::required},
    {"inputDeviceId", FieldNeed::required},
    {"rawRecordingEnabled", FieldNeed::required},
    {"speakerCount", FieldNeed::required},
};
constexpr RecordShape kStartSttSessionRequestShape{"StartSttSessionRequest", kStartSttSessionRequestFields};

constexpr RecordField kSwitchSttSourceRequestFields[] = {
    {"sessionId", FieldNeed::required},
    {"inputDeviceId", FieldNeed::required},
};
constexpr RecordShape kSwitchSttSourceRequestShape{"SwitchSttSourceRequest", kSwitchSttSourceRequestFields};

// A missing speakerLabel is accepted and leaves the label absent, while a missing expectedRevision
// fails, so an update cannot be read without naming a revision.
constexpr RecordField kUpdateTranscriptSegmentRequestFields[] = {
    {"id", FieldNeed::required},
    {"editedText", FieldNeed::required},
    {"speakerLabel", FieldNeed::optional_inner},
    {"uncertain", FieldNeed::required},
    {"expectedRevision", FieldNeed::required},
};
constexpr RecordShape kUpdateTranscriptSegmentRequestShape{"UpdateTranscriptSegmentRequest", kUpdateTranscriptSegmentRequestFields};

constexpr RecordField kSplitTranscriptSegmentRequestFields[] = {
    {"id", FieldNeed::required},
    {"splitMs", FieldNeed::required},
    {"splitIndex", FieldNeed::required},
    {"expectedRevision", FieldNeed::required},
};
constexpr RecordShape kSplitTranscriptSegmentRequestShape{"SplitTranscriptSegmentRequest", kSplitTranscriptSegmentRequestFields};

constexpr RecordField kSaveSttNotesRequestFields[] = {
    {"sessionId", FieldNeed::required},
    {"notes", FieldNeed::required},
};
constexpr RecordShape kSaveSttNotesRequestShape{"SaveSttNotesRequest", kSaveSttNotesRequestFields};

constexpr RecordField kAddSttBookmarkRequestFields[] = {
    {"sessionId", FieldNeed::required},
    {"positionMs", FieldNeed::required},
    {"label", FieldNeed::required},
};
constexpr RecordShape kAddSttBookmarkRequestShape{"AddSttBookmarkRequest", kAddSttBookmarkRequestFields};

constexpr RecordField kExportTranscriptRequestFields[] = {
    {"sessionId", FieldNeed::required},
    {"format", FieldNeed::required},
    {"suggestedName", FieldNeed::required},
};
constexpr RecordShape kExportTranscriptRequestShape{"ExportTranscriptRequest", kExportTranscriptRequestFields};

constexpr RecordField kResolveTranscriptExportRequestFields[] = {
    {"conflictToken", FieldNeed::required},
    {"choice", FieldNeed::required},
};
constexpr RecordShape kResolveTranscriptExportRequestShape{"ResolveTranscriptExportRequest", kResolveTranscriptExportRequestFields};

constexpr RecordField kMoveJobRequestFields[] = {
    {"id", FieldNeed::required},
    {"direction", FieldNeed::required},
};
constexpr RecordShape kMoveJobRequestShape{"MoveJobRequest", kMoveJobRequestFields};

// The optional field comes first here. An array must still hold something at position 0, so that
// limit stays at index 1.
constexpr RecordField kHistoryPageRequestFields[] = {
    {"before", FieldNeed::optional_inner},
    {"limit", FieldNeed::required},
};
constexpr RecordShape kHistoryPageRequestShape{"HistoryPageRequest", kHistoryPageRequestFields};

// Only provider, credential and acknowledged must be present. The six optional fields lie between
// them, so the array form always needs all nine positions, with acknowledged at index 8.
constexpr RecordField kProviderCredentialRequestFields[] = {
    {"provider", FieldNeed::required},
    {"credential", FieldNeed::required},
    {"secret", FieldNeed::optional_inner},
    {"sessionToken", FieldNeed::optional_inner},
    {"region", FieldNeed::optional_inner},
    {"endpoint", FieldNeed::optional_inner},
    {"routingProject", FieldNeed::optional_inner},
    {"routingOrganization", FieldNeed::optional_inner},
    {"acknowledged", FieldNeed::required},
};
constexpr RecordShape kProviderCredentialRequestShape{"ProviderCredentialRequest", kProviderCredentialRequestFields};

// The same table serves updates: deserialize_update_pronunciation_request reads everything except
// id through it, so a field added here becomes part of both requests.
constexpr RecordField kAddPronunciationRequestFields[] = {
    {"source", FieldNeed::required},
    {"replacement", FieldNeed::required},
    {"scope", FieldNeed::required},
    {"projectId", FieldNeed::optional_inner},
    {"locale", FieldNeed::optional_inner},
    {"engineId", FieldNeed::optional_inner},
    {"caseSensitive", FieldNeed::required},
};
constexpr RecordShape kAddPronunciationRequestShape{"AddPronunciationRequest", kAddPronunciationRequestFields};
// Lists id alone. The other keys are not named here because they are collected and read by the add
// request's shape.
constexpr RecordField kUpdatePronunciationFields[] = {{"id", FieldNeed::required}};
constexpr RecordShape kUpdatePronunciationShape{"UpdatePronunciationRequest", kUpdatePronunciationFields};

}  // namespace

// As the value is used as an unchecked index, it must be one of the declared enumerators. The
// returned literal needs no freeing.
const char* to_text(MoveDirection value) { return kMoveDirections[static_cast<std::size_t>(value)]; }
const char* to_text(TranscriptFormat value) { return kTranscriptFormats[static_cast<std::size_t>(value)]; }
const char* to_text(ExportConflictChoice value) { return kExportConflictChoices[static_cast<std::size_t>(value)]; }

// These named readers fix which table goes with which enumeration, so record visitors can use them
// like any other value rule and cannot pair a type with the wrong texts.
ReadResult<ProjectType> read_project_type_value(const JsonValue& value) {
  return read_enum<ProjectType>(value, kProjectTypeTexts);
}
ReadResult<ProjectStatus> read_project_status_value(const JsonValue& value) {
  return read_enum<ProjectStatus>(value, kProjectStatusTexts);
}
ReadResult<MoveDirection> read_move_direction_value(const JsonValue& value) {
  return read_enum<MoveDirection>(value, kMoveDirections);
}
ReadResult<TranscriptFormat> read_transcript_format_value(const JsonValue& value) {
  return read_enum<TranscriptFormat>(value, kTranscriptFormats);
}
// One reader for both export flows: the audio and the transcript resolve requests accept the same
// three choices, and a new choice would appear in both.
ReadResult<ExportConflictChoice> read_export_conflict_choice_value(const JsonValue& value) {
  return read_enum<ExportConflictChoice>(value, kExportConflictChoices);
}

// The std::move in the call only makes a reference; the record is actually moved inside finish,
// after read_single_text has filled it. The order in which the two arguments are evaluated
// therefore does not matter.
ReadResult<IdRequest> deserialize_id_request(const JsonValue& value) {
  IdRequest out;
  return finish(read_single_text(value, kIdRequestShape, out.id), std::move(out));
}

// The visitor captures out by reference and fills it field by field while read_record walks the
// value. The first failing assign ends up in status, and finish then returns that text in place of
// the record.
ReadResult<TtsEngineRequest> deserialize_tts_engine_request(const JsonValue& value) {
  TtsEngineRequest out;
  auto status = read_record(value, kTtsEngineRequestShape, [&](std::size_t field, const JsonValue& v) -> ReadStatus {
    if (field == 0) return assign(out.engine_id, read_text_value(v));
    // Field 1 is the only other index this shape can produce, so no further test is needed. A
    // third row in the table would need its own branch, or its value would overwrite voice_id.
    return assign(out.voice_id, read_optional_text_value(v));
  });
  return finish(std::move(status), std::move(out));
}

ReadResult<SttCapabilityRequest> deserialize_stt_capability_request(const JsonValue& value) {
  SttCapabilityRequest out;
  return finish(read_single_text(value, kSttCapabilityRequestShape, out.locale), std::move(out));
}

ReadResult<SttModelRequest> deserialize_stt_model_request(const JsonValue& value) {
  SttModelRequest out;
  return finish(read_single_text(value, kSttModelRequestShape, out.model_id), std::move(out));
}

ReadResult<ProjectSttRequest> deserialize_project_stt_request(const JsonValue& value) {
  ProjectSttRequest out;
  return finish(read_single_text(value, kProjectSttRequestShape, out.project_id), std::move(out));
}

ReadResult<SttSessionRequest> deserialize_stt_session_request(const JsonValue& value) {
  SttSessionRequest out;
  return finish(read_single_text(value, kSttSessionRequestShape, out.session_id), std::move(out));
}

// The provider is kept as plain text and not checked against a list, so an unknown name passes
// this reader and is left to the code that uses the request.
ReadResult<ProviderRequest> deserialize_provider_request(const JsonValue& value) {
  ProviderRequest out;
  return finish(read_single_text(value, kProviderRequestShape, out.provider), std::move(out));
}

ReadResult<StageRestoreRequest> deserialize_stage_restore_request(const JsonValue& value) {
  StageRestoreRequest out;
  return finish(read_single_text(value, kStageRestoreRequestShape, out.token), std::move(out));
}

ReadResult<RetentionApplyRequest> deserialize_retention_apply_request(const JsonValue& value) {
  RetentionApplyRequest out;
  return finish(read_single_text(value, kRetentionApplyRequestShape, out.preview_token), std::move(out));
}

// Pattern for the multi-field readers: the index passed to the visitor selects both the member and
// its value rule, and assign stores the value or hands the failure on.
ReadResult<CreateProjectRequest> deserialize_create_project_request(const JsonValue& value) {
  CreateProjectRequest out;
  auto status = read_record(value, kCreateProjectRequestShape, [&](std::size_t field, const JsonValue& v) -> ReadStatus {
    switch (field) {
      case 0: return assign(out.project_type, read_project_type_value(v));
      case 1: return assign(out.title, read_text_value(v));
      // The last row is handled by default so that every path returns. When a row is appended to
      // the table, give the present last one a case number first; otherwise the new value would
      // land in locale.
      default: return assign(out.locale, read_text_value(v));
    }
  });
  return finish(std::move(status), std::move(out));
}

ReadResult<RenameProjectRequest> deserialize_rename_project_request(const JsonValue& value) {
  RenameProjectRequest out;
  auto status = read_record(value, kRenameProjectRequestShape, [&](std::size_t field, const JsonValue& v) -> ReadStatus {
    switch (field) {
      case 0: return assign(out.id, read_text_value(v));
      default: return assign(out.title, read_text_value(v));
    }
  });
  return finish(std::move(status), std::move(out));
}

ReadResult<UpdateProjectStatusRequest> deserialize_update_project_status_request(const JsonValue& value) {
  UpdateProjectStatusRequest out;
  auto status = read_record(value, kUpdateProjectStatusRequestShape, [&](std::size_t field, const JsonValue& v) -> ReadStatus {
    switch (field) {
      case 0: return assign(out.id, read_text_value(v));
      // An unknown status fails here, before any project is touched, with a text that lists the
      // accepted ones in table order.
      default: return assign(out.status, read_project_status_value(v));
    }
  });
  return finish(std::move(status), std::move(out));
}

// Both texts are taken as sent. Nothing here derives the normalized text from the original or
// checks that they belong together.
ReadResult<SaveDocumentRequest> deserialize_save_document_request(const JsonValue& value) {
  SaveDocumentRequest out;
  auto status = read_record(value, kSaveDocumentRequestShape, [&](std::size_t field, const JsonValue& v) -> ReadStatus {
    switch (field) {
      case 0: return assign(out.project_id, read_text_value(v));
      case 1: return assign(out.original_text, read_text_value(v));
      default: return assign(out.normalized_text, read_text_value(v));
    }
  });
  return finish(std::move(status), std::move(out));
}

ReadResult<SaveTtsProjectSettingsRequest> deserialize_save_tts_project_settings_request(const JsonValue& value) {
  SaveTtsProjectSettingsRequest out;
  auto status = read_record(value, kSaveTtsProjectSettingsRequestShape, [&](std::size_t field, const JsonValue& v) -> ReadStatus {
    switch (field) {
      case 0: return assign(out.project_id, read_text_value(v));
      case 1: return assign(out.text, read_text_value(v));
      // deserialize_tts_project_settings returns its own ReadResult, so a nested record passes
      // through assign like a single value and its failure text becomes the failure of the whole
      // request.
      default: return assign(out.settings, deserialize_tts_project_settings(v));
    }
  });
  return finish(std::move(status), std::move(out));
}

ReadResult<BeginAudioExportRequest> deserialize_begin_audio_export_request(const JsonValue& value) {
  BeginAudioExportRequest out;
  auto status = read_record(value, kBeginAudioExportRequestShape, [&](std::size_t field, const JsonValue& v) -> ReadStatus {
    switch (field) {
      case 0: return assign(out.artifact_id, read_text_value(v));
      case 1: return assign(out.suggested_name, read_text_value(v));
      // The target format becomes an AudioFormat at this point, so later code works with an
      // enumerator and not with free text. The suggested name above gets no such check and remains
      // whatever string was sent.
      default: return assign(out.target_format, read_audio_format_value(v));
    }
  });
  return finish(std::move(status), std::move(out));
}

// Only the form of the request is checked: a token of any text is accepted here, and whether it
// names a pending export must be settled by the code that receives it.
ReadResult<ResolveAudioExportRequest> deserialize_resolve_audio_export_request(const JsonValue& value) {
  ResolveAudioExportRequest out;
  auto status = read_record(value, kResolveAudioExportRequestShape, [&](std::size_t field, const JsonValue& v) -> ReadStatus {
    switch (field) {
      case 0: return assign(out.conflict_token, read_text_value(v));
      default: return assign(out.choice, read_export_conflict_choice_value(v));
    }
  });
  return finish(std::move(status), std::move(out));
}

ReadResult<SttWorkspaceRequest> deserialize_stt_workspace_request(const JsonValue& value) {
  SttWorkspaceRequest out;
  auto status = read_record(value, kSttWorkspaceRequestShape, [&](std::size_t field, const JsonValue& v) -> ReadStatus {
    // Two fields need only one test: index 0 is the required project, and anything else is the
    // optional session.
    if (field == 0) return assign(out.project_id, read_text_value(v));
    return assign(out.session_id, read_optional_text_value(v));
  });
  return finish(std::move(status), std::move(out));
}

ReadResult<TranscriptPageRequest> deserialize_transcript_page_request(const JsonValue& value) {
  TranscriptPageRequest out;
  auto status = read_record(value, kTranscriptPageRequestShape, [&](std::size_t field, const JsonValue& v) -> ReadStatus {
    switch (field) {
      case 0: return assign(out.session_id, read_text_value(v));
      // The optional rule leaves the position absent when none is given. Absent is not the same as
      // position 0, so callers should test the optional and not compare with zero.
      case 1: return assign(out.after_position, read_optional_i64_value(v));
      // The 16-bit rule bounds a page request at 65535 entries. Any smaller limit must be applied
      // where the page is fetched.
      default: return assign(out.limit, read_u16_value(v));
    }
  });
  return finish(std::move(status), std::move(out));
}

ReadResult<StartSttSessionRequest> deserialize_start_stt_session_request(const JsonValue& value) {
  StartSttSessionRequest out;
  auto status = read_record(value, kStartSttSessionRequestShape, [&](std::size_t field, const JsonValue& v) -> ReadStatus {
    switch (field) {
      case 0: return assign(out.project_id, read_text_value(v));
      case 1: return assign(out.locale, read_text_value(v));
      case 2: return assign(out.input_device_id, read_text_value(v));
      case 3: return assign(out.raw_recording_enabled, read_flag_value(v));
      // The count is held in 8 bits, so 255 is the largest that can be passed on; a tighter range
      // for speakers is not checked here.
      default: return assign(out.speaker_count, read_u8_value(v));
    }
  });
  return finish(std::move(status), std::move(out));
}

ReadResult<SwitchSttSourceRequest> deserialize_switch_stt_source_request(const JsonValue& value) {
  SwitchSttSourceRequest out;
  auto status = read_record(value, kSwitchSttSourceRequestShape, [&](std::size_t field, const JsonValue& v) -> ReadStatus {
    switch (field) {
      case 0: return assign(out.session_id, read_text_value(v));
      default: return assign(out.input_device_id, read_text_value(v));
    }
  });
  return finish(std::move(status), std::move(out));
}

// Text, label and flag are read together, so an update describes the full edited state of the
// segment. A label left out arrives as absent, and the reader does not record whether the key was
// missing.
ReadResult<UpdateTranscriptSegmentRequest> deserialize_update_transcript_segment_request(const JsonValue& value) {
  UpdateTranscriptSegmentRequest out;
  auto status = read_record(value, kUpdateTranscriptSegmentRequestShape, [&](std::size_t field, const JsonValue& v) -> ReadStatus {
    switch (field) {
      case 0: return assign(out.id, read_text_value(v));
      case 1: return assign(out.edited_text, read_text_value(v));
      case 2: return assign(out.speaker_label, read_optional_text_value(v));
      case 3: return assign(out.uncertain, read_flag_value(v));
      // Only parsed here. Comparing it with the stored revision, which is what would reveal an
      // edit made in between, is up to the code that applies the update.
      default: return assign(out.expected_revision, read_i64_value(v));
    }
  });
  return finish(std::move(status), std::move(out));
}

// A split is given twice over, as a time and as an index into the text. The reader does not check
// either against the segment's bounds or against the other.
ReadResult<SplitTranscriptSegmentRequest> deserialize_split_transcript_segment_request(const JsonValue& value) {
  SplitTranscriptSegmentRequest out;
  auto status = read_record(value, kSplitTranscriptSegmentRequestShape, [&](std::size_t field, const JsonValue& v) -> ReadStatus {
    switch (field) {
      case 0: return assign(out.id, read_text_value(v));
      case 1: return assign(out.split_ms, read_i64_value(v));
      // An index uses the unsigned 64-bit rule, whose failure text names "usize", while the time
      // in milliseconds is signed. A negative index therefore cannot be represented, but a
      // negative time can, and must be caught later if it matters.
      case 2: return assign(out.split_index, read_usize_value(v));
      default: return assign(out.expected_revision, read_i64_value(v));
    }
  });
  return finish(std::move(status), std::move(out));
}

ReadResult<SaveSttNotesRequest> deserialize_save_stt_notes_request(const JsonValue& value) {
  SaveSttNotesRequest out;
  auto status = read_record(value, kSaveSttNotesRequestShape, [&](std::size_t field, const JsonValue& v) -> ReadStatus {
    switch (field) {
      case 0: return assign(out.session_id, read_text_value(v));
      default: return assign(out.notes, read_text_value(v));
    }
  });
  return finish(std::move(status), std::move(out));
}

ReadResult<AddSttBookmarkRequest> deserialize_add_stt_bookmark_request(const JsonValue& value) {
  AddSttBookmarkRequest out;
  auto status = read_record(value, kAddSttBookmarkRequestShape, [&](std::size_t field, const JsonValue& v) -> ReadStatus {
    switch (field) {
      case 0: return assign(out.session_id, read_text_value(v));
      // The position is signed 64-bit like SttBookmark::position_ms, so it can be stored without
      // narrowing. It is not compared with the session's elapsed time here.
      case 1: return assign(out.position_ms, read_i64_value(v));
      default: return assign(out.label, read_text_value(v));
    }
  });
  return finish(std::move(status), std::move(out));
}

ReadResult<ExportTranscriptRequest> deserialize_export_transcript_request(const JsonValue& value) {
  ExportTranscriptRequest out;
  auto status = read_record(value, kExportTranscriptRequestShape, [&](std::size_t field, const JsonValue& v) -> ReadStatus {
    switch (field) {
      case 0: return assign(out.session_id, read_text_value(v));
      // Transcript formats have their own table, separate from the audio formats: "srt" is
      // accepted here, while "wav" is not.
      case 1: return assign(out.format, read_transcript_format_value(v));
      default: return assign(out.suggested_name, read_text_value(v));
    }
  });
  return finish(std::move(status), std::move(out));
}

// Same fields and choice rule as the audio resolve request, but a separate record with a separate
// shape, so failure texts name the right request and the two kinds of export cannot be mixed up by
// type.
ReadResult<ResolveTranscriptExportRequest> deserialize_resolve_transcript_export_request(const JsonValue& value) {
  ResolveTranscriptExportRequest out;
  auto status = read_record(value, kResolveTranscriptExportRequestShape, [&](std::size_t field, const JsonValue& v) -> ReadStatus {
    switch (field) {
      case 0: return assign(out.conflict_token, read_text_value(v));
      default: return assign(out.choice, read_export_conflict_choice_value(v));
    }
  });
  return finish(std::move(status), std::move(out));
}

ReadResult<MoveJobRequest> deserialize_move_job_request(const JsonValue& value) {
  MoveJobRequest out;
  auto status = read_record(value, kMoveJobRequestShape, [&](std::size_t field, const JsonValue& v) -> ReadStatus {
    switch (field) {
      case 0: return assign(out.id, read_text_value(v));
      // Exactly "up" or "down" is accepted. Whether the job can move that way, for instance when
      // it is already first, is not known here.
      default: return assign(out.direction, read_move_direction_value(v));
    }
  });
  return finish(std::move(status), std::move(out));
}

// Index 0 is the optional bound and index 1 the limit, the reverse of the usual order with
// required fields first; keep the cases in step with the table.
ReadResult<HistoryPageRequest> deserialize_history_page_request(const JsonValue& value) {
  HistoryPageRequest out;
  auto status = read_record(value, kHistoryPageRequestShape, [&](std::size_t field, const JsonValue& v) -> ReadStatus {
    switch (field) {
      case 0: return assign(out.before, read_optional_i64_value(v));
      default: return assign(out.limit, read_u16_value(v));
    }
  });
  return finish(std::move(status), std::move(out));
}

// The record holds the credential, secret and session token as plain strings, so do not log it or
// copy it into an event. Which of the optional values a provider needs is not checked; a missing
// one simply stays absent.
ReadResult<ProviderCredentialRequest> deserialize_provider_credential_request(const JsonValue& value) {
  ProviderCredentialRequest out;
  auto status = read_record(value, kProviderCredentialRequestShape, [&](std::size_t field, const JsonValue& v) -> ReadStatus {
    switch (field) {
      case 0: return assign(out.provider, read_text_value(v));
      case 1: return assign(out.credential, read_text_value(v));
      case 2: return assign(out.secret, read_optional_text_value(v));
      case 3: return assign(out.session_token, read_optional_text_value(v));
      case 4: return assign(out.region, read_optional_text_value(v));
      case 5: return assign(out.endpoint, read_optional_text_value(v));
      case 6: return assign(out.routing_project, read_optional_text_value(v));
      case 7: return assign(out.routing_organization, read_optional_text_value(v));
      // Required, so a request that leaves the acknowledgement out fails. A false value is still
      // read successfully, and acting on it is left to the caller.
      default: return assign(out.acknowledged, read_flag_value(v));
    }
  });
  return finish(std::move(status), std::move(out));
}

// Also called for the rule part of an update, so a change to its value rules affects both
// requests.
ReadResult<AddPronunciationRequest> deserialize_add_pronunciation_request(const JsonValue& value) {
  AddPronunciationRequest out;
  auto status = read_record(value, kAddPronunciationRequestShape, [&](std::size_t field, const JsonValue& v) -> ReadStatus {
    switch (field) {
      case 0: return assign(out.source, read_text_value(v));
      case 1: return assign(out.replacement, read_text_value(v));
      // Scope is read as text, unlike the other enumerations in this file, so any string gets
      // through. parse_pronunciation_scope turns such a text into the enumerator and gives nullopt
      // for an unknown one.
      case 2: return assign(out.scope, read_text_value(v));
      case 3: return assign(out.project_id, read_optional_text_value(v));
      case 4: return assign(out.locale, read_optional_text_value(v));
      case 5: return assign(out.engine_id, read_optional_text_value(v));
      default: return assign(out.case_sensitive, read_flag_value(v));
    }
  });
  return finish(std::move(status), std::move(out));
}
// Reads one flat object in two passes. From
// {"id":"r1","source":"a","replacement":"b","scope":"global","caseSensitive":false} the first pass
// takes id and copies the other four members into rest; the second reads rest as an add request.
// An array is refused, since the split depends on keys.
ReadResult<UpdatePronunciationRequest> deserialize_update_pronunciation_request(const JsonValue& value) {
  UpdatePronunciationRequest out;
  JsonValue rest;
  // The index is ignored because the shape has one field. Keys unknown to both records are copied
  // into rest as well and skipped by the second pass.
  auto status = read_record_object(value, kUpdatePronunciationShape, [&](std::size_t, const JsonValue& v) {
    return assign(out.id, read_text_value(v));
  }, rest);
  // Must come before rest is used: after a failed walk its contents cannot be relied on. It also
  // means that a bad id is reported ahead of any problem in the rule.
  if (!status) return std::unexpected(std::move(status.error()));
  // Members keep their order in rest, so a rule field given twice is still seen twice and refused
  // by this second read.
  auto rule = deserialize_add_pronunciation_request(rest);
  if (!rule) return std::unexpected(std::move(rule.error()));
  // The rule is moved in only after both passes succeeded, so a returned request always has both
  // its id and a complete rule.
  out.rule = std::move(*rule);
  return out;
}

}  // namespace taliven
