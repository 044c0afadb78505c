// Word pauses: a request with a pause between words becomes one segment per word, the pause after each
// segment that ends a word, never after the last. The effect split is effect_segments.cpp's.
#include <algorithm>

#include "application/unicode_text.h"
#include "speech/segment_building.h"
#include "speech/text_preparation.h"
#include "speech/word_break.h"

namespace taliven::text_preparation {

Result<std::vector<SynthesisRequest>> word_split(const SynthesisRequest& request) {
  const std::u32string text = decode_utf8(request.text);
  const std::u32string_view view(text);
  const std::vector<std::size_t> cuts = word_boundaries(view);

  std::vector<std::size_t> word_starts;  // every word start but the first word's
  bool first_word = true;
  for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
    if (!has_alphabetic_or_numeric(view.substr(cuts[i], cuts[i + 1] - cuts[i]))) continue;
    if (!first_word) word_starts.push_back(cuts[i]);
    first_word = false;
  }
  if (first_word) {
    SynthesisRequest without_pauses = request;
    without_pauses.word_pause_ms = 0;
    return effect_split(without_pauses);
  }
  // The words are spoken one by one and joined as WAV, as the effect split's segments are: a compressed output
  // is refused here, before a job is queued, and not by the job once it runs.
  if (request.output_format != AudioFormat::wav) return fail(validation_error(kFieldMultiVoiceFormat));

  std::vector<std::size_t> bounds = {0, text.size()};
  bounds.insert(bounds.end(), word_starts.begin(), word_starts.end());
  for (const auto& e : request.text_effects) {
    bounds.push_back(static_cast<std::size_t>(std::min<std::uint64_t>(e.start, text.size())));
    bounds.push_back(static_cast<std::size_t>(std::min<std::uint64_t>(e.end, text.size())));
  }
  std::sort(bounds.begin(), bounds.end());
  bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());

  const SynthesisRequest blank = blank_of(request);
  std::vector<SynthesisRequest> segments;
  std::u32string pending;
  for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
    const std::size_t a = bounds[i];
    const std::size_t b = bounds[i + 1];
    const std::u32string_view piece = trim_white_space(view.substr(a, b - a));
    const bool word_end = std::binary_search(word_starts.begin(), word_starts.end(), b);
    if (has_alphabetic_or_numeric(piece)) {
      std::u32string joined = pending;
      joined += piece;
      pending.clear();
      SynthesisRequest segment = segment_of(blank, encode_utf8(joined));
      segment.word_pause_ms = word_end ? request.word_pause_ms : 0;
      for (const auto& effect : request.text_effects) {
        if (effect.start > a || effect.end < b) continue;
        if (effect.kind == TextEffectKind::breath && effect.end > b) continue;  // a breath ends its range only
        auto applied = apply_effect(segment, effect);
        if (!applied) return fail(applied.error());
      }
      apply_local_emphasis(segment);
      segments.push_back(std::move(segment));
    } else if (!segments.empty()) {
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

}  // namespace taliven::text_preparation
