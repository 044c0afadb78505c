// The checks of a synthesis request before anything is prepared: the fixed ranges of its controls and text
// effects, and whether the engine and voice can honour all of them. Segmentation and chunking are elsewhere.
#include "speech/text_preparation.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>

#include "application/unicode_text.h"
#include "speech/segment_building.h"

namespace taliven {

using namespace text_preparation;

namespace {

// How far a control may stray from neutral before it counts as a change: single-precision epsilon.
constexpr float kControlEpsilon = 1.0f / 8388608.0f;
// Longest language tag a voice effect may name, in bytes.
constexpr std::size_t kMaxLocaleBytes = 35;

constexpr const char* kSayAsValues[] = {"digits", "cardinal", "ordinal", "date", "characters", "telephone"};
constexpr const char* kEmphasisValues[] = {"reduced", "moderate", "strong"};
bool number_in(const std::optional<std::string>& value, float low, float high) {
  if (!value) return false;
  auto number = parse_effect_float(*value);
  return number && in_range(*number, low, high);
}

template <std::size_t N>
bool one_of(const std::optional<std::string>& value, const char* const (&texts)[N]) {
  if (!value) return false;
  return std::any_of(std::begin(texts), std::end(texts), [&](const char* t) { return *value == t; });
}

bool valid_locale(const std::optional<std::string>& locale) {
  if (!locale || locale->empty() || locale->size() > kMaxLocaleBytes) return false;
  return std::all_of(locale->begin(), locale->end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

bool contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

bool effect_in_order(const TtsTextEffect& effect, const TtsTextEffect* previous) {
  if (previous == nullptr || effect.start >= previous->end) return true;
  return effect.start == previous->start && effect.end == previous->end;
}

bool effect_value_valid(const TtsTextEffect& effect) {
  const auto& value = effect.value;
  switch (effect.kind) {
    case TextEffectKind::say_as: return one_of(value, kSayAsValues);
    case TextEffectKind::mute:
    case TextEffectKind::beep:
    case TextEffectKind::soft:
    case TextEffectKind::breath:
    case TextEffectKind::whisper:
    case TextEffectKind::drc: return !value.has_value();
    case TextEffectKind::rate: return number_in(value, 0.5f, 2.0f);
    case TextEffectKind::pitch:
    case TextEffectKind::timbre: return number_in(value, -1.0f, 1.0f);
    case TextEffectKind::volume: return number_in(value, 0.0f, 1.0f);
    case TextEffectKind::emphasis: return one_of(value, kEmphasisValues);
    case TextEffectKind::style:
    case TextEffectKind::voice_effect: return value && !value->empty() && value->size() <= kMaxStyleBytes;
    case TextEffectKind::voice: return value && !value->empty() && valid_locale(effect.voice_locale);
  }
  return false;
}

bool effect_valid(const TtsTextEffect& effect, const TtsTextEffect* previous, std::size_t text_chars) {
  if (!effect_in_order(effect, previous)) return false;
  if (effect.start >= effect.end || effect.end > text_chars) return false;
  const std::size_t max_value =
      effect.kind == TextEffectKind::voice ? kMaxVoiceEffectValueBytes : kMaxEffectValueBytes;
  if (effect.value && effect.value->size() > max_value) return false;
  if (!effect_value_valid(effect)) return false;
  return effect.kind == TextEffectKind::voice || !effect.voice_locale.has_value();
}

bool effect_supported(const TtsTextEffect& effect, const SynthesisRequest& request, const VoiceSummary& voice,
                      const TtsCapabilities& caps, const std::vector<VoiceSummary>& engine_voices) {
  switch (effect.kind) {
    case TextEffectKind::say_as: return caps.supports_say_as && voice.supports_say_as;
    case TextEffectKind::mute:
    case TextEffectKind::beep: return caps.supports_text_effects && voice.supports_text_effects;
    case TextEffectKind::rate: return caps.supports_rate;
    case TextEffectKind::pitch: return caps.supports_pitch;
    case TextEffectKind::volume: return caps.supports_volume;
    case TextEffectKind::style:
      return caps.supports_styles && effect.value && contains(voice.styles, *effect.value);
    case TextEffectKind::voice_effect:
      return request.engine_id == "amazon" && caps.supports_voice_effects && effect.value &&
             contains(voice.effects, *effect.value);
    case TextEffectKind::voice: {
      if (!effect.value || !effect.voice_locale) return false;
      return std::any_of(engine_voices.begin(), engine_voices.end(), [&](const VoiceSummary& v) {
        return v.id == *effect.value && v.engine_id == request.engine_id &&
               (v.language == *effect.voice_locale || contains(v.languages, *effect.voice_locale));
      });
    }
    case TextEffectKind::emphasis:
    case TextEffectKind::soft:
    case TextEffectKind::breath:
    case TextEffectKind::whisper:
    case TextEffectKind::drc:
    case TextEffectKind::timbre: return true;
  }
  return false;
}

}  // namespace

Status validate_tts_controls(const SynthesisRequest& request) {
  const std::size_t chars = count_scalars(request.text);
  if (chars > kMaxSynthesisChars) return fail(validation_error(kFieldSynthesis));
  if (request.voice_id.empty()) return fail(validation_error(kFieldSynthesis));
  if (!in_range(request.rate, 0.5f, 2.0f) || !in_range(request.pitch, -1.0f, 1.0f) ||
      !in_range(request.volume, 0.0f, 1.0f) || request.word_pause_ms > kMaxWordPauseMs ||
      !in_range(request.style_degree, 0.01f, 2.0f) || request.text_effects.size() > kMaxTextEffects) {
    return fail(validation_error(kFieldSynthesis));
  }
  const TtsTextEffect* previous = nullptr;
  for (const auto& effect : request.text_effects) {
    if (!effect_valid(effect, previous, chars)) return fail(validation_error(kFieldEffect));
    previous = &effect;
  }
  return {};
}

bool is_neutral_control(float value, float neutral) { return std::fabs(value - neutral) <= kControlEpsilon; }

Status check_engine_controls(const SynthesisRequest& request, const VoiceSummary& voice,
                             const TtsCapabilities& caps, const std::vector<VoiceSummary>& engine_voices) {
  if ((!is_neutral_control(request.rate, 1.0f) && !caps.supports_rate) ||
      (!is_neutral_control(request.pitch, 0.0f) && !caps.supports_pitch) ||
      (!is_neutral_control(request.volume, 1.0f) && !caps.supports_volume)) {
    return fail(validation_error(kFieldUnsupportedControl));
  }
  const auto& formats = caps.output_formats;
  if (std::find(formats.begin(), formats.end(), request.output_format) == formats.end()) {
    return fail(validation_error(kFieldUnsupportedFeature));
  }
  if (request.style && (!caps.supports_styles || !contains(voice.styles, *request.style))) {
    return fail(validation_error(kFieldUnsupportedFeature));
  }
  if (request.voice_effect && (!caps.supports_voice_effects || !contains(voice.effects, *request.voice_effect))) {
    return fail(validation_error(kFieldUnsupportedFeature));
  }
  if (request.emphasis != EmphasisLevel::none && (!caps.supports_emphasis || !voice.supports_emphasis)) {
    return fail(validation_error(kFieldUnsupportedFeature));
  }
  for (const auto& effect : request.text_effects) {
    if (!effect_supported(effect, request, voice, caps, engine_voices)) {
      return fail(validation_error(kFieldUnsupportedFeature));
    }
  }
  return {};
}

void fit_segment_voice(SynthesisRequest& segment, const std::string& request_voice_id,
                       const std::vector<VoiceSummary>& engine_voices) {
  if (segment.voice_id == request_voice_id) return;
  auto voice = std::find_if(engine_voices.begin(), engine_voices.end(), [&](const VoiceSummary& v) {
    return v.id == segment.voice_id && v.engine_id == segment.engine_id;
  });
  if (voice == engine_voices.end()) return;
  if (segment.style && !contains(voice->styles, *segment.style)) segment.style.reset();
  if (segment.voice_effect && !contains(voice->effects, *segment.voice_effect)) segment.voice_effect.reset();
  std::erase_if(segment.text_effects, [&](const TtsTextEffect& effect) {
    if (!effect.value) return false;
    if (effect.kind == TextEffectKind::style) return !contains(voice->styles, *effect.value);
    if (effect.kind == TextEffectKind::voice_effect) return !contains(voice->effects, *effect.value);
    return false;
  });
}

std::optional<float> parse_effect_float(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  float value = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  if (res.ec != std::errc() || res.ptr != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

}  // namespace taliven
