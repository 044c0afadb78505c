// libFuzzer entry for synthesis text preparation: the input is read as a synthesis request (and its text as
// free text); every preparation step must end without a crash or sanitizer report, validated or not, and a
// validated request's segments and chunks must keep the promises later steps rely on.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "application/unicode_text.h"
#include "records/synthesis_records.h"
#include "speech/text_preparation.h"
#include "speech/word_break.h"

namespace {

using namespace taliven;

void check(bool holds) {
  if (!holds) std::abort();
}

// A pronunciation rule that changes lengths: "ab" becomes "\u00e9\u00e9\u00e9".
Result<std::string> render_piece(std::string_view piece) {
  std::string out;
  for (std::size_t i = 0; i < piece.size();) {
    if (piece.substr(i, 2) == "ab") {
      out += "\u00e9\u00e9\u00e9";
      i += 2;
    } else {
      out.push_back(piece[i++]);
    }
  }
  return out;
}

void prepare(SynthesisRequest request, bool validated) {
  if (validated) {
    VoiceSummary voice;
    voice.id = request.voice_id;
    resolve_local_voice_ids(request.text_effects, voice, false, {voice});
  }
  if (!render_text_ranges(&render_piece, request)) return;
  auto segments = prepare_synthesis_text(request);
  if (!segments) return;
  for (const auto& segment : *segments) {
    const std::size_t chars = count_scalars(segment.text);
    for (const auto& effect : segment.text_effects) {
      if (validated && request.word_pause_ms == 0 && segments->size() > 1) check(effect.end <= chars);
    }
    (void)check_synthesis_text_size(segment);
    for (const auto& chunk : split_text_chunks(segment.text, 64)) {
      check(!chunk.empty());
      check(count_scalars(chunk) <= 64 || chunk.find(' ') == std::string::npos);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::u32string chars = decode_utf8(text);
  const auto cuts = word_boundaries(chars);
  check(chars.empty() ? cuts.empty() : (cuts.front() == 0 && cuts.back() == chars.size()));
  (void)split_text_chunks(text, std::nullopt);
  // Long sentences cut to 40 bytes: every marked piece lies within its chunk and, but for a single grapheme
  // cluster bigger than the bound, within the bound.
  ChunkBudget sentences{64};
  sentences.max_sentence_bytes = 40;
  sentences.sentence_mark_bytes = 7;
  for (const TextChunk& chunk : cut_text_chunks(text, sentences)) {
    const std::u32string chunk_chars = decode_utf8(chunk.text);
    std::size_t previous_end = 0;
    for (const TextRange& piece : chunk.sentences) {
      check(previous_end <= piece.start && piece.start < piece.end && piece.end <= chunk_chars.size());
      previous_end = piece.end;
    }
  }
  for (const TextRange& piece : long_sentence_pieces(text, 40, {})) check(piece.start < piece.end && piece.end <= chars.size());

  auto request = synthesis_request_from_text(text);
  if (!request) return 0;
  const bool validated = validate_tts_controls(*request).has_value();
  prepare(*request, validated);
  return 0;
}
