// What the files of text preparation share and nothing outside speech/ uses: the validation fields, the
// groups of effects that share one range, and the pieces segments are made of. The public door is
// text_preparation.h.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "application/app_error.h"
#include "records/synthesis_records.h"

namespace taliven::text_preparation {

// Validation fields of text preparation.
inline constexpr const char* kFieldSynthesis = "synthesis";
inline constexpr const char* kFieldEffect = "tts_text_effect";
inline constexpr const char* kFieldEffectRanges = "text_effects";
inline constexpr const char* kFieldUnsupportedControl = "unsupported_tts_control";
inline constexpr const char* kFieldUnsupportedFeature = "unsupported_tts_feature";
inline constexpr const char* kFieldMultiVoiceFormat = "multi_voice_output_format";
inline constexpr const char* kFieldText = "text";

inline bool in_range(float value, float low, float high) { return value >= low && value <= high; }

// A run of effects that share one range, as [first, last) indexes into the list.
struct EffectGroup {
  std::size_t first;
  std::size_t last;
  std::size_t start;
  std::size_t end;
};
// The groups in list order, their ranges clamped to the text.
std::vector<EffectGroup> group_effects(const std::vector<TtsTextEffect>& effects, std::size_t text_chars);

// The characters [from, to) of the text, clamped to it, as UTF-8.
std::string slice(std::u32string_view text, std::size_t from, std::size_t to);

// The request without its text and effects: segments copy this, not the whole (possibly long) text.
SynthesisRequest blank_of(const SynthesisRequest& request);
SynthesisRequest segment_of(const SynthesisRequest& blank, std::string text);

// One effect applied to a segment: a segment setting changes its controls or voice, any other effect is kept
// over the segment's whole text.
Status apply_effect(SynthesisRequest& segment, const TtsTextEffect& effect);

// The two ways of cutting a prepared request into segments.
Result<std::vector<SynthesisRequest>> effect_split(const SynthesisRequest& request);
Result<std::vector<SynthesisRequest>> word_split(const SynthesisRequest& request);

// True when the UTF-8 text holds a character no markup can carry: U+0000-U+0008, U+000B, U+000C,
// U+000E-U+001F, U+FFFE or U+FFFF.
bool has_markup_forbidden(std::string_view text);
// The request without the characters no markup can carry, its effects moved with the text; each effect must
// keep at least one character, else field "text_effects".
Result<SynthesisRequest> without_markup_forbidden(const SynthesisRequest& request);

}  // namespace taliven::text_preparation
