// Segmentation: the prepared request cut into the segments that need settings of their own (another voice,
// rate, pitch or volume, a local effect, local emphasis), and the guard each segment passes before it is
// synthesised. The word split is word_pauses.cpp's; the characters dropped first are markup_characters.cpp's.
#include "speech/text_preparation.h"

#include <algorithm>

#include "application/unicode_text.h"
#include "speech/segment_building.h"

namespace taliven {

namespace text_preparation {

namespace {

// Effects that need a segment of their own: segment settings, local effects and local emphasis.
bool splits_segments(const TtsTextEffect& effect) {
  // These four kinds are the ones apply_effect writes into the segment's own fields. A kind added
  // here but not there would fall to its default branch and be carried as a text effect instead.
  switch (effect.kind) {
    case TextEffectKind::rate:
    case TextEffectKind::pitch:
    case TextEffectKind::volume:
    case TextEffectKind::voice: return true;
    default: return is_local_effect(effect);
  }
}

}  // namespace

// Only neighbours in the list are merged, so effects on the same range must stand next to each
// other to share one segment. Ranges are compared as given, before clamping.
std::vector<EffectGroup> group_effects(const std::vector<TtsTextEffect>& effects, std::size_t text_chars) {
  std::vector<EffectGroup> groups;
  for (std::size_t i = 0; i < effects.size(); ++i) {
    const auto& e = effects[i];
    if (!groups.empty() && effects[groups.back().first].start == e.start &&
        effects[groups.back().first].end == e.end) {
      groups.back().last = i + 1;
      continue;
    }
    // The end is clamped first and the start against it, so start <= end <= text_chars holds even
    // for a reversed range. With 10 characters, [8, 15) becomes [8, 10) and [12, 15) becomes the
    // empty [10, 10).
    const std::size_t end = static_cast<std::size_t>(std::min<std::uint64_t>(e.end, text_chars));
    const std::size_t start = static_cast<std::size_t>(std::min<std::uint64_t>(e.start, end));
    groups.push_back(EffectGroup{i, i + 1, start, end});
  }
  return groups;
}

// Both bounds are clamped, so substr cannot throw, and a from beyond to gives an empty string.
std::string slice(std::u32string_view text, std::size_t from, std::size_t to) {
  to = std::min(to, text.size());
  from = std::min(from, to);
  return encode_utf8(text.substr(from, to - from));
}

// The request without its text and effects: segments copy this, not the whole (possibly long) text.
SynthesisRequest blank_of(const SynthesisRequest& request) {
  SynthesisRequest blank = request;
  blank.text = std::string();
  blank.text_effects = {};
  return blank;
}

SynthesisRequest segment_of(const SynthesisRequest& blank, std::string text) {
  SynthesisRequest segment = blank;
  segment.text = std::move(text);
  return segment;
}

// The segment's text must be set before this runs, because the default branch measures it. When
// two effects of a group set the same control, the later one wins.
Status apply_effect(SynthesisRequest& segment, const TtsTextEffect& effect) {
  switch (effect.kind) {
    case TextEffectKind::rate:
    case TextEffectKind::pitch:
    case TextEffectKind::volume: {
      // A missing value and an unreadable one fail alike. The number's range is not tested here
      // but in check_synthesis_text_size.
      auto number = effect.value ? parse_effect_float(*effect.value) : std::nullopt;
      if (!number) return fail(validation_error(kFieldEffect));
      float& control = effect.kind == TextEffectKind::rate    ? segment.rate
                       : effect.kind == TextEffectKind::pitch ? segment.pitch
                                                               : segment.volume;
      control = *number;
      return {};
    }
    case TextEffectKind::voice:
      if (!effect.value || !effect.voice_locale) return fail(validation_error(kFieldEffect));
      segment.voice_id = *effect.value;
      segment.locale = *effect.voice_locale;
      return {};
    default: {
      TtsTextEffect copy = effect;
      // The range now counts from the segment's own text: [5, 9) of the request becomes [0, 4) of
      // a four-character segment.
      copy.start = 0;
      copy.end = count_scalars(segment.text);
      segment.text_effects.push_back(std::move(copy));
      return {};
    }
  }
}

// Without a splitting effect the request comes back whole, in any output format. Once one effect
// splits, every group is cut out, including kinds that would not split alone, since the blank copy
// carries no effects.
Result<std::vector<SynthesisRequest>> effect_split(const SynthesisRequest& request) {
  const auto& effects = request.text_effects;
  if (std::none_of(effects.begin(), effects.end(), splits_segments)) return std::vector<SynthesisRequest>{request};
  if (request.output_format != AudioFormat::wav) return fail(validation_error(kFieldMultiVoiceFormat));

  const std::u32string text = decode_utf8(request.text);
  const SynthesisRequest blank = blank_of(request);
  std::vector<SynthesisRequest> segments;
  auto add_plain = [&](std::size_t from, std::size_t to) {
    if (from >= to) return;
    std::u32string_view gap = std::u32string_view(text).substr(from, to - from);
    if (is_all_white_space(gap)) return;
    segments.push_back(segment_of(blank, encode_utf8(gap)));
  };
  // Everything before p has been handled; groups are expected in ascending order of start.
  std::size_t p = 0;
  for (const auto& group : group_effects(effects, text.size())) {
    add_plain(p, group.start);
    // Overlapping groups never repeat text: after [0, 5), a group [3, 8) yields only [5, 8), and
    // one wholly before p yields an empty slice that is dropped below.
    SynthesisRequest segment = segment_of(blank, slice(text, std::max(p, group.start), group.end));
    for (std::size_t i = group.first; i < group.last; ++i) {
      // A bad effect fails the whole request, even where its segment would be dropped as blank.
      auto applied = apply_effect(segment, effects[i]);
      if (!applied) return fail(applied.error());
    }
    apply_local_emphasis(segment);
    if (!is_all_white_space(decode_utf8(segment.text))) segments.push_back(std::move(segment));
    // The maximum keeps p from moving back after a nested group, such as [2, 4) following [0, 10).
    p = std::max(p, group.end);
  }
  add_plain(p, text.size());
  if (segments.empty()) return fail(validation_error(kFieldText));
  return segments;
}

}  // namespace text_preparation

using namespace text_preparation;

Result<std::vector<SynthesisRequest>> prepare_synthesis_text(const SynthesisRequest& request) {
  const auto split = [](const SynthesisRequest& text) {
    return text.word_pause_ms == 0 ? effect_split(text) : word_split(text);
  };
  // Every engine's text passes here, so here it loses what no markup can carry, before anything measures it.
  if (!has_markup_forbidden(request.text)) return split(request);
  // Cleaning comes before the split, so the ranges that cut the text are those of the cleaned
  // request.
  auto clean = without_markup_forbidden(request);
  if (!clean) return fail(clean.error());
  return split(*clean);
}

// Volume is a fraction here, so a project's percentage of 100 would be refused unless converted to
// 1.0.
Status check_synthesis_text_size(const SynthesisRequest& segment) {
  if (count_scalars(segment.text) > kMaxSynthesisChars || !in_range(segment.rate, 0.5f, 2.0f) ||
      !in_range(segment.pitch, -1.0f, 1.0f) || !in_range(segment.volume, 0.0f, 1.0f)) {
    return fail(validation_error(kFieldSynthesis));
  }
  return {};
}

}  // namespace taliven
