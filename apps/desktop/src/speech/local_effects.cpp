// Local effects: emphasis the engine or voice cannot render becomes local emphasis, which changes a segment's
// rate, pitch and volume; and the effects applied to the audio after synthesis are found. The audio side is
// in synthesis/.
#include "speech/text_preparation.h"

#include <algorithm>

namespace taliven {

namespace {

// Marks the emphasis the engine will not render, turns it into changed controls, and sorts a
// segment's effects into those for the engine and those for the audio. resolve_local_voice_ids
// puts this prefix before an emphasis value and parse_local_emphasis reads it back, so marking
// must come first: an unmarked emphasis changes no control and stays with the engine.
// local_effects_of and engine_segment_of divide the effects by the same test, is_local_effect, so
// an effect lands on one side only.
constexpr std::string_view kLocalPrefix = "local:";

}  // namespace

// An emphasis stays with the engine only if both the engine and the speaking voice support it. The
// speaking voice is the one named by a voice effect over exactly the same range, if engine_voices
// has it, else the request's voice. Values already marked are skipped, so a second call adds no
// second prefix.
void resolve_local_voice_ids(std::vector<TtsTextEffect>& effects, const VoiceSummary& voice,
                             bool engine_supports_emphasis, const std::vector<VoiceSummary>& engine_voices) {
  for (auto& effect : effects) {
    if (effect.kind != TextEffectKind::emphasis || parse_local_emphasis(effect)) continue;
    const VoiceSummary* speaking = &voice;
    auto same_range_voice = std::find_if(effects.begin(), effects.end(), [&](const TtsTextEffect& other) {
      return other.kind == TextEffectKind::voice && other.start == effect.start && other.end == effect.end;
    });
    if (same_range_voice != effects.end() && same_range_voice->value && !engine_voices.empty()) {
      auto found = std::find_if(engine_voices.begin(), engine_voices.end(),
                                [&](const VoiceSummary& v) { return v.id == *same_range_voice->value; });
      if (found != engine_voices.end()) speaking = &*found;
    }
    if (engine_supports_emphasis && speaking->supports_emphasis) continue;
    effect.value = std::string(kLocalPrefix) + effect.value.value_or("");
  }
}

// The last marked emphasis wins. Neutral controls of 1.0, 0.0 and 1.0 under "local:reduced" become
// 1.1, -0.06 and 0.72. A rate of 0.6 under "local:strong" comes to 0.468 and is raised to 0.5.
void apply_local_emphasis(SynthesisRequest& segment) {
  std::optional<int> level;
  for (const auto& effect : segment.text_effects) {
    if (auto found = parse_local_emphasis(effect)) level = found;
  }
  if (!level) return;
  switch (*level) {
    case 1:
      segment.rate *= 1.1f;
      segment.pitch -= 0.06f;
      segment.volume *= 0.72f;
      break;
    case 2:
      segment.rate *= 0.92f;
      segment.pitch += 0.05f;
      break;
    default:
      segment.rate *= 0.78f;
      segment.pitch += 0.12f;
      break;
  }
  segment.rate = std::clamp(segment.rate, 0.5f, 2.0f);
  segment.pitch = std::clamp(segment.pitch, -1.0f, 1.0f);
  segment.volume = std::clamp(segment.volume, 0.0f, 1.0f);
}

std::optional<int> parse_local_emphasis(const TtsTextEffect& effect) {
  if (effect.kind != TextEffectKind::emphasis || !effect.value) return std::nullopt;
  const std::string& value = *effect.value;
  if (value == "local:reduced") return 1;
  if (value == "local:moderate") return 2;
  if (value == "local:strong") return 3;
  return std::nullopt;
}

std::optional<TtsTextEffect> next_local_effect(LocalEffectCursor& cursor) {
  if (cursor.effects == nullptr) return std::nullopt;
  const auto& effects = *cursor.effects;
  while (cursor.next < effects.size()) {
    // The cursor moves on before the test, so the next call resumes after the effect returned here
    // and skipped ones are not seen again.
    const TtsTextEffect& effect = effects[cursor.next++];
    if (is_local_effect(effect)) return effect;
  }
  return std::nullopt;
}

bool is_local_effect(const TtsTextEffect& effect) {
  switch (effect.kind) {
    case TextEffectKind::soft:
    case TextEffectKind::breath:
    case TextEffectKind::whisper:
    case TextEffectKind::drc:
    case TextEffectKind::timbre:
      return true;
    default:
      return parse_local_emphasis(effect).has_value();
  }
}

std::vector<TtsTextEffect> local_effects_of(const SynthesisRequest& segment) {
  std::vector<TtsTextEffect> effects;
  LocalEffectCursor cursor{&segment.text_effects, 0};
  while (auto effect = next_local_effect(cursor)) effects.push_back(std::move(*effect));
  return effects;
}

SynthesisRequest engine_segment_of(const SynthesisRequest& segment) {
  SynthesisRequest engine_segment = segment;
  // Works on the copy: the caller's segment keeps its local effects for local_effects_of.
  std::erase_if(engine_segment.text_effects, is_local_effect);
  return engine_segment;
}

bool needs_local_processing(const std::vector<SynthesisRequest>& segments) {
  for (const auto& segment : segments) {
    if (segment.word_pause_ms > 0) return true;
    for (const auto& effect : segment.text_effects) {
      if (is_local_effect(effect)) return true;
    }
  }
  return false;
}

}  // namespace taliven
