// What the user wants spoken and how: the synthesis request, the preview request, a text effect and a
// project's saved synthesis settings, with their enumerations, strict readers and compact writers.
//
//   auto request = deserialize_synthesis_request(page_value);     // or the record or the one failure text
//   auto stored = synthesis_request_from_text(payload_text);      // stored text: text order, repeats refused
//   std::string json = serialize_synthesis_request(*request);     // compact, keys in declaration order
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "application/json_writer.h"
#include "records/record_reader.h"
#include "records/records.h"

namespace taliven {

// ---- enumerations (declaration order is the order of their texts) ----

enum class SelectionMode { selected_text, from_cursor, current_paragraph, entire_document };
enum class EmphasisLevel { none, reduced, moderate, strong };
enum class TextEffectKind {
  say_as, mute, beep, rate, pitch, volume, emphasis, style, voice_effect, soft, breath, whisper, drc, timbre, voice
};

const char* to_text(SelectionMode value);
const char* to_text(EmphasisLevel value);
const char* to_text(TextEffectKind value);

ReadResult<SelectionMode> read_selection_mode_value(const JsonValue& value);
ReadResult<EmphasisLevel> read_emphasis_level_value(const JsonValue& value);
ReadResult<TextEffectKind> read_text_effect_kind_value(const JsonValue& value);
ReadResult<AudioFormat> read_audio_format_value(const JsonValue& value);

// ---- records ----

// One marked range [start, end) of a text, in Unicode scalar values.
struct TtsTextEffect {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  TextEffectKind kind = TextEffectKind::say_as;
  std::optional<std::string> value;
  std::optional<std::string> voice_locale;
  bool operator==(const TtsTextEffect&) const = default;
};

struct SynthesisRequest {
  std::string project_id;
  std::string text;
  std::string voice_id;
  std::string engine_id;
  bool cloud_acknowledged = false;
  std::string locale = "en";
  SelectionMode selection_mode = SelectionMode::entire_document;
  float rate = 1.0f;
  float pitch = 0.0f;
  float volume = 1.0f;
  std::uint32_t word_pause_ms = 0;
  AudioFormat output_format = AudioFormat::wav;
  std::optional<std::string> style;
  float style_degree = 1.0f;
  EmphasisLevel emphasis = EmphasisLevel::none;
  std::optional<std::string> voice_effect;
  std::vector<TtsTextEffect> text_effects;
  bool operator==(const SynthesisRequest&) const = default;
};

struct PreviewRequest {
  std::optional<std::string> project_id;
  std::string text;
  std::string voice_id;
  std::string engine_id;
  bool cloud_acknowledged = false;
  std::string locale;
  float rate = 1.0f;
  float pitch = 0.0f;
  float volume = 1.0f;
  std::uint32_t word_pause_ms = 0;
  std::optional<std::string> style;
  float style_degree = 1.0f;
  EmphasisLevel emphasis = EmphasisLevel::none;
  std::optional<std::string> voice_effect;
  std::vector<TtsTextEffect> text_effects;
  bool operator==(const PreviewRequest&) const = default;
};

struct TtsProjectSettings {
  std::string engine_id;
  std::string voice_id;
  std::string locale_filter;
  float rate = 1.0f;
  float pitch = 0.0f;
  float volume = 100.0f;  // a percentage; 100 is the full volume 1.0 of a request
  std::uint32_t word_pause_ms = 0;
  AudioFormat export_format = AudioFormat::wav;
  std::optional<std::string> style;
  float style_degree = 1.0f;
  EmphasisLevel emphasis = EmphasisLevel::none;
  std::optional<std::string> voice_effect;
  std::string say_as;
  std::vector<TtsTextEffect> text_effects;
  bool operator==(const TtsProjectSettings&) const = default;
};

// ---- reading ----

ReadResult<SynthesisRequest> deserialize_synthesis_request(const JsonValue& value);
ReadResult<PreviewRequest> deserialize_preview_request(const JsonValue& value);
ReadResult<TtsProjectSettings> deserialize_tts_project_settings(const JsonValue& value);
ReadResult<TtsTextEffect> deserialize_text_effect(const JsonValue& value);
ReadResult<std::vector<TtsTextEffect>> deserialize_text_effect_list(const JsonValue& value);

// Stored texts: the JSON text is parsed in text order, so a field written twice fails.
ReadResult<SynthesisRequest> synthesis_request_from_text(std::string_view text);
ReadResult<TtsProjectSettings> tts_project_settings_from_text(std::string_view text);

// ---- writing ----

void serialize_synthesis_request(JsonWriter& out, const SynthesisRequest& request);
std::string serialize_synthesis_request(const SynthesisRequest& request);
void serialize_tts_project_settings(JsonWriter& out, const TtsProjectSettings& settings);
std::string serialize_tts_project_settings(const TtsProjectSettings& settings);
// The entry "textEffects" and its array, inside an object the caller has opened.
void serialize_text_effects(JsonWriter& out, const std::vector<TtsTextEffect>& effects);
// One entry whose key the caller names and whose value is the format's text.
void serialize_entry_audio_format(JsonWriter& out, std::string_view key, AudioFormat format);
// The entry "emphasis".
void serialize_entry_emphasis(JsonWriter& out, EmphasisLevel emphasis);

}  // namespace taliven
