// Field tables, readers and writers of the synthesis records. The shared reading rules are in
// record_reader.cpp; what the values may hold (ranges, lengths) is checked by text preparation, not here.
#include "records/synthesis_records.h"

#include <algorithm>
#include <array>

namespace taliven {

namespace {

// Enumeration texts in declaration order, which is also the order an unknown-variant failure lists them in.
constexpr std::array<const char*, 4> kSelectionModes{"selected_text", "from_cursor", "current_paragraph",
                                                     "entire_document"};
// A text's position is the number of its enumerator: "moderate" at index 2 is read as, and written
// from, the EmphasisLevel with value 2.
constexpr std::array<const char*, 4> kEmphasisLevels{"none", "reduced", "moderate", "strong"};
// Keep the count, the texts and the enumeration in step. With 16 as the count and 15 texts the
// array still compiles, but its last entry is a null pointer that to_text would hand out.
constexpr std::array<const char*, 15> kTextEffectKinds{
    "say_as", "mute", "beep", "rate", "pitch", "volume", "emphasis", "style",
    "voice_effect", "soft", "breath", "whisper", "drc", "timbre", "voice"};
// Used for reading alone. The writers call to_text(AudioFormat), which is defined outside this
// file and cannot reach this table, so a new format must be added in both places with the same
// spelling or written records will not read back.
constexpr std::array<const char*, 5> kAudioFormatTexts{"wav", "mp3", "mp4", "ogg", "webm"};

// Room reserved for an effect list before reading it (about 1 MiB); longer lists grow as they arrive.
constexpr std::size_t kEffectListReserve = 14563;

// Turns the index of the matching text into an enumerator by a plain cast. That holds as long as
// the enumerators count up from 0 in table order; giving one an explicit number would break the
// mapping without a compile error.
template <typename E, std::size_t N>
ReadResult<E> read_enum(const JsonValue& value, const std::array<const char*, N>& texts) {
  // The template takes the table size from the argument, so one body serves the 4, 5 and 15 text
  // tables.
  auto index = read_enum_value(value, texts);
  if (!index) return std::unexpected(std::move(index.error()));
  return static_cast<E>(*index);
}

// A row's position is the field number handed to the switch in deserialize_text_effect, so "kind"
// in row 2 is case 2. Inserting or moving a row requires renumbering the cases, and it also
// changes the meaning of records sent as arrays.
constexpr RecordField kEffectFields[] = {
    {"start", FieldNeed::required},
    {"end", FieldNeed::required},
    {"kind", FieldNeed::required},
    {"value", FieldNeed::optional_inner},
    {"voiceLocale", FieldNeed::optional_end},
};
// The shape joins the record's name to its field table; read_record receives this pair and not the
// C++ type, so nothing but the matching switch links rows to members.
constexpr RecordShape kEffectShape{"TtsTextEffect", kEffectFields};

// Seventeen rows, matching cases 0 to 15 and the default in deserialize_synthesis_request. Rows
// marked defaulted rely on the member initialisers of SynthesisRequest, because the reader assigns
// no fallback itself.
constexpr RecordField kSynthesisFields[] = {
    {"projectId", FieldNeed::required},
    {"text", FieldNeed::required},
    {"voiceId", FieldNeed::required},
    {"engineId", FieldNeed::defaulted},
    {"cloudAcknowledged", FieldNeed::defaulted},
    {"locale", FieldNeed::defaulted},
    {"selectionMode", FieldNeed::defaulted},
    {"rate", FieldNeed::required},
    {"pitch", FieldNeed::required},
    {"volume", FieldNeed::required},
    {"wordPauseMs", FieldNeed::defaulted},
    {"outputFormat", FieldNeed::defaulted},
    {"style", FieldNeed::optional_end},
    {"styleDegree", FieldNeed::defaulted},
    {"emphasis", FieldNeed::defaulted},
    {"voiceEffect", FieldNeed::optional_end},
    {"textEffects", FieldNeed::defaulted},
};
constexpr RecordShape kSynthesisShape{"SynthesisRequest", kSynthesisFields};

// Close to the synthesis table but not interchangeable with it: projectId is optional, locale is
// required, and selectionMode and outputFormat have no row. The numbers therefore part at row 6,
// where "rate" is 6 here and 7 there, so cases cannot be copied between the two switches.
constexpr RecordField kPreviewFields[] = {
    {"projectId", FieldNeed::optional_inner},
    {"text", FieldNeed::required},
    {"voiceId", FieldNeed::required},
    {"engineId", FieldNeed::defaulted},
    {"cloudAcknowledged", FieldNeed::defaulted},
    {"locale", FieldNeed::required},
    {"rate", FieldNeed::required},
    {"pitch", FieldNeed::required},
    {"volume", FieldNeed::required},
    {"wordPauseMs", FieldNeed::defaulted},
    {"style", FieldNeed::optional_end},
    {"styleDegree", FieldNeed::defaulted},
    {"emphasis", FieldNeed::defaulted},
    {"voiceEffect", FieldNeed::optional_end},
    {"textEffects", FieldNeed::defaulted},
};
constexpr RecordShape kPreviewShape{"PreviewRequest", kPreviewFields};

// Every field of the saved settings is required; style and voiceEffect may be null but must be present in
// an array.
constexpr RecordField kSettingsFields[] = {
    {"engineId", FieldNeed::required},
    {"voiceId", FieldNeed::required},
    {"localeFilter", FieldNeed::required},
    {"rate", FieldNeed::required},
    {"pitch", FieldNeed::required},
    {"volume", FieldNeed::required},
    {"wordPauseMs", FieldNeed::required},
    {"exportFormat", FieldNeed::required},
    {"style", FieldNeed::optional_inner},
    {"styleDegree", FieldNeed::required},
    {"emphasis", FieldNeed::required},
    {"voiceEffect", FieldNeed::optional_inner},
    {"sayAs", FieldNeed::required},
    {"textEffects", FieldNeed::required},
};
constexpr RecordShape kSettingsShape{"TtsProjectSettings", kSettingsFields};

// Joins the outcome of read_record with the record it filled. Callers pass std::move(out), which
// makes T the record type itself; passing a plain variable would deduce a reference type instead.
template <typename T>
ReadResult<T> finish(ReadStatus status, T&& record) {
  // A failure discards the record, so a caller cannot see one that was filled halfway.
  if (!status) return std::unexpected(std::move(status.error()));
  // A named parameter is an lvalue even when declared T&&; without std::move the record, with its
  // texts and effect list, would be copied.
  return std::move(record);
}

// Parses stored text and passes the tree to the given reader, so stored records obey the same
// field rules as those from the page. T is deduced from the reader's signature.
template <typename T>
ReadResult<T> from_stored_text(std::string_view text, ReadResult<T> (*reader)(const JsonValue&)) {
  // Reading in written order is what lets a key that occurs twice be reported as a failure instead
  // of one value quietly winning.
  auto parsed = parse_json(text, JsonKeyOrder::as_written);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  // The parsed tree is destroyed when this function returns, so a reader's result must own its
  // data and not point into the tree.
  return reader(*parsed);
}

// Writes one effect as an object with the keys of kEffectFields in the same order; a key renamed
// in one place must be renamed in the other.
void write_effect(JsonWriter& out, const TtsTextEffect& effect) {
  out.begin_object();
  out.key("start").u64(effect.start);
  out.key("end").u64(effect.end);
  // The kind is stored as its text, not its number, so old records survive a reordering of the
  // enumeration and its table but not a changed spelling.
  out.key("kind").string(to_text(effect.kind));
  out.key("value").optional_string(effect.value);
  out.key("voiceLocale").optional_string(effect.voice_locale);
  out.end_object();
}

}  // namespace

// The index is not range-checked, so the value must be a declared enumerator; a number cast from
// elsewhere could read past the four entries.
const char* to_text(SelectionMode value) { return kSelectionModes[static_cast<std::size_t>(value)]; }
const char* to_text(EmphasisLevel value) { return kEmphasisLevels[static_cast<std::size_t>(value)]; }
const char* to_text(TextEffectKind value) { return kTextEffectKinds[static_cast<std::size_t>(value)]; }

// This and the next three readers bind one enumeration to its table. The pairing is by hand: a
// wrong table of any size would still compile and yield wrong enumerators.
ReadResult<SelectionMode> read_selection_mode_value(const JsonValue& value) {
  return read_enum<SelectionMode>(value, kSelectionModes);
}
ReadResult<EmphasisLevel> read_emphasis_level_value(const JsonValue& value) {
  return read_enum<EmphasisLevel>(value, kEmphasisLevels);
}
ReadResult<TextEffectKind> read_text_effect_kind_value(const JsonValue& value) {
  return read_enum<TextEffectKind>(value, kTextEffectKinds);
}
ReadResult<AudioFormat> read_audio_format_value(const JsonValue& value) {
  return read_enum<AudioFormat>(value, kAudioFormatTexts);
}

// read_record calls the lambda with a row number of kEffectFields and the value found for it; the
// lambda converts the value and stores it in out, or returns the failure.
ReadResult<TtsTextEffect> deserialize_text_effect(const JsonValue& value) {
  TtsTextEffect out;
  auto status = read_record(value, kEffectShape, [&](std::size_t field, const JsonValue& v) -> ReadStatus {
    switch (field) {
      // start and end are converted separately and not compared with each other here.
      case 0: return assign(out.start, read_usize_value(v));
      case 1: return assign(out.end, read_usize_value(v));
      case 2: return assign(out.kind, read_text_effect_kind_value(v));
      case 3: return assign(out.value, read_optional_text_value(v));
      // The default branch serves the last row. A row appended to the table without a case of its
      // own would also land here and overwrite voice_locale.
      default: return assign(out.voice_locale, read_optional_text_value(v));
    }
  });
  return finish(std::move(status), std::move(out));
}

ReadResult<std::vector<TtsTextEffect>> deserialize_text_effect_list(const JsonValue& value) {
  // A null or an object is refused as well; having no effects is expressed by an empty array.
  if (value.kind != JsonKind::array) return read_failure(invalid_type(value, "a sequence"));
  std::vector<TtsTextEffect> out;
  // The reserve follows the real size up to the cap: 3 items reserve 3 places, 20000 items reserve
  // 14563 and push_back grows the vector for the rest.
  out.reserve(std::min(value.items.size(), kEffectListReserve));
  for (const JsonValue& item : value.items) {
    auto effect = deserialize_text_effect(item);
    // The first bad effect ends the whole list, and the effects already read are dropped with it.
    if (!effect) return std::unexpected(std::move(effect.error()));
    out.push_back(std::move(*effect));
  }
  return out;
}

// Starts from a default-built record and overwrites the fields that read_record reports, so a
// defaulted key that is missing keeps its initial value.
ReadResult<SynthesisRequest> deserialize_synthesis_request(const JsonValue& value) {
  SynthesisRequest out;
  auto status = read_record(value, kSynthesisShape, [&](std::size_t field, const JsonValue& v) -> ReadStatus {
    switch (field) {
      case 0: return assign(out.project_id, read_text_value(v));
      case 1: return assign(out.text, read_text_value(v));
      case 2: return assign(out.voice_id, read_text_value(v));
      case 3: return assign(out.engine_id, read_text_value(v));
      case 4: return assign(out.cloud_acknowledged, read_flag_value(v));
      case 5: return assign(out.locale, read_text_value(v));
      case 6: return assign(out.selection_mode, read_selection_mode_value(v));
      case 7: return assign(out.rate, read_f32_value(v));
      case 8: return assign(out.pitch, read_f32_value(v));
      case 9: return assign(out.volume, read_f32_value(v));
      // The pause is a 32-bit unsigned number, while rate, pitch and volume are 32-bit floats;
      // using the wrong helper here would change which JSON numbers are accepted.
      case 10: return assign(out.word_pause_ms, read_u32_value(v));
      case 11: return assign(out.output_format, read_audio_format_value(v));
      case 12: return assign(out.style, read_optional_text_value(v));
      case 13: return assign(out.style_degree, read_f32_value(v));
      case 14: return assign(out.emphasis, read_emphasis_level_value(v));
      case 15: return assign(out.voice_effect, read_optional_text_value(v));
      // The list is read in full before it is assigned, so a failing effect leaves no partial list
      // in the record.
      default: return assign(out.text_effects, deserialize_text_effect_list(v));
    }
  });
  return finish(std::move(status), std::move(out));
}

// Same scheme as the synthesis reader, but its case numbers follow kPreviewFields, where
// everything from "rate" on sits at a lower number.
ReadResult<PreviewRequest> deserialize_preview_request(const JsonValue& value) {
  PreviewRequest out;
  auto status = read_record(value, kPreviewShape, [&](std::size_t field, const JsonValue& v) -> ReadStatus {
    switch (field) {
      case 0: return assign(out.project_id, read_optional_text_value(v));
      case 1: return assign(out.text, read_text_value(v));
      case 2: return assign(out.voice_id, read_text_value(v));
      case 3: return assign(out.engine_id, read_text_value(v));
      case 4: return assign(out.cloud_acknowledged, read_flag_value(v));
      case 5: return assign(out.locale, read_text_value(v));
      case 6: return assign(out.rate, read_f32_value(v));
      case 7: return assign(out.pitch, read_f32_value(v));
      case 8: return assign(out.volume, read_f32_value(v));
      case 9: return assign(out.word_pause_ms, read_u32_value(v));
      case 10: return assign(out.style, read_optional_text_value(v));
      case 11: return assign(out.style_degree, read_f32_value(v));
      case 12: return assign(out.emphasis, read_emphasis_level_value(v));
      case 13: return assign(out.voice_effect, read_optional_text_value(v));
      default: return assign(out.text_effects, deserialize_text_effect_list(v));
    }
  });
  return finish(std::move(status), std::move(out));
}

// Reads the settings both from the page's value and, through tts_project_settings_from_text, from
// stored text, so a stricter rule here also applies to settings already saved.
ReadResult<TtsProjectSettings> deserialize_tts_project_settings(const JsonValue& value) {
  TtsProjectSettings out;
  auto status = read_record(value, kSettingsShape, [&](std::size_t field, const JsonValue& v) -> ReadStatus {
    switch (field) {
      case 0: return assign(out.engine_id, read_text_value(v));
      case 1: return assign(out.voice_id, read_text_value(v));
      case 2: return assign(out.locale_filter, read_text_value(v));
      case 3: return assign(out.rate, read_f32_value(v));
      case 4: return assign(out.pitch, read_f32_value(v));
      case 5: return assign(out.volume, read_f32_value(v));
      case 6: return assign(out.word_pause_ms, read_u32_value(v));
      case 7: return assign(out.export_format, read_audio_format_value(v));
      case 8: return assign(out.style, read_optional_text_value(v));
      case 9: return assign(out.style_degree, read_f32_value(v));
      case 10: return assign(out.emphasis, read_emphasis_level_value(v));
      case 11: return assign(out.voice_effect, read_optional_text_value(v));
      // say_as is a plain text at this level, not a TextEffectKind, so its content is not compared
      // with any table here.
      case 12: return assign(out.say_as, read_text_value(v));
      default: return assign(out.text_effects, deserialize_text_effect_list(v));
    }
  });
  return finish(std::move(status), std::move(out));
}

// Reads back what serialize_synthesis_request writes; the two must agree on key names and
// enumeration texts.
ReadResult<SynthesisRequest> synthesis_request_from_text(std::string_view text) {
  return from_stored_text(text, &deserialize_synthesis_request);
}

// A new required row in kSettingsFields would make settings saved without that key fail here.
ReadResult<TtsProjectSettings> tts_project_settings_from_text(std::string_view text) {
  return from_stored_text(text, &deserialize_tts_project_settings);
}

// Writes the key as well as the array, so it must be called while an object is open. An empty list
// still yields the key with an empty array, which the settings reader needs because it requires
// textEffects.
void serialize_text_effects(JsonWriter& out, const std::vector<TtsTextEffect>& effects) {
  out.key("textEffects").begin_array();
  for (const auto& effect : effects) write_effect(out, effect);
  out.end_array();
}

// The key is a parameter because the same format is named "outputFormat" in a synthesis request
// and "exportFormat" in the project settings.
void serialize_entry_audio_format(JsonWriter& out, std::string_view key, AudioFormat format) {
  out.key(key).string(to_text(format));
}

void serialize_entry_emphasis(JsonWriter& out, EmphasisLevel emphasis) {
  out.key("emphasis").string(to_text(emphasis));
}

// Writes one object into a writer the caller owns, so it can also be nested inside a larger
// answer. All seventeen keys of kSynthesisFields are put out in table order, including those a
// reader could default.
void serialize_synthesis_request(JsonWriter& out, const SynthesisRequest& r) {
  out.begin_object();
  out.key("projectId").string(r.project_id);
  out.key("text").string(r.text);
  out.key("voiceId").string(r.voice_id);
  out.key("engineId").string(r.engine_id);
  out.key("cloudAcknowledged").boolean(r.cloud_acknowledged);
  out.key("locale").string(r.locale);
  out.key("selectionMode").string(to_text(r.selection_mode));
  out.key("rate").f32(r.rate);
  out.key("pitch").f32(r.pitch);
  out.key("volume").f32(r.volume);
  // The 32-bit pause is widened for the writer; a value from this member always fits when
  // read_u32_value reads it back.
  out.key("wordPauseMs").u64(r.word_pause_ms);
  serialize_entry_audio_format(out, "outputFormat", r.output_format);
  out.key("style").optional_string(r.style);
  out.key("styleDegree").f32(r.style_degree);
  serialize_entry_emphasis(out, r.emphasis);
  out.key("voiceEffect").optional_string(r.voice_effect);
  serialize_text_effects(out, r.text_effects);
  out.end_object();
}

std::string serialize_synthesis_request(const SynthesisRequest& request) {
  JsonWriter out;
  // The two-argument call selects the overload above that takes a writer, so this is not
  // recursion.
  serialize_synthesis_request(out, request);
  return out.take();
}

// The keys follow kSettingsFields, including the names that differ from the synthesis request,
// such as "localeFilter" and "exportFormat". A field added to the table as required must also be
// written here, or newly saved settings will not load.
void serialize_tts_project_settings(JsonWriter& out, const TtsProjectSettings& s) {
  out.begin_object();
  out.key("engineId").string(s.engine_id);
  out.key("voiceId").string(s.voice_id);
  out.key("localeFilter").string(s.locale_filter);
  out.key("rate").f32(s.rate);
  out.key("pitch").f32(s.pitch);
  out.key("volume").f32(s.volume);
  out.key("wordPauseMs").u64(s.word_pause_ms);
  serialize_entry_audio_format(out, "exportFormat", s.export_format);
  out.key("style").optional_string(s.style);
  out.key("styleDegree").f32(s.style_degree);
  serialize_entry_emphasis(out, s.emphasis);
  out.key("voiceEffect").optional_string(s.voice_effect);
  out.key("sayAs").string(s.say_as);
  serialize_text_effects(out, s.text_effects);
  out.end_object();
}

// Builds the complete text with a writer of its own; use the overload above to place the settings
// inside another record.
std::string serialize_tts_project_settings(const TtsProjectSettings& settings) {
  JsonWriter out;
  serialize_tts_project_settings(out, settings);
  return out.take();
}

}  // namespace taliven
