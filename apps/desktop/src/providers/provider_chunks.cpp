// The chunk plan of a cloud segment: each provider's budget, Azure's pace of speech by script, Google's
// longest sentence, and the refusals of a segment that cannot be sent as asked. The requests themselves are
// cloud_synthesis.cpp's; the cutting is speech/chunking.cpp's.
#include "providers/provider_chunks.h"

#include <unicode/uchar.h>
#include <unicode/uscript.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "application/unicode_text.h"
#include "providers/cloud_markup.h"
#include "providers/provider_rules.h"

namespace taliven {

namespace {

constexpr const char* kMessageTtsEffectTooLarge = "error.ttsEffectTooLarge";
constexpr const char* kMessageCompressedFormatLongText = "error.compressedFormatLongText";

// The documented most of one request's text, markup included.
constexpr std::size_t kPollyTextChars = 6000;     // characters of "Text", tags included
constexpr std::size_t kGoogleInputBytes = 5000;   // bytes of input.ssml or input.text
constexpr std::size_t kIbmTextBytes = 5000;       // "5 KB" of "text", markup included
constexpr std::size_t kAzureSsmlBytes = 65536;    // one SSML message

std::size_t escaped_length(char32_t c, std::size_t plain) {
  switch (c) {
    case U'&': return 5;
    case U'<':
    case U'>': return 4;
    case U'"':
    case U'\'': return 6;
    default: return plain;
  }
}
std::size_t escaped_utf8_bytes(char32_t c) { return escaped_length(c, utf8_length(c)); }
std::size_t escaped_characters(char32_t c) { return escaped_length(c, 1); }
std::size_t plain_utf8_bytes(char32_t c) { return utf8_length(c); }

// Characters a minute at rate 1 at the slow end of what is published for each script, so that no text of it
// speaks longer than its budget says: one syllable a character for Han (Mandarin news is read at 250 to 270 a
// minute), Hangul, Yi, Ethiopic and the syllabaries of the Americas; kana and Bopomofo at the Japanese 300; the
// abugidas of South and Southeast Asia, whose syllable is a consonant with its vowel signs and marks; the
// abjads, whose short vowels go unwritten; and the alphabets (about 135 English words a minute). A digit is
// read as a word or two ("4096": four thousand and ninety-six), so figures go at about 90 digits a minute.
constexpr double kSyllabicCharsPerMinute = 250.0;
constexpr double kKanaCharsPerMinute = 300.0;
constexpr double kAbugidaCharsPerMinute = 500.0;
constexpr double kAbjadCharsPerMinute = 600.0;
constexpr double kAlphabeticCharsPerMinute = 800.0;
constexpr double kDigitsPerMinute = 90.0;

double chars_per_minute(char32_t c) {
  if (u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER) return kDigitsPerMinute;
  UErrorCode status = U_ZERO_ERROR;
  switch (uscript_getScript(static_cast<UChar32>(c), &status)) {
    case USCRIPT_HAN:
    case USCRIPT_HANGUL:
    case USCRIPT_YI:
    case USCRIPT_ETHIOPIC:
    case USCRIPT_CHEROKEE:
    case USCRIPT_CANADIAN_ABORIGINAL:
    case USCRIPT_VAI:
      return kSyllabicCharsPerMinute;
    case USCRIPT_HIRAGANA:
    case USCRIPT_KATAKANA:
    case USCRIPT_BOPOMOFO:
      return kKanaCharsPerMinute;
    case USCRIPT_THAI:
    case USCRIPT_LAO:
    case USCRIPT_KHMER:
    case USCRIPT_MYANMAR:
    case USCRIPT_DEVANAGARI:
    case USCRIPT_BENGALI:
    case USCRIPT_GURMUKHI:
    case USCRIPT_GUJARATI:
    case USCRIPT_ORIYA:
    case USCRIPT_TAMIL:
    case USCRIPT_TELUGU:
    case USCRIPT_KANNADA:
    case USCRIPT_MALAYALAM:
    case USCRIPT_SINHALA:
    case USCRIPT_TIBETAN:
    case USCRIPT_JAVANESE:
    case USCRIPT_BALINESE:
      return kAbugidaCharsPerMinute;
    case USCRIPT_ARABIC:
    case USCRIPT_HEBREW:
    case USCRIPT_SYRIAC:
    case USCRIPT_THAANA:
      return kAbjadCharsPerMinute;
    default:
      return kAlphabeticCharsPerMinute;
  }
}

// Minutes one character speaks at rate 1, at its own script's pace: a Han character in an English text slows
// only itself.
double azure_minutes(char32_t c) { return 1.0 / chars_per_minute(c); }

// Minutes the text speaks at the budget's pace; 0 when the budget has no bound on time.
double spoken_minutes(std::string_view text, const ChunkBudget& budget) {
  if (budget.max_minutes <= 0 || budget.minutes_cost == nullptr) return 0;
  double minutes = 0;
  for (char32_t c : decode_utf8(text)) minutes += budget.minutes_cost(c);
  return minutes;
}

// The provider's own name of the voice, as the markup builder takes it.
std::optional<std::string> markup_voice_name(const SynthesisRequest& segment) {
  const std::string& id = segment.engine_id;
  if (id == "amazon") {
    auto polly = parse_polly_voice_id(segment.voice_id);
    return polly ? std::optional<std::string>(polly->voice) : std::nullopt;
  }
  const std::string prefix = id + ":";
  if (!segment.voice_id.starts_with(prefix)) return std::nullopt;
  return segment.voice_id.substr(prefix.size());
}

// The size of the markup of one chunk with the segment's effects, measured as its provider's limit counts
// (Polly characters, the others bytes); none where no such limit applies (openai takes no markup) or when the
// builder refuses the markup, which the request itself then reports.
std::optional<std::size_t> markup_size(const SynthesisRequest& segment, const TextChunk& chunk,
                                       const ChunkBudget& budget) {
  if (budget.max_sent == 0) return std::nullopt;
  auto name = markup_voice_name(segment);
  if (!name) return std::nullopt;
  auto markup = build_cloud_ssml(segment.engine_id, segment.locale, *name, chunk.text, segment, chunk.sentences);
  if (!markup) return std::nullopt;
  return segment.engine_id == "amazon" ? count_scalars(*markup) : markup->size();
}

// Say-as ranges are cut only where nothing else fits: digits, dates and numbers read apart are read wrong.
std::vector<TextRange> kept_whole(const std::vector<TtsTextEffect>& effects) {
  std::vector<TextRange> ranges;
  for (const auto& effect : effects) {
    if (effect.kind == TextEffectKind::say_as) ranges.push_back({effect.start, effect.end});
  }
  return ranges;
}

AppError plan_error(const char* code, const char* message_key) {
  return AppError{code, message_key, false, std::nullopt, nullptr};
}

}  // namespace

Result<ChunkBudget> provider_chunk_budget(const SynthesisRequest& segment) {
  auto limit = provider_chunk_limit(segment.engine_id);
  if (!limit) return fail(limit.error());
  ChunkBudget budget{*limit};
  const std::string& id = segment.engine_id;
  if (id == "azure") {
    // Rate 2 says twice as much in a minute.
    budget.max_minutes = kAzureMinutesPerRequest * static_cast<double>(segment.rate);
    budget.minutes_cost = azure_minutes;
  }
  if (id == "openai") return budget;  // plain text, limited in characters only
  auto name = markup_voice_name(segment);
  if (!name) return budget;
  if (id == "google") budget.max_sentence_bytes = kGoogleSentenceBytes;
  if (id == "google" && !google_voice_takes_markup(*name)) {
    budget.max_sent = kGoogleInputBytes;
    budget.sent_cost = plain_utf8_bytes;
    return budget;
  }
  // The markup around an empty text is what every chunk adds to its own escaped characters.
  SynthesisRequest bare = segment;
  bare.text_effects.clear();
  auto markup = build_cloud_ssml(id, segment.locale, *name, "", bare);
  if (!markup) return budget;
  if (id == "amazon") {
    budget.max_sent = kPollyTextChars;
    budget.sent_overhead = count_scalars(*markup);
    budget.sent_cost = escaped_characters;
    return budget;
  }
  if (id == "google") {
    // A marked piece brings its own <s> element and its own copy of the segment's emphasis, and may part the
    // text around it into one more stretch with its copy too: twice what one mark adds, to be safe.
    auto marked = build_cloud_ssml(id, segment.locale, *name, "x y", bare, {{2, 3}});
    auto plain = build_cloud_ssml(id, segment.locale, *name, "x y", bare);
    if (marked && plain && marked->size() > plain->size()) {
      budget.sentence_mark_bytes = 2 * (marked->size() - plain->size());
    }
  }
  budget.max_sent = id == "google" ? kGoogleInputBytes : id == "ibm" ? kIbmTextBytes : kAzureSsmlBytes;
  budget.sent_overhead = markup->size();
  budget.sent_cost = escaped_utf8_bytes;
  return budget;
}

Result<std::vector<TextChunk>> plan_provider_chunks(const SynthesisRequest& segment) {
  auto budget = provider_chunk_budget(segment);
  if (!budget) return fail(budget.error());
  if (!segment.text_effects.empty()) {
    TextChunk whole{segment.text, {}};
    if (budget->max_sentence_bytes > 0 && budget->sentence_mark_bytes) {
      whole.sentences = long_sentence_pieces(segment.text, budget->max_sentence_bytes, kept_whole(segment.text_effects));
    }
    const auto size = markup_size(segment, whole, *budget);
    if (count_scalars(segment.text) > *budget->max_chars || (size && *size > budget->max_sent) ||
        spoken_minutes(segment.text, *budget) > budget->max_minutes) {
      return fail(plan_error(kCodeTextEffectRangeTooLarge, kMessageTtsEffectTooLarge));
    }
    return std::vector<TextChunk>{std::move(whole)};
  }
  std::vector<TextChunk> chunks = cut_text_chunks(segment.text, *budget);
  if (chunks.empty()) return fail(validation_error("text"));
  if (chunks.size() > 1 && segment.output_format != AudioFormat::wav) {
    return fail(plan_error(kCodeCompressedChunkingUnsupported, kMessageCompressedFormatLongText));
  }
  return chunks;
}

Result<std::uint64_t> count_provider_chunks(const SynthesisRequest& segment) {
  auto chunks = plan_provider_chunks(segment);
  if (!chunks) return fail(chunks.error());
  return static_cast<std::uint64_t>(chunks->size());
}

}  // namespace taliven
