// The characters XML 1.0 cannot carry at all, not even escaped, leave the text before it is measured or
// segmented, and the effects move with the text. Every engine's text passes here.
#include <algorithm>

#include "application/unicode_text.h"
#include "speech/segment_building.h"

namespace taliven::text_preparation {

namespace {

// Characters XML 1.0 cannot carry at all, not even escaped: every engine's markup would be malformed. Text
// pasted from PDFs carries form feeds.
bool is_markup_forbidden(char32_t c) {
  return c <= 0x08 || c == 0x0B || c == 0x0C || (c >= 0x0E && c <= 0x1F) || c == 0xFFFE || c == 0xFFFF;
}

}  // namespace

// The same set read off the UTF-8 bytes, so text without any (nearly all of it) is never decoded.
bool has_markup_forbidden(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r') return true;
    // U+FFFE and U+FFFF are EF BF BE and EF BF BF.
    if (byte == 0xEF && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xBF &&
        (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xBE) {
      return true;
    }
  }
  return false;
}

// The vertical tab and the form feed become spaces: they part words, and dropping them would join the words on
// either side.
Result<SynthesisRequest> without_markup_forbidden(const SynthesisRequest& request) {
  const std::u32string text = decode_utf8(request.text);
  std::u32string kept;
  kept.reserve(text.size());
  std::vector<std::size_t> dropped_before(text.size() + 1, 0);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char32_t c = text[i];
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
    // An effect on nothing but dropped characters would reach no engine: each would drop it its own way.
    if (effect.start >= effect.end) return fail(validation_error(kFieldEffectRanges));
  }
  return clean;
}

}  // namespace taliven::text_preparation
