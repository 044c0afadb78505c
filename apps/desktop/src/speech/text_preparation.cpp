// Validation, pronunciation rendering, segmentation and chunking of synthesis requests. Word boundaries and
// the Unicode properties come from word_break.h; the audio side of local effects is elsewhere.
#include "speech/text_preparation.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <tuple>

#include "application/unicode_text.h"
#include "speech/word_break.h"

namespace taliven {

namespace {

// Validation fields of this step.
constexpr const char* kFieldSynthesis = "synthesis";
constexpr const char* kFieldEffect = "tts_text_effect";
constexpr const char* kFieldUnsupportedControl = "unsupported_tts_control";
constexpr const char* kFieldUnsupportedFeature = "unsupported_tts_feature";
constexpr const char* kFieldMultiVoiceFormat = "multi_voice_output_format";
constexpr const char* kFieldText = "text";

// How far a control may stray from neutral before it counts as a change: single-precision epsilon.
constexpr float kControlEpsilon = 1.0f / 8388608.0f;
// Longest language tag a voice effect may name, in bytes.
constexpr std::size_t kMaxLocaleBytes = 35;

// Compared byte for byte by one_of, so "Digits" is refused.
constexpr const char* kSayAsValues[] = {"digits", "cardinal", "ordinal", "date", "characters", "telephone"};
constexpr const char* kEmphasisValues[] = {"reduced", "moderate", "strong"};
// Prefix plus one of kEmphasisValues must spell exactly the strings parse_local_emphasis compares
// with; a change to either list has to be made there too.
constexpr std::string_view kLocalPrefix = "local:";

// Both ends are included. A NaN fails both comparisons, so it counts as out of range and
// validation refuses it.
bool in_range(float value, float low, float high) { return value >= low && value <= high; }

// A missing value and one that is not wholly a number are refused just like one out of range, so a
// value that passes here will also parse in apply_effect.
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

// Checks length and characters only: ASCII letters, digits and hyphens, 1 to 35 bytes. Whether a
// voice speaks the locale is decided in effect_supported.
bool valid_locale(const std::optional<std::string>& locale) {
  if (!locale || locale->empty() || locale->size() > kMaxLocaleBytes) return false;
  return std::all_of(locale->begin(), locale->end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

bool contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// An effect may start at or after the end of the one before, or repeat its range exactly. After
// [0,5), both [5,8) and another [0,5) pass, while [3,8) is refused. As each effect is held against
// its predecessor, a valid list is a row of non-overlapping ranges with equal ranges side by side,
// which is what group_effects needs.
bool effect_in_order(const TtsTextEffect& effect, const TtsTextEffect* previous) {
  if (previous == nullptr || effect.start >= previous->end) return true;
  return effect.start == previous->start && effect.end == previous->end;
}

// Judges the value alone, without asking what engine or voice can do.
bool effect_value_valid(const TtsTextEffect& effect) {
  const auto& value = effect.value;
  switch (effect.kind) {
    case TextEffectKind::say_as: return one_of(value, kSayAsValues);
    case TextEffectKind::mute:
    case TextEffectKind::beep:
    case TextEffectKind::soft:
    case TextEffectKind::breath:
    case TextEffectKind::whisper:
    // These kinds are switches with nothing to set, so even an empty string as value is refused.
    case TextEffectKind::drc: return !value.has_value();
    case TextEffectKind::rate: return number_in(value, 0.5f, 2.0f);
    case TextEffectKind::pitch:
    case TextEffectKind::timbre: return number_in(value, -1.0f, 1.0f);
    case TextEffectKind::volume: return number_in(value, 0.0f, 1.0f);
    // Only the plain names pass. A value already marked "local:" fails here, so validation has to
    // run before resolve_local_voice_ids.
    case TextEffectKind::emphasis: return one_of(value, kEmphasisValues);
    case TextEffectKind::style:
    case TextEffectKind::voice_effect: return value && !value->empty() && value->size() <= kMaxStyleBytes;
    case TextEffectKind::voice: return value && !value->empty() && valid_locale(effect.voice_locale);
  }
  return false;
}

// Ranges are half-open and counted in Unicode scalars, not bytes: in a text of 5 characters [0,5)
// is the widest range, and an empty one such as [2,2) is refused.
bool effect_valid(const TtsTextEffect& effect, const TtsTextEffect* previous, std::size_t text_chars) {
  if (!effect_in_order(effect, previous)) return false;
  if (effect.start >= effect.end || effect.end > text_chars) return false;
  const std::size_t max_value =
      effect.kind == TextEffectKind::voice ? kMaxVoiceEffectValueBytes : kMaxEffectValueBytes;
  if (effect.value && effect.value->size() > max_value) return false;
  if (!effect_value_valid(effect)) return false;
  // A locale belongs to a voice effect only; on any other kind its mere presence makes the effect
  // invalid.
  return effect.kind == TextEffectKind::voice || !effect.voice_locale.has_value();
}

// Asks whether this engine and voice can carry out an effect whose form effect_valid has already
// accepted. Marks, styles and voice effects need the consent of both the engine and the voice;
// rate, pitch and volume depend on the engine alone.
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
      // The capability flag is not enough here: the request must also be for amazon, whatever
      // other engines report.
      return request.engine_id == "amazon" && caps.supports_voice_effects && effect.value &&
             contains(voice.effects, *effect.value);
    case TextEffectKind::voice: {
      if (!effect.value || !effect.voice_locale) return false;
      // The voice must belong to the request's engine and speak the locale, as its main language
      // or one of its others. With an empty engine_voices nothing matches, so every voice effect
      // is refused.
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
    // No capability is asked for, because these can be done without the engine: the local kinds
    // work on the audio, and emphasis the voice lacks is marked by resolve_local_voice_ids.
    case TextEffectKind::timbre: return true;
  }
  return false;
}

bool is_local_effect_kind(TextEffectKind kind) {
  return kind == TextEffectKind::soft || kind == TextEffectKind::breath || kind == TextEffectKind::whisper ||
         kind == TextEffectKind::drc || kind == TextEffectKind::timbre;
}

// Emphasis is local only once it carries the prefix; a plain "strong" is left to the engine and
// does not split the text.
bool is_local(const TtsTextEffect& effect) {
  return is_local_effect_kind(effect.kind) || parse_local_emphasis(effect).has_value();
}

// Effects that need a segment of their own: segment settings, local effects and local emphasis.
bool splits_segments(const TtsTextEffect& effect) {
  switch (effect.kind) {
    case TextEffectKind::rate:
    case TextEffectKind::pitch:
    case TextEffectKind::volume:
    // A segment has a single rate, pitch, volume and voice, so a range that changes one of them
    // cannot share a segment with the text around it. Kinds such as say_as or mute stay in the
    // segment as effects.
    case TextEffectKind::voice: return true;
    default: return is_local(effect);
  }
}

// A run of effects that share one range, as [first, last) indexes into the list.
struct EffectGroup {
  std::size_t first;
  std::size_t last;
  std::size_t start;
  std::size_t end;
};

// Joins neighbours with equal ranges only, so the list must already be in the order
// effect_in_order demands. Equality is tested on the ranges as given, before clamping.
std::vector<EffectGroup> group_effects(const std::vector<TtsTextEffect>& effects, std::size_t text_chars) {
  std::vector<EffectGroup> groups;
  for (std::size_t i = 0; i < effects.size(); ++i) {
    const auto& e = effects[i];
    if (!groups.empty() && effects[groups.back().first].start == e.start &&
        effects[groups.back().first].end == e.end) {
      groups.back().last = i + 1;
      continue;
    }
    const std::size_t end = static_cast<std::size_t>(std::min<std::uint64_t>(e.end, text_chars));
    // The start is clamped to the clamped end, so start never exceeds end. In a text of 10
    // characters [8,14) becomes [8,10) and [12,14) becomes the empty [10,10).
    const std::size_t start = static_cast<std::size_t>(std::min<std::uint64_t>(e.start, end));
    groups.push_back(EffectGroup{i, i + 1, start, end});
  }
  return groups;
}

std::string slice(std::u32string_view text, std::size_t from, std::size_t to) {
  to = std::min(to, text.size());
  // The end is clamped first, so the subtraction below cannot wrap around; a range wholly past the
  // text gives an empty string.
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

// The segment's text must be in place before this call, as effects that are kept are stretched
// over its length. A voice effect changes voice and locale together. A missing or unparsable value
// fails with the effect field.
Status apply_effect(SynthesisRequest& segment, const TtsTextEffect& effect) {
  switch (effect.kind) {
    case TextEffectKind::rate:
    case TextEffectKind::pitch:
    case TextEffectKind::volume: {
      auto number = effect.value ? parse_effect_float(*effect.value) : std::nullopt;
      if (!number) return fail(validation_error(kFieldEffect));
      float& control = effect.kind == TextEffectKind::rate    ? segment.rate
                       : effect.kind == TextEffectKind::pitch ? segment.pitch
                                                               : segment.volume;
      // Replaces the control instead of scaling it: a rate effect of 1.5 in a request at rate 0.8
      // gives 1.5, and the later of two rate effects on one range wins.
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
      copy.start = 0;
      // Positions in the full text mean nothing inside a segment. An effect on [10,14) becomes
      // [0,4) in its segment of 4 characters.
      copy.end = count_scalars(segment.text);
      segment.text_effects.push_back(std::move(copy));
      return {};
    }
  }
}

// Cuts at the effect ranges. "Say hello now" with a rate effect on [4,9) gives "Say ", "hello" and
// " now", where only "hello" has the new rate. Once one effect needs a cut, every group gets a
// segment of its own, even one that would not have needed it.
Result<std::vector<SynthesisRequest>> effect_split(const SynthesisRequest& request) {
  const auto& effects = request.text_effects;
  if (std::none_of(effects.begin(), effects.end(), splits_segments)) return std::vector<SynthesisRequest>{request};
  // A request that needs cutting must ask for wav. One without such effects has returned above, so
  // its format is not looked at here.
  if (request.output_format != AudioFormat::wav) return fail(validation_error(kFieldMultiVoiceFormat));

  const std::u32string text = decode_utf8(request.text);
  const SynthesisRequest blank = blank_of(request);
  std::vector<SynthesisRequest> segments;
  auto add_plain = [&](std::size_t from, std::size_t to) {
    if (from >= to) return;
    std::u32string_view gap = std::u32string_view(text).substr(from, to - from);
    // White space between two ranges would be a segment with nothing to speak.
    if (is_all_white_space(gap)) return;
    segments.push_back(segment_of(blank, encode_utf8(gap)));
  };
  std::size_t p = 0;
  for (const auto& group : group_effects(effects, text.size())) {
    add_plain(p, group.start);
    // Starting no earlier than p keeps text already given to a segment from being spoken twice.
    SynthesisRequest segment = segment_of(blank, slice(text, std::max(p, group.start), group.end));
    for (std::size_t i = group.first; i < group.last; ++i) {
      auto applied = apply_effect(segment, effects[i]);
      if (!applied) return fail(applied.error());
    }
    // Must follow the whole group, because apply_effect overwrites controls while this one scales
    // them. A rate effect of 1.5 with "local:strong" gives 1.17 whichever comes first in the list;
    // scaling earlier would let the 1.5 wipe it out.
    apply_local_emphasis(segment);
    if (!is_all_white_space(decode_utf8(segment.text))) segments.push_back(std::move(segment));
    p = std::max(p, group.end);
  }
  add_plain(p, text.size());
  // Only white space was found, so there is nothing to send to an engine.
  if (segments.empty()) return fail(validation_error(kFieldText));
  return segments;
}

// Makes one segment per word, each carrying the pause to be made after it, and cuts at effect
// edges too. "Hi, you!" gives "Hi," with the pause and "you!" with none. Punctuation never becomes
// a segment by itself, since it would earn a pause of its own.
Result<std::vector<SynthesisRequest>> word_split(const SynthesisRequest& request) {
  const std::u32string text = decode_utf8(request.text);
  const std::u32string_view view(text);
  const std::vector<std::size_t> cuts = word_boundaries(view);

  std::vector<std::size_t> word_starts;  // every word start but the first word's
  bool first_word = true;
  for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
    // Stretches without a letter or digit, such as spaces and commas, are not words and start no
    // segment.
    if (!has_alphabetic_or_numeric(view.substr(cuts[i], cuts[i + 1] - cuts[i]))) continue;
    // A pause goes before each of these positions. The first word is left out because no word
    // precedes it.
    if (!first_word) word_starts.push_back(cuts[i]);
    first_word = false;
  }
  // No word was found, as in "?!", so there is nothing to pause between. The pause is cleared so
  // that needs_local_processing does not ask for audio work on its account.
  if (first_word) {
    SynthesisRequest without_pauses = request;
    without_pauses.word_pause_ms = 0;
    return effect_split(without_pauses);
  }

  std::vector<std::size_t> bounds = {0, text.size()};
  bounds.insert(bounds.end(), word_starts.begin(), word_starts.end());
  for (const auto& e : request.text_effects) {
    // With each effect edge among the bounds, a piece lies either wholly inside or wholly outside
    // an effect, so the loop below never has to apply one to part of a piece.
    bounds.push_back(static_cast<std::size_t>(std::min<std::uint64_t>(e.start, text.size())));
    bounds.push_back(static_cast<std::size_t>(std::min<std::uint64_t>(e.end, text.size())));
  }
  std::sort(bounds.begin(), bounds.end());
  // Sorting and removing doubles keeps each piece non-empty, even where a word start and an effect
  // edge coincide.
  bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());

  const SynthesisRequest blank = blank_of(request);
  std::vector<SynthesisRequest> segments;
  std::u32string pending;
  for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
    const std::size_t a = bounds[i];
    const std::size_t b = bounds[i + 1];
    const std::u32string_view piece = trim_white_space(view.substr(a, b - a));
    // True only if another word begins where this piece ends. Where an effect edge cuts through a
    // word it is false, so no pause falls inside the word. The binary search relies on word_starts
    // having been collected in ascending order.
    const bool word_end = std::binary_search(word_starts.begin(), word_starts.end(), b);
    if (has_alphabetic_or_numeric(piece)) {
      // Marks that came before the first word, such as an opening quote with an effect of its own,
      // are spoken with that word.
      std::u32string joined = pending;
      joined += piece;
      pending.clear();
      SynthesisRequest segment = segment_of(blank, encode_utf8(joined));
      segment.word_pause_ms = word_end ? request.word_pause_ms : 0;
      for (const auto& effect : request.text_effects) {
        // Skips an effect that does not cover the whole piece.
        if (effect.start > a || effect.end < b) continue;
        // A breath over all of "Hi, you!" therefore goes to "you!" alone, not to each word.
        if (effect.kind == TextEffectKind::breath && effect.end > b) continue;  // a breath ends its range only
        auto applied = apply_effect(segment, effect);
        if (!applied) return fail(applied.error());
      }
      apply_local_emphasis(segment);
      segments.push_back(std::move(segment));
    } else if (!segments.empty()) {
      // Marks cut off by an effect edge go back to the word before them. That word had no pause,
      // as the next word did not start at its end; if one starts after the marks, the pause is set
      // now.
      segments.back().text += encode_utf8(piece);
      if (word_end) segments.back().word_pause_ms = request.word_pause_ms;
    } else {
      pending += piece;
    }
  }
  if (segments.empty()) return fail(validation_error(kFieldText));
  segments.back().text += encode_utf8(pending);
  segments.back().word_pause_ms = 0;  // never a pause after the last segment
  return segments;
}

// Characters XML 1.0 cannot carry at all, not even escaped: every engine's markup would be malformed. Text
// pasted from PDFs carries form feeds.
bool is_markup_forbidden(char32_t c) {
  return c <= 0x08 || c == 0x0B || c == 0x0C || (c >= 0x0E && c <= 0x1F) || c == 0xFFFE || c == 0xFFFF;
}

// The same set read off the UTF-8 bytes, so text without any (nearly all of it) is never decoded.
bool has_markup_forbidden(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Where plain char is signed, bytes from 0x80 up would be negative and pass the test for
    // controls below.
    const auto byte = static_cast<unsigned char>(text[i]);
    // Bytes of a multi-byte UTF-8 character are all 0x80 or more, so a value this low is a control
    // character itself.
    if (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r') return true;
    // U+FFFE and U+FFFF are EF BF BE and EF BF BF.
    if (byte == 0xEF && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xBF &&
        (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xBE) {
      // Masking off the lowest bit lets one comparison match both final bytes, BE and BF.
      return true;
    }
  }
  return false;
}

// The request with those characters out of its text and its effects moved with the text. The vertical tab and
// the form feed become spaces: they part words, and dropping them would join the words on either side.
SynthesisRequest without_markup_forbidden(const SynthesisRequest& request) {
  const std::u32string text = decode_utf8(request.text);
  std::u32string kept;
  kept.reserve(text.size());
  // Entry i counts the characters dropped before position i. For "a", U+0001, "b" it holds 0, 0,
  // 1, 1, so an effect on "b" moves from [2,3) to [1,2). The extra entry serves an end at the
  // text's length.
  std::vector<std::size_t> dropped_before(text.size() + 1, 0);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char32_t c = text[i];
    // These two are replaced one for one, so they shift no position.
    const bool parts_words = c == 0x0B || c == 0x0C;
    const bool dropped = is_markup_forbidden(c) && !parts_words;
    if (!dropped) kept.push_back(parts_words ? U' ' : c);
    dropped_before[i + 1] = dropped_before[i] + (dropped ? 1 : 0);
  }
  // Positions past the text (refused by validation) stay past it.
  const auto moved = [&](std::uint64_t position) {
    return position - dropped_before[static_cast<std::size_t>(std::min<std::uint64_t>(position, text.size()))];
  };
  SynthesisRequest clean = request;
  clean.text = encode_utf8(kept);
  for (auto& effect : clean.text_effects) {
    effect.start = moved(effect.start);
    effect.end = moved(effect.end);
  }
  return clean;
}

// The views point into the text passed in, which must outlive them. Leading, trailing and repeated
// white space yields no empty words.
std::vector<std::u32string_view> split_white_space(std::u32string_view text) {
  std::vector<std::u32string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_white_space(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !is_white_space(text[i])) ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

}  // namespace

// Checks form and ranges before anything is cut or rendered; what the engine can do is left to
// check_engine_controls. Lengths are in Unicode scalars, the unit effect positions use.
Status validate_tts_controls(const SynthesisRequest& request) {
  const std::size_t chars = count_scalars(request.text);
  if (chars > kMaxSynthesisChars) return fail(validation_error(kFieldSynthesis));
  if (request.voice_id.empty()) return fail(validation_error(kFieldSynthesis));
  if (!in_range(request.rate, 0.5f, 2.0f) || !in_range(request.pitch, -1.0f, 1.0f) ||
      !in_range(request.volume, 0.0f, 1.0f) || request.word_pause_ms > kMaxWordPauseMs ||
      !in_range(request.style_degree, 0.01f, 2.0f) || request.text_effects.size() > kMaxTextEffects) {
    return fail(validation_error(kFieldSynthesis));
  }
  // Comparing with the predecessor alone is enough to keep the whole list in order; see
  // effect_in_order.
  const TtsTextEffect* previous = nullptr;
  for (const auto& effect : request.text_effects) {
    if (!effect_valid(effect, previous, chars)) return fail(validation_error(kFieldEffect));
    previous = &effect;
  }
  return {};
}

// Tolerates the last-bit error of a float that was calculated or converted, so a rate one step
// above 1.0 does not count as a change.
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
  // Emphasis for the whole request needs both engine and voice. Unlike an emphasis effect, it is
  // not let through for local rendering.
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

// Run this after validation, which refuses marked values, and before prepare_synthesis_text, which
// cuts segments and changes controls by the mark.
void resolve_local_voice_ids(std::vector<TtsTextEffect>& effects, const VoiceSummary& voice,
                             bool engine_supports_emphasis, const std::vector<VoiceSummary>& engine_voices) {
  for (auto& effect : effects) {
    if (effect.kind != TextEffectKind::emphasis || parse_local_emphasis(effect)) continue;
    const VoiceSummary* speaking = &voice;
    // Only an identical range counts: a voice effect over a wider or narrower stretch does not
    // decide who speaks this emphasis.
    auto same_range_voice = std::find_if(effects.begin(), effects.end(), [&](const TtsTextEffect& other) {
      return other.kind == TextEffectKind::voice && other.start == effect.start && other.end == effect.end;
    });
    if (same_range_voice != effects.end() && same_range_voice->value && !engine_voices.empty()) {
      auto found = std::find_if(engine_voices.begin(), engine_voices.end(),
                                [&](const VoiceSummary& v) { return v.id == *same_range_voice->value; });
      // An id missing from the list leaves the request's voice as the one to judge by.
      if (found != engine_voices.end()) speaking = &*found;
    }
    if (engine_supports_emphasis && speaking->supports_emphasis) continue;
    effect.value = std::string(kLocalPrefix) + effect.value.value_or("");
  }
}

// Each gap and each group of effects is rendered separately and the results are joined. If "Dr" in
// "Dr Li" has an effect on [0,2) and renders as "Doctor", the effect moves to [0,6) and " Li"
// follows as the tail. The renderer must accept empty text, which it gets when two ranges touch or
// one begins the text.
Status render_text_ranges(const PieceRenderer& render_piece, SynthesisRequest& request) {
  if (request.text_effects.empty()) {
    auto rendered = render_piece(request.text);
    if (!rendered) return fail(rendered.error());
    request.text = std::move(*rendered);
    return {};
  }
  const std::u32string text = decode_utf8(request.text);
  std::string out;
  // Kept apart from out.size(), which counts bytes; effect positions count characters.
  std::size_t out_chars = 0;
  std::vector<TtsTextEffect> moved;
  moved.reserve(request.text_effects.size());
  auto append = [&](std::size_t from, std::size_t to) -> Status {
    auto rendered = render_piece(slice(text, from, to));
    if (!rendered) return fail(rendered.error());
    out_chars += count_scalars(*rendered);
    out += *rendered;
    return {};
  };
  std::size_t p = 0;
  // Going by group renders a range once, however many effects lie on it.
  for (const auto& group : group_effects(request.text_effects, text.size())) {
    // Effects out of order would render text twice or lose it; validation refuses them first.
    if (group.start < p) return fail(validation_error(kFieldEffect));
    if (auto gap = append(p, group.start); !gap) return gap;
    const std::size_t a = out_chars;
    if (auto range = append(group.start, group.end); !range) return range;
    const std::size_t b = out_chars;
    for (std::size_t i = group.first; i < group.last; ++i) {
      TtsTextEffect copy = request.text_effects[i];
      copy.start = a;
      copy.end = b;
      moved.push_back(std::move(copy));
    }
    p = group.end;
  }
  if (auto tail = append(p, text.size()); !tail) return tail;
  // The request changes only after every piece has rendered, so a failure leaves its text and
  // effects as they were.
  request.text = std::move(out);
  request.text_effects = std::move(moved);
  return {};
}

// Turns a request into segments in speaking order: by effect ranges when there is no word pause,
// otherwise by words. Effects should be validated and emphasis resolved by then, as both splitters
// act on what they find.
Result<std::vector<SynthesisRequest>> prepare_synthesis_text(const SynthesisRequest& request) {
  // Every engine's text passes here, so here it loses what no markup can carry, before anything measures it.
  std::optional<SynthesisRequest> clean;
  if (has_markup_forbidden(request.text)) clean = without_markup_forbidden(request);
  const SynthesisRequest& text = clean ? *clean : request;
  return text.word_pause_ms == 0 ? effect_split(text) : word_split(text);
}

// Scales the controls a segment already has, so it must run once per segment and after its effects
// are applied; a second call would change them again. For neutral controls "local:moderate" gives
// a rate of 0.92 and a pitch of 0.05, with the volume unchanged.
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
  // A product or sum can leave the range that check_synthesis_text_size accepts: a pitch of 0.95
  // under "local:strong" comes to 1.07 and is brought back to 1.0.
  segment.rate = std::clamp(segment.rate, 0.5f, 2.0f);
  segment.pitch = std::clamp(segment.pitch, -1.0f, 1.0f);
  segment.volume = std::clamp(segment.volume, 0.0f, 1.0f);
}

// Looks at the three controls as well as the length, since effects may have changed them after the
// request was validated.
Status check_synthesis_text_size(const SynthesisRequest& segment) {
  if (count_scalars(segment.text) > kMaxSynthesisChars || !in_range(segment.rate, 0.5f, 2.0f) ||
      !in_range(segment.pitch, -1.0f, 1.0f) || !in_range(segment.volume, 0.0f, 1.0f)) {
    return fail(validation_error(kFieldSynthesis));
  }
  return {};
}

namespace {

// Cuts the white-space-normalised text into chunks, greedily: each unit (a sentence, then a white-space word
// of a sentence too big for a chunk, then the pieces between word boundaries of such a word, then the grapheme
// clusters of such a piece) joins the current chunk when the chunk still fits, else starts the next one. The units partition the text in order,
// so a chunk is always a stretch of the text as written, trimmed.
class ChunkCutter {
 public:
  // Keeps a view of the text and a reference to the budget, so both must outlive the cutter. A
  // character limit below kMinChunkChars is raised to it; with none given the default applies.
  ChunkCutter(std::u32string_view text, const ChunkBudget& budget)
      : text_(text),
        budget_(budget),
        max_chars_(budget.max_chars ? std::max(*budget.max_chars, kMinChunkChars) : kDefaultChunkChars) {
    // Zero means no limit on the sent size. The table then stays empty, and fits tests for zero
    // before reading it.
    if (budget_.max_sent == 0) return;
    sent_.resize(text.size() + 1, 0);
    for (std::size_t i = 0; i < text.size(); ++i) {
      // Running totals let fits get the cost of any stretch by one subtraction. Without a cost
      // function each character costs 1.
      sent_[i + 1] = sent_[i] + (budget_.sent_cost ? budget_.sent_cost(text[i]) : 1);
    }
  }

  // Good for one call, as the chunks are moved out. The flush at the end stores the last open
  // chunk, which no later unit pushes out.
  std::vector<std::string> run() {
    const std::vector<std::size_t> sentences = sentence_boundaries(text_);
    for (std::size_t i = 0; i + 1 < sentences.size(); ++i) add(sentences[i], sentences[i + 1], Level::sentence);
    flush();
    return std::move(chunks_);
  }

 private:
  enum class Level { sentence, word, piece, cluster };

  // [a, b) without the spaces at its ends.
  std::pair<std::size_t, std::size_t> trimmed(std::size_t a, std::size_t b) const {
    while (a < b && text_[a] == U' ') ++a;
    while (b > a && text_[b - 1] == U' ') --b;
    return {a, b};
  }

  // Spaces at the ends are not counted, as flush removes them. With an overhead of 100 and 50
  // characters costing 1 each, the stretch needs 150 of max_sent.
  bool fits(std::size_t a, std::size_t b) const {
    std::tie(a, b) = trimmed(a, b);
    if (b - a > max_chars_) return false;
    return budget_.max_sent == 0 || budget_.sent_overhead + sent_[b] - sent_[a] <= budget_.max_sent;
  }

  // Units must come in text order without gaps, because the open chunk grows just by moving its
  // end. With room for 10 characters "One two three four" is too big as a sentence and comes in as
  // words: "One two" is 7 long, " three" would make it 13 and starts a new chunk, and " four"
  // fills that to 10.
  void add(std::size_t a, std::size_t b, Level level) {
    if (open_ && fits(start_, b)) {
      end_ = b;
      return;
    }
    // A single cluster is taken even if it exceeds the budget. There is nothing smaller to cut it
    // into, and this is what ends the recursion.
    if (level == Level::cluster || fits(a, b)) {
      flush();
      start_ = a;
      end_ = b;
      open_ = true;
      return;
    }
    if (level == Level::sentence) {
      // The words, each with the space before it.
      std::size_t from = a;
      for (std::size_t i = a + 1; i < b; ++i) {
        if (text_[i] != U' ') continue;
        add(from, i, Level::word);
        from = i;
      }
      add(from, b, Level::word);
      return;
    }
    // The space before the word is left out of the boundary search, so the cuts found are relative
    // to x, not a.
    const auto [x, y] = trimmed(a, b);
    const std::u32string_view word = text_.substr(x, y - x);
    const std::vector<std::size_t> clusters = grapheme_boundaries(word);
    std::vector<std::size_t> cuts;
    if (level == Level::word) {
      // A word too big alone (a run of ideographs, kana or Thai): cut where a word boundary is also a grapheme
      // cluster boundary, so no cluster is ever split.
      const std::vector<std::size_t> words = word_boundaries(word);
      // Both lists must be in ascending order for the intersection to work.
      std::set_intersection(words.begin(), words.end(), clusters.begin(), clusters.end(),
                            std::back_inserter(cuts));
    } else {
      // A piece with no word boundary in it (a long word, a run of katakana or of Devanagari without spaces):
      // as a last resort, between its grapheme clusters.
      cuts = clusters;
    }
    // One step finer each time. A word without an inner cut is passed on whole as a piece and is
    // cut between clusters on the next call.
    const Level next = level == Level::word ? Level::piece : Level::cluster;
    std::size_t from = a;
    for (std::size_t cut : cuts) {
      // Cuts at the word's own ends would make a unit of nothing or of the space alone. The last
      // stretch, up to b, is added after the loop.
      if (cut == 0 || x + cut == y) continue;
      add(from, x + cut, next);
      from = x + cut;
    }
    add(from, b, next);
  }

  void flush() {
    if (!open_) return;
    // Closing the chunk first makes a second flush do nothing, so run can always end with one.
    open_ = false;
    const auto [a, b] = trimmed(start_, end_);
    // A stretch of spaces alone leaves no empty chunk behind.
    if (a < b) chunks_.push_back(encode_utf8(text_.substr(a, b - a)));
  }

  std::u32string_view text_;
  const ChunkBudget& budget_;
  std::size_t max_chars_;
  std::vector<std::size_t> sent_;  // what the text before each position costs as sent
  std::vector<std::string> chunks_;
  // The chunk being built is [start_, end_) in text_; both positions mean something only while
  // this is true.
  bool open_ = false;
  std::size_t start_ = 0, end_ = 0;
};

}  // namespace

// Each run of white space becomes one space, so "a \n b" is cut as "a b" and ChunkCutter need only
// look for U' '. Text of white space alone gives no chunks.
std::vector<std::string> split_text_chunks(std::string_view text, const ChunkBudget& budget) {
  const std::u32string decoded = decode_utf8(text);
  std::u32string normalised;
  for (auto word : split_white_space(decoded)) {
    if (!normalised.empty()) normalised.push_back(U' ');
    normalised += word;
  }
  if (normalised.empty()) return {};
  return ChunkCutter(normalised, budget).run();
}

// With no limit given, ChunkCutter falls back on kDefaultChunkChars.
std::vector<std::string> split_text_chunks(std::string_view text, std::optional<std::size_t> limit) {
  return split_text_chunks(text, ChunkBudget{limit});
}

// Returns 1 for reduced, 2 for moderate and 3 for strong, the levels apply_local_emphasis switches
// on. An unmarked emphasis gives nothing, as it is still the engine's to render.
std::optional<int> parse_local_emphasis(const TtsTextEffect& effect) {
  if (effect.kind != TextEffectKind::emphasis || !effect.value) return std::nullopt;
  const std::string& value = *effect.value;
  if (value == "local:reduced") return 1;
  if (value == "local:moderate") return 2;
  if (value == "local:strong") return 3;
  return std::nullopt;
}

// Hands out one local effect per call, in list order, and nothing once the list is used up. The
// cursor holds a pointer to the list, so the list must stay alive and unchanged between calls.
std::optional<TtsTextEffect> next_local_effect(LocalEffectCursor& cursor) {
  if (cursor.effects == nullptr) return std::nullopt;
  const auto& effects = *cursor.effects;
  while (cursor.next < effects.size()) {
    const TtsTextEffect& effect = effects[cursor.next++];
    if (is_local(effect)) return effect;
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

// The effects are copies, so they stay valid when the segment changes or goes away.
std::vector<TtsTextEffect> local_effects_of(const SynthesisRequest& segment) {
  std::vector<TtsTextEffect> effects;
  LocalEffectCursor cursor{&segment.text_effects, 0};
  while (auto effect = next_local_effect(cursor)) effects.push_back(std::move(*effect));
  return effects;
}

// One word pause or one local effect in any segment is enough, and the search stops there. Rate,
// pitch and volume do not count, since they travel as the segment's own controls.
bool needs_local_processing(const std::vector<SynthesisRequest>& segments) {
  for (const auto& segment : segments) {
    if (segment.word_pause_ms > 0) return true;
    for (const auto& effect : segment.text_effects) {
      if (is_local_effect(effect)) return true;
    }
  }
  return false;
}

std::optional<float> parse_effect_float(std::string_view text) {
  // std::from_chars takes no leading plus, so one is removed by hand; "+0.5" reads as 0.5 and
  // "++0.5" is refused.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  float value = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  // The number must fill the whole text, so "1.5x" and "1.5 " are refused. "inf" and "nan" do
  // parse, which is why finiteness is tested too.
  if (res.ec != std::errc() || res.ptr != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// The same numbers stand as max_input_chars in engine_output_formats; change them together. An
// unknown provider is an error, not a default limit.
Result<std::size_t> provider_chunk_limit(std::string_view provider_id) {
  if (provider_id == "azure") return 8000;
  if (provider_id == "amazon") return 2800;
  if (provider_id == "openai") return 4096;
  if (provider_id == "google") return 4000;
  if (provider_id == "ibm") return 4800;
  return fail(validation_error("provider"));
}

// Returns the full set of capabilities for a cloud engine, not just its formats. Each branch sets
// the flags its engine has and leaves the others at their defaults; an unknown id fails with the
// field "engine".
Result<TtsCapabilities> engine_output_formats(std::string_view engine_id) {
  using F = AudioFormat;
  TtsCapabilities caps;
  caps.engine_id = std::string(engine_id);
  caps.location = EngineLocation::cloud;
  // gpt-4o-mini-tts ignores a speed, so openai offers no rate rather than drop one.
  caps.supports_rate = engine_id != "openai";
  if (engine_id == "azure") {
    caps.supports_pitch = caps.supports_volume = caps.supports_ssml = caps.supports_styles = true;
    caps.supports_emphasis = caps.supports_say_as = caps.supports_text_effects = caps.supports_voice_effects = true;
    caps.output_formats = {F::wav, F::mp3, F::ogg, F::webm};
    caps.max_input_chars = 8000;
  } else if (engine_id == "amazon") {
    caps.supports_pitch = caps.supports_volume = caps.supports_ssml = caps.supports_styles = true;
    caps.supports_emphasis = caps.supports_say_as = caps.supports_text_effects = caps.supports_voice_effects = true;
    caps.output_formats = {F::wav, F::mp3, F::ogg};
    caps.max_input_chars = 2800;
  } else if (engine_id == "openai") {
    caps.output_formats = {F::wav, F::mp3, F::ogg};
    caps.max_input_chars = 4096;
  } else if (engine_id == "google") {
    caps.supports_pitch = caps.supports_volume = caps.supports_ssml = true;
    caps.supports_emphasis = caps.supports_say_as = caps.supports_text_effects = caps.supports_voice_effects = true;
    caps.output_formats = {F::wav, F::mp3, F::ogg};
    caps.max_input_chars = 4000;
  } else if (engine_id == "ibm") {
    // Volume is not set for this engine, so check_engine_controls turns on the default when the
    // volume is off neutral.
    caps.supports_pitch = caps.supports_ssml = caps.supports_styles = true;
    caps.supports_emphasis = caps.supports_say_as = true;
    caps.output_formats = {F::wav, F::mp3, F::ogg, F::webm};
    caps.max_input_chars = 4800;
  } else {
    return fail(validation_error("engine"));
  }
  return caps;
}

TtsCapabilities windows_native_capabilities() {
  TtsCapabilities caps;
  caps.engine_id = kWindowsNativeEngineId;
  caps.location = EngineLocation::local;
  caps.supports_rate = caps.supports_pitch = caps.supports_volume = true;
  // Wav is also the format effect_split insists on, so requests for this engine can be cut at
  // effect ranges.
  caps.output_formats = {AudioFormat::wav};
  // The same limit validate_tts_controls puts on a whole request, so a validated text is within
  // it.
  caps.max_input_chars = kMaxSynthesisChars;
  return caps;
}

}  // namespace taliven
