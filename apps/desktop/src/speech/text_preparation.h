// Synthesis text preparation: from a synthesis request to the segments and engine-sized chunks that the
// engines speak, in this order:
//
//   validate_tts_controls(request);                                  // ranges of controls and effects
//   check_engine_controls(request, voice, capabilities, voices);    // the engine and voice can do it all
//   resolve_local_voice_ids(request.text_effects, voice, capabilities.supports_emphasis, voices);
//   render_text_ranges(render_piece, request);                       // pronunciations, effect by effect
//   auto segments = prepare_synthesis_text(request);                 // one request per piece of text
//   check_synthesis_text_size(segment);  split_text_chunks(segment.text, limit);   // per segment
//
// Positions and lengths count Unicode scalar values; limits on effect values count UTF-8 bytes.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "application/app_error.h"
#include "records/records.h"
#include "records/synthesis_records.h"

namespace taliven {

// ---- limits ----

// Longest text a request or segment may hold, in characters.
inline constexpr std::size_t kMaxSynthesisChars = 1'000'000;
// Most text effects one request may carry.
inline constexpr std::size_t kMaxTextEffects = 100;
// Longest effect value in bytes; a voice id may be longer.
inline constexpr std::size_t kMaxEffectValueBytes = 128;
inline constexpr std::size_t kMaxVoiceEffectValueBytes = 256;
// Longest style or voice-effect value in bytes.
inline constexpr std::size_t kMaxStyleBytes = 64;
// Longest word pause in milliseconds.
inline constexpr std::uint32_t kMaxWordPauseMs = 2000;
// Chunk length when the engine names none, and the least a caller's limit is raised to.
inline constexpr std::size_t kDefaultChunkChars = 3500;
inline constexpr std::size_t kMinChunkChars = 64;
// The engine id of the system's own speech synthesizer.
inline constexpr const char* kWindowsNativeEngineId = "windows-native-tts";

// ---- validation ----

// Every control and text effect within its fixed range; fields "synthesis" and "tts_text_effect".
Status validate_tts_controls(const SynthesisRequest& request);

// A rate, pitch or volume within single-precision epsilon of its neutral value (1, 0, 1): no change asked.
bool is_neutral_control(float value, float neutral);

// The engine and voice support every control, format and effect used; fields "unsupported_tts_control" and
// "unsupported_tts_feature". engine_voices is every voice of the engine.
Status check_engine_controls(const SynthesisRequest& request, const VoiceSummary& voice,
                             const TtsCapabilities& capabilities, const std::vector<VoiceSummary>& engine_voices);

// A segment spoken by another voice than the request's (a "voice" effect) keeps a style or voice effect, its own
// or the request's, only where engine_voices lists it for that voice: what the voice does not offer is not
// sent. The request's own voice, whose offer check_engine_controls holds the request to, and a voice missing
// from the list keep what they have.
void fit_segment_voice(SynthesisRequest& segment, const std::string& request_voice_id,
                       const std::vector<VoiceSummary>& engine_voices);

// Emphasis effects the engine or voice cannot render become local emphasis ("local:" + level).
void resolve_local_voice_ids(std::vector<TtsTextEffect>& effects, const VoiceSummary& voice,
                             bool engine_supports_emphasis, const std::vector<VoiceSummary>& engine_voices);

// ---- rendering and segmentation ----

// Renders one piece of text through the pronunciation rules that apply to the request (the caller binds the
// database, project, locale and engine).
using PieceRenderer = std::function<Result<std::string>(std::string_view piece)>;

// Renders the text piece by piece, so no rule crosses an effect boundary, and moves the effects onto the
// rendered text. On failure the request is left as it was.
Status render_text_ranges(const PieceRenderer& render_piece, SynthesisRequest& request);

// The segments to synthesise in order: split by effects, or by words when word pauses are asked for. First
// the characters XML 1.0 forbids leave the text (U+0000-U+0008, U+000E-U+001F, U+FFFE, U+FFFF; U+000B and
// U+000C become spaces) and the effects move with it: every engine speaks what this gives, and an effect left
// on no character at all is refused (field "text_effects"). synthesize and preview_voice both refuse through
// here before they store or write anything.
Result<std::vector<SynthesisRequest>> prepare_synthesis_text(const SynthesisRequest& request);

// The last local emphasis of the segment's effects changes its rate, pitch and volume.
void apply_local_emphasis(SynthesisRequest& segment);

// A single-precision decimal number with optional sign, fraction and exponent, nothing around it; none when the
// text is not one or is not finite.
std::optional<float> parse_effect_float(std::string_view text);

// A segment just before synthesis: text size and controls in range, else field "synthesis".
Status check_synthesis_text_size(const SynthesisRequest& segment);

// A stretch of a text, in characters, end exclusive.
struct TextRange {
  std::size_t start = 0;
  std::size_t end = 0;
};

// How a chunk is measured against an engine's limits: its characters, and (when max_sent is not 0) the size of
// the request text it becomes, a fixed overhead (the markup around the text) plus what each character costs
// as sent (its escaped UTF-8 bytes, say); and the longest sentence the engine takes.
struct ChunkBudget {
  std::optional<std::size_t> max_chars;           // none: 3500; raised to 64
  std::size_t max_sent = 0;                       // 0: the characters alone count
  std::size_t sent_overhead = 0;
  std::size_t (*sent_cost)(char32_t) = nullptr;   // null: one per character
  // 0: a sentence may fill its chunk. Else no sentence holds more UTF-8 bytes than this: a longer one is cut
  // and each piece goes as a sentence of its own.
  std::size_t max_sentence_bytes = 0;
  // What marking one piece as a sentence adds to the request as sent; none when the engine has no way to mark
  // one, and then each cut ends its chunk (the end of a request always ends a sentence).
  std::optional<std::size_t> sentence_mark_bytes = std::nullopt;
  // 0: no bound on speaking time. Else no chunk speaks longer than this many minutes, each character taking
  // minutes_cost(c) of them.
  double max_minutes = 0;
  double (*minutes_cost)(char32_t) = nullptr;
};

// One request's text, and the pieces of cut sentences in it that must be marked as sentences of their own.
struct TextChunk {
  std::string text;
  std::vector<TextRange> sentences;  // in characters of text, ascending, trimmed
};

// The chunks sent to the engine one request at a time, each a trimmed stretch of the white-space-normalised
// text. Chunks end at the ends of Unicode's sentences while whole sentences fit; a sentence too big for a chunk
// is cut between words, a word too big between the word boundaries of Unicode (between the words of Chinese,
// Japanese and Thai), a piece still too big between its grapheme clusters. Only a single grapheme cluster
// bigger than the budget is sent over it, alone. A sentence over the budget's sentence bytes is first cut at
// its last clause mark within the bound, else its last word boundary, else a grapheme-cluster boundary.
std::vector<TextChunk> cut_text_chunks(std::string_view text, const ChunkBudget& budget);
// The chunks' texts alone.
std::vector<std::string> split_text_chunks(std::string_view text, const ChunkBudget& budget);
// The same with a limit in characters alone.
std::vector<std::string> split_text_chunks(std::string_view text, std::optional<std::size_t> limit);
// The pieces of the text's sentences longer than max_bytes, cut as cut_text_chunks cuts them, in characters of
// the text as written; cuts inside the ranges kept whole are made only where no other cut fits.
std::vector<TextRange> long_sentence_pieces(std::string_view text, std::size_t max_bytes,
                                            const std::vector<TextRange>& keep_whole);

// ---- local effects ----

// 1 for "local:reduced", 2 for "local:moderate", 3 for "local:strong" on an emphasis effect; else none.
std::optional<int> parse_local_emphasis(const TtsTextEffect& effect);

// Walks a list of effects, yielding the ones applied to the audio after synthesis.
struct LocalEffectCursor {
  const std::vector<TtsTextEffect>* effects = nullptr;
  std::size_t next = 0;
};
// A copy of the next soft, breath, whisper, drc or timbre effect or local emphasis; none after the last.
std::optional<TtsTextEffect> next_local_effect(LocalEffectCursor& cursor);
// True for the effects applied to the audio after synthesis: soft, breath, whisper, drc, timbre, local emphasis.
bool is_local_effect(const TtsTextEffect& effect);
// The local effects of one segment, in order.
std::vector<TtsTextEffect> local_effects_of(const SynthesisRequest& segment);
// The segment as its engine gets it: without the effects applied to the audio after synthesis (local emphasis
// has already changed its rate, pitch and volume). What a job counts and what it sends are both cut from this.
SynthesisRequest engine_segment_of(const SynthesisRequest& segment);
// True when any segment has a word pause or a local effect: then every segment goes through a file of its own.
bool needs_local_processing(const std::vector<SynthesisRequest>& segments);

// ---- engines ----

// Chunk limit of a cloud provider in characters, else field "provider".
Result<std::size_t> provider_chunk_limit(std::string_view provider_id);
// The capability record of a cloud engine, else field "engine".
Result<TtsCapabilities> engine_output_formats(std::string_view engine_id);
// The capability record of the system's own speech synthesizer.
TtsCapabilities windows_native_capabilities();

}  // namespace taliven
